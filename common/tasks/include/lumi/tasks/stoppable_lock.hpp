#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace lumi::tasks {

// A lock whose wait can be bounded and stopped, for holders that may block for long (a write to a peer that
// stopped reading): whoever waits behind them can give up instead of hanging with them. Not re-entrant.
class StoppableLock {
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

}  // namespace lumi::tasks
