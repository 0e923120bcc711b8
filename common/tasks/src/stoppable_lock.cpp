/*
 * Keeps a taken flag under a mutex that is held only briefly, so waiters sleep on a condition
 * variable that a timeout or stop request can end.
 */
#include "lumi/tasks/stoppable_lock.hpp"

namespace lumi::tasks {

bool StoppableLock::TryAcquire() {
    std::lock_guard guard(_lock);
    if (_taken) return false;
    _taken = true;
    return true;
}

bool StoppableLock::AcquireFor(std::chrono::milliseconds limit, std::stop_token stop) {
    std::unique_lock guard(_lock);
    if (!_released.wait_for(guard, stop, limit, [this] { return !_taken; })) return false;
    _taken = true;
    return true;
}

void StoppableLock::Release() {
    {
        std::lock_guard guard(_lock);
        _taken = false;
    }
    // Notified after the mutex is freed, so the woken waiter does not block on it.
    _released.notify_one();
}

bool StoppableLock::IsTaken() const {
    std::lock_guard guard(_lock);
    return _taken;
}

}  // namespace lumi::tasks
