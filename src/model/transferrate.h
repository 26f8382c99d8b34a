#pragma once

#include <QVector>
#include <QtGlobal>

// The download rate of one transfer from its done byte count, sampled once a
// tick: the change over the last few samples divided by the time they span,
// so that one slow or one fast tick moves the figure little.
class TransferRate
{
public:
    // Ticks the rate is averaged over.
    static constexpr int kTicks = 10;

    // One sample: the done byte count at msecs on a monotonic clock.
    void add(qint64 msecs, qint64 doneBytes);
    void reset();
    // Bytes per second; 0 until two samples lie apart in time.
    qint64 bytesPerSecond() const;

private:
    struct Sample
    {
        qint64 msecs;
        qint64 done;
    };
    QVector<Sample> samples_;
};
