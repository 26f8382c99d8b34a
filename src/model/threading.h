#pragma once

#include <QObject>
#include <QThread>

namespace Quorvel {

// The connection for a call that must have run when it returns: queued and
// waited for when the target lives on another thread, direct on its own
// thread (where a blocking queued call would wait for itself).
inline Qt::ConnectionType blockingConnectionTo(const QObject *target)
{
    return target->thread() == QThread::currentThread() ? Qt::DirectConnection
                                                        : Qt::BlockingQueuedConnection;
}

} // namespace Quorvel
