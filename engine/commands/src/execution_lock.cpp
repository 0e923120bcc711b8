#include "lumi/commands/execution_lock.hpp"

namespace lumi::commands {

bool ExecutionLock::TryAcquire() {
    std::lock_guard guard(_lock);
    if (_taken) return false;
    _taken = true;
    return true;
}

bool ExecutionLock::AcquireFor(std::chrono::milliseconds limit, std::stop_token stop) {
    std::unique_lock guard(_lock);
    if (!_released.wait_for(guard, stop, limit, [this] { return !_taken; })) return false;
    _taken = true;
    return true;
}

void ExecutionLock::Release() {
    {
        std::lock_guard guard(_lock);
        _taken = false;
    }
    _released.notify_one();
}

bool ExecutionLock::IsTaken() const {
    std::lock_guard guard(_lock);
    return _taken;
}

}  // namespace lumi::commands
