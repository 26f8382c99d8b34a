#include "app/startup.h"

#include <ios>
#include <iostream>

#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/log/utility/setup/console.hpp>
#include <boost/log/utility/setup/file.hpp>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryFile>

#include "common/fileutils.h"
#include "common/globals.h"

namespace logging = boost::log;
namespace expr = boost::log::expressions;
namespace keywords = boost::log::keywords;

namespace {

const char *const kLogFileName = "quorvel.log";

// Line counter, time stamp, process id and thread id on every record; added
// once per process, whichever sink comes first. A sink that fails (its file
// cannot be opened, a write fails) loses its records but never ends the
// program: the library would otherwise throw out of the logging call.
void ensureCoreSetUp()
{
    static const bool added = [] {
        logging::add_common_attributes();
        logging::core::get()->set_exception_handler(logging::make_exception_suppressor());
        return true;
    }();
    (void)added;
}

// Why the log cannot be written in folder; empty when it can.
QString writeProblem(const QString &folder)
{
    QTemporaryFile probe(folder + QStringLiteral("/.quorvel-write-check-XXXXXX"));
    if (!probe.open())
        return probe.errorString();
    QFile log(folder + QLatin1Char('/') + QLatin1String(kLogFileName));
    if (log.exists() && !log.open(QIODevice::WriteOnly | QIODevice::Append))
        return log.errorString();
    return QString();
}

// This program's per-user data folder (organisation and application are both
// the program's name).
QString ownDataFolder()
{
    const QString generic = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (generic.isEmpty())
        return QString();
    const QString name = QString::fromLatin1(Quorvel::kProgramName);
    return generic + QLatin1Char('/') + name + QLatin1Char('/') + name;
}

void tellStandardError(const QString &text)
{
    std::cerr << text.toLocal8Bit().constData() << std::endl;
}

} // namespace

QString diagnosticsFolder()
{
    const QString workDir = QDir::currentPath();
    const QString problem = writeProblem(QStringLiteral("."));
    if (problem.isEmpty())
        return QStringLiteral(".");

    const QString cannot =
        QStringLiteral("Cannot write %1 in %2: %3.")
            .arg(QLatin1String(kLogFileName), QDir::toNativeSeparators(workDir), problem);
    const QString fallback = ownDataFolder();
    if (!fallback.isEmpty() && QDir().mkpath(fallback) && writeProblem(fallback).isEmpty()) {
        // The log is rotated there as it would be in the working directory.
        FileUtils::addSafeRoot(fallback);
        tellStandardError(cannot + QStringLiteral(" The log and crash dumps go to %1.")
                                       .arg(QDir::toNativeSeparators(fallback)));
        return fallback;
    }
    tellStandardError(cannot + QStringLiteral(" No log file and no crash dumps are written."));
    return QString();
}

void addLogFile(const QString &folder, bool append)
{
    ensureCoreSetUp();
    const std::string fileName =
        QFile::encodeName(folder == QLatin1String(".")
                              ? QString::fromLatin1(kLogFileName)
                              : folder + QLatin1Char('/') + QLatin1String(kLogFileName))
            .toStdString();
    // The message starts with a space, so the line reads
    // "14:22:01.123456 [info]  signature text".
    logging::add_file_log(
        keywords::file_name = fileName,
        keywords::open_mode =
            std::ios_base::out | (append ? std::ios_base::app : std::ios_base::trunc),
        keywords::auto_flush = true,
        keywords::format =
            (expr::stream << expr::format_date_time<boost::posix_time::ptime>("TimeStamp",
                                                                              "%H:%M:%S.%f")
                          << " [" << logging::trivial::severity << "] " << expr::smessage));
}

void addConsoleLog(std::ostream &stream, ConsoleLog shown)
{
    ensureCoreSetUp();
    // The filter is the sink's own: a log file of the same process would
    // still get every record.
    const auto sink = logging::add_console_log(
        stream, keywords::auto_flush = true,
        keywords::format =
            (expr::stream
             << "["
             << expr::format_date_time<boost::posix_time::ptime>("TimeStamp",
                                                                 "%Y-%m-%d %H:%M:%S.%f")
             << "] [" << expr::attr<logging::attributes::current_thread_id::value_type>("ThreadID")
             << "] [" << logging::trivial::severity << "]" << expr::smessage));
    if (shown == ConsoleLog::WarningsAndErrors)
        sink->set_filter(logging::trivial::severity >= logging::trivial::warning);
}

void addConsoleLog()
{
    addConsoleLog(std::cout);
}
