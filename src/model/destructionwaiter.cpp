/*
 * Keeps a mutex-guarded count of live watched objects, which watch() raises and each object's
 * destroyed() signal lowers, and lets wait() sleep on a condition variable until it reaches zero.
 */
#include "model/destructionwaiter.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <QObject>

#include "common/log.h"

struct DestructionWaiter::State
{
    std::mutex mutex;
    std::condition_variable gone;
    int count = 0;
};

DestructionWaiter::DestructionWaiter() : state_(std::make_shared<State>()) {}

void DestructionWaiter::watch(QObject *object)
{
    if (object == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // Counted before connecting, so the count cannot drop below zero.
        ++state_->count;
    }
    // The lambda holds the state itself, not this, and so can outlive the waiter.
    std::shared_ptr<State> state = state_;
    QObject::connect(object, &QObject::destroyed, [state] {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (--state->count == 0)
            state->gone.notify_all();
    });
}

int DestructionWaiter::remaining() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->count;
}

// Woken by the last destruction: a teardown waited up to a whole second
// after its engine or its mods were already gone.
void DestructionWaiter::wait(int timeoutSeconds)
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    const auto none = [this] { return state_->count == 0; };
    if (timeoutSeconds == -1) {
        state_->gone.wait(lock, none);
        return;
    }
    // With timeoutSeconds 0 this still waits up to 1 s; running out is only logged, and
    // remaining() tells the caller.
    if (!state_->gone.wait_for(lock, std::chrono::seconds(timeoutSeconds + 1), none))
        LOG << "ERROR: Timeout reached.";
}
