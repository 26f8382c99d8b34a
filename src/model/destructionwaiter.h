#pragma once

#include <atomic>
#include <memory>

class QObject;

// Counts objects whose destruction is awaited. The count drops in the
// destroying thread when an object's destroyed() fires; wait() polls it.
class DestructionWaiter
{
public:
    DestructionWaiter();

    void watch(QObject *object);
    int remaining() const;
    // Sleeps a second at a time while objects remain; -1 waits without limit,
    // otherwise at most timeoutSeconds + 1 sleeps are made.
    void wait(int timeoutSeconds);

private:
    // Shared with the connections, which may fire after a timed-out wait has
    // returned and the waiter is gone.
    std::shared_ptr<std::atomic<int>> count_;
};
