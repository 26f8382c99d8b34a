#include "model/transferrate.h"

void TransferRate::add(qint64 msecs, qint64 doneBytes)
{
    // Fewer bytes than before: a check found damaged pieces, or the transfer
    // started over. The earlier samples say nothing about the rate any more.
    if (!samples_.isEmpty() &&
        (doneBytes < samples_.constLast().done || msecs < samples_.constLast().msecs))
        samples_.clear();
    samples_.append({msecs, doneBytes});
    if (samples_.size() > kTicks + 1)
        samples_.removeFirst();
}

void TransferRate::reset()
{
    samples_.clear();
}

qint64 TransferRate::bytesPerSecond() const
{
    if (samples_.size() < 2)
        return 0;
    const Sample &first = samples_.constFirst();
    const Sample &last = samples_.constLast();
    const qint64 span = last.msecs - first.msecs;
    if (span <= 0)
        return 0;
    return (last.done - first.done) * 1000 / span;
}
