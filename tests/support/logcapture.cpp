/*
 * Captures what the program logs through Boost.Log into lists that tests can query. The
 * constructor registers a synchronous sink with the global logging core; its backend appends the
 * records it is fed to a State shared with the capture object, and the destructor takes the sink
 * out again. Logging threads write and the query methods read under the same mutex.
 */
#include "logcapture.h"

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMutexLocker>
#include <QThread>

namespace logging = boost::log;

namespace TestSupport {

// Owned jointly by the capture and its backend, so neither can outlive it. Both lists are filled
// under one lock, so records[i] and lines[i] describe the same event.
struct LogCapture::State
{
    mutable QMutex mutex;
    QList<Record> records;
    QStringList lines;
};

namespace {
class CaptureBackend
    : public logging::sinks::basic_formatted_sink_backend<char,
                                                          logging::sinks::synchronized_feeding>
{
public:
    explicit CaptureBackend(std::shared_ptr<LogCapture::State> state) : state_(std::move(state)) {}

    void consume(const logging::record_view &rec, const string_type &formatted)
    {
        // An attribute the record lacks leaves its field empty; the record is still stored.
        LogCapture::Record r;
        if (auto sev = logging::extract<logging::trivial::severity_level>("Severity", rec))
            r.severity = QString::fromLatin1(logging::trivial::to_string(*sev));
        if (auto msg = logging::extract<std::string>("Message", rec))
            r.message = QString::fromStdString(*msg);
        QMutexLocker lock(&state_->mutex);
        state_->records.append(r);
        state_->lines.append(QString::fromStdString(formatted));
    }

private:
    std::shared_ptr<LogCapture::State> state_;
};
using CaptureSink = logging::sinks::synchronous_sink<CaptureBackend>;
} // namespace

struct LogCapture::SinkHolder
{
    boost::shared_ptr<CaptureSink> sink;
};

LogCapture::LogCapture() : state_(std::make_shared<State>()), sink_(std::make_unique<SinkHolder>())
{
    namespace expr = logging::expressions;
    // The static makes this run once per process however many captures are created. It supplies
    // the TimeStamp attribute that the formatter below reads.
    static const bool attributesAdded = [] {
        logging::add_common_attributes();
        return true;
    }();
    (void)attributesAdded;
    sink_->sink = boost::make_shared<CaptureSink>(boost::make_shared<CaptureBackend>(state_));
    sink_->sink->set_formatter(
        expr::stream << expr::format_date_time<boost::posix_time::ptime>("TimeStamp", "%H:%M:%S.%f")
                     << " [" << logging::trivial::severity << "] " << expr::smessage);
    logging::core::get()->add_sink(sink_->sink);
}

LogCapture::~LogCapture()
{
    logging::core::get()->remove_sink(sink_->sink);
}

QList<LogCapture::Record> LogCapture::records() const
{
    QMutexLocker lock(&state_->mutex);
    return state_->records;
}

QStringList LogCapture::lines() const
{
    QMutexLocker lock(&state_->mutex);
    return state_->lines;
}

// Both matches are case-sensitive: text may be any substring of the message, while severity must
// be the whole name, such as "warning".
bool LogCapture::contains(const QString &text, const QString &severity) const
{
    QMutexLocker lock(&state_->mutex);
    for (const Record &r : state_->records)
        if (r.message.contains(text) && (severity.isEmpty() || r.severity == severity))
            return true;
    return false;
}

int LogCapture::count(const QString &text) const
{
    QMutexLocker lock(&state_->mutex);
    int n = 0;
    for (const Record &r : state_->records)
        if (r.message.contains(text))
            ++n;
    return n;
}

void LogCapture::clear()
{
    QMutexLocker lock(&state_->mutex);
    state_->records.clear();
    state_->lines.clear();
}

// Text already captured returns true at once, even with a timeout of 0. contains() releases the
// lock before events run, so a handler that logs meanwhile does not deadlock.
bool LogCapture::waitFor(const QString &text, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!contains(text)) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(10);
    }
    return true;
}

} // namespace TestSupport
