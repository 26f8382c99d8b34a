#include "delta/console.h"

#include <QDir>

#include "common/log.h"
#include "platform/platform.h"

namespace {

// How often a waiting runCmd looks for a stop request.
constexpr int kStopPollMs = 100;

// Switches of the archive-and-delete command: 7-Zip packs the file with
// strong LZMA2 settings and deletes it once it is in the archive.
const QStringList &archiveSwitches()
{
    static const QStringList switches = {QStringLiteral("a"),         QStringLiteral("-r"),
                                         QStringLiteral("-y"),        QStringLiteral("-t7z"),
                                         QStringLiteral("-m0=lzma2"), QStringLiteral("-mx=9"),
                                         QStringLiteral("-mfb=64"),   QStringLiteral("-md=32m"),
                                         QStringLiteral("-ms=on"),    QStringLiteral("-sdel")};
    return switches;
}

QString shownArgument(const QString &argument)
{
    const bool needsQuotes = argument.isEmpty() || argument.contains(QLatin1Char(' ')) ||
                             argument.contains(QLatin1Char('\t')) ||
                             argument.contains(QLatin1Char('"'));
    if (!needsQuotes)
        return argument;
    // Inside quotes, three double quotes stand for one literal quote.
    QString quoted = argument;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

} // namespace

Console::Console(QObject *parent) : QObject(parent), process_(new QProcess)
{
    // Only standard output is read; standard error goes nowhere, so a chatty
    // tool cannot fill an unread buffer.
    process_->setProcessChannelMode(QProcess::SeparateChannels);
    process_->setStandardErrorFile(QProcess::nullDevice());
    connect(process_, &QProcess::readyReadStandardOutput, this, &Console::printOutput);
    connect(process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            LOG_ERROR << "ERROR: cannot start " << process_->program() << ": "
                      << process_->errorString();
    });
}

Console::~Console()
{
    // A child still running when its console goes is killed, not left behind.
    process_->disconnect(this);
    if (process_->state() != QProcess::NotRunning) {
        process_->kill();
        process_->waitForFinished(-1);
    }
    delete process_;
}

QString Console::commandLine(const QString &program, const QStringList &arguments)
{
    QStringList parts;
    parts.reserve(arguments.size() + 1);
    parts.append(shownArgument(program));
    for (const QString &argument : arguments)
        parts.append(shownArgument(argument));
    return parts.join(QLatin1Char(' '));
}

QProcess *Console::runCmdAsync(const QString &program, const QStringList &arguments,
                               const QString &shownCommand)
{
    LOG << "Running command: "
        << (shownCommand.isEmpty() ? commandLine(program, arguments) : shownCommand);
    if (process_->state() != QProcess::NotRunning) {
        LOG_ERROR << "ERROR: another command is still running: " << process_->program();
        return process_;
    }
    process_->start(program, arguments, QIODevice::ReadWrite);
    process_->closeWriteChannel();
    return process_;
}

bool Console::runCmd(const QString &program, const QStringList &arguments,
                     const QString &shownCommand) const
{
    LOG << "Running command: "
        << (shownCommand.isEmpty() ? commandLine(program, arguments) : shownCommand);
    if (process_->state() != QProcess::NotRunning) {
        LOG_ERROR << "ERROR: another command is still running: " << process_->program();
        return false;
    }
    if (stop_) {
        LOG_WARNING << "Not started, the console is stopping: " << program;
        return false;
    }
    process_->start(program, arguments, QIODevice::ReadWrite);
    process_->closeWriteChannel();
    // A tool that could not be started did no work: callers take true as
    // "the tool did its job", so this is false (the error is logged above).
    if (!process_->waitForStarted(-1))
        return false;
    if (!waitForExit(*process_))
        return false;
    return process_->exitStatus() == QProcess::NormalExit && process_->exitCode() == 0;
}

void Console::stop()
{
    stop_ = true;
}

void Console::clearStop()
{
    stop_ = false;
}

bool Console::waitForExit(QProcess &process) const
{
    while (process.state() != QProcess::NotRunning) {
        if (stop_) {
            LOG << "Killing process " << process.program();
            process.kill();
            process.waitForFinished(-1);
            return false;
        }
        process.waitForFinished(kStopPollMs);
    }
    return true;
}

void Console::terminate()
{
    if (process_->state() != QProcess::Running)
        return;
    LOG << "Terminating process " << process_->program();
    process_->terminate();
}

void Console::printOutput()
{
    const QByteArray bytes = process_->readAllStandardOutput();
    if (bytes.isEmpty())
        return;
    LOG << bytes;
}

QProcess *Console::archiveAsync(const QString &filePath, const QString &archivePath)
{
    const QString program = Platform::sevenZipProgram();
    const QString archive = QDir::toNativeSeparators(archivePath);
    const QString file = QDir::toNativeSeparators(filePath);
    QStringList arguments = archiveSwitches();
    arguments << archive << file;
    // The paths are shown as they are: the log records the plain command text.
    const QString shown = program + QLatin1Char(' ') + archiveSwitches().join(QLatin1Char(' ')) +
                          QLatin1Char(' ') + archive + QLatin1Char(' ') + file;
    return runCmdAsync(program, arguments, shown);
}
