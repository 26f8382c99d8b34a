/*
 * Keeps an atomic count of watched objects that still exist, raised by watch(), lowered by each
 * object's destroyed() signal and polled by wait().
 */
#include "model/destructionwaiter.h"

#include <QObject>
#include <QThread>

#include "common/log.h"

DestructionWaiter::DestructionWaiter() : count_(std::make_shared<std::atomic<int>>(0)) {}

void DestructionWaiter::watch(QObject *object)
{
    if (object == nullptr)
        return;
    // Counted before connecting, so the decrement cannot come first.
    ++*count_;
    std::shared_ptr<std::atomic<int>> count = count_;
    QObject::connect(object, &QObject::destroyed, [count] { --*count; });
}

int DestructionWaiter::remaining() const
{
    return *count_;
}

void DestructionWaiter::wait(int timeoutSeconds)
{
    int sleeps = 0;
    while (*count_ > 0) {
        // A timeout of 2 allows three sleeps.
        if (timeoutSeconds == -1 || sleeps < timeoutSeconds + 1) {
            QThread::msleep(1000);
            ++sleeps;
            continue;
        }
        LOG << "ERROR: Timeout reached.";
        return;
    }
}
