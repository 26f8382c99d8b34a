#pragma once

// Collects the log records written while it lives, formatted as in
// "quorvel.log" (time, severity, message).

#include <memory>

#include <QMutex>
#include <QString>
#include <QStringList>

namespace TestSupport {

class LogCapture
{
public:
    LogCapture();
    ~LogCapture();

    // Every record's message ("  signature text"), with its severity name.
    struct Record
    {
        QString severity;
        QString message;
    };
    QList<Record> records() const;
    // Whole formatted lines, as the log file would hold them.
    QStringList lines() const;
    // True when some record's message contains text (at severity, if given).
    bool contains(const QString &text, const QString &severity = QString()) const;
    int count(const QString &text) const;
    void clear();
    // Waits (running the event loop) until a record contains text.
    bool waitFor(const QString &text, int timeoutMs);

    struct State;

private:
    std::shared_ptr<State> state_;
    struct SinkHolder;
    std::unique_ptr<SinkHolder> sink_;
};

} // namespace TestSupport
