#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace lumi::commands {

// A binary semaphore whose waits can be bounded and stopped.
class ExecutionLock {
  public:
    bool TryAcquire();
    // True when acquired within `limit`; false when the time ran out or `stop` was requested.
    bool AcquireFor(std::chrono::milliseconds limit, std::stop_token stop);
    void Release();
    bool IsTaken() const;

  private:
    mutable std::mutex _lock;
    std::condition_variable_any _released;
    bool _taken = false;
};

}  // namespace lumi::commands
