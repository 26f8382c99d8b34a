#pragma once

#include <memory>

class QObject;

// Counts objects whose destruction is awaited. The count drops in the
// destroying thread when an object's destroyed() fires, which wakes wait().
class DestructionWaiter
{
public:
    DestructionWaiter();

    void watch(QObject *object);
    int remaining() const;
    // Returns once no watched object remains; -1 waits without limit,
    // otherwise at most timeoutSeconds + 1 seconds.
    void wait(int timeoutSeconds);

private:
    struct State;
    // Shared with the connections, which may fire after a timed-out wait has
    // returned and the waiter is gone.
    std::shared_ptr<State> state_;
};
