#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace lumi::tasks {

// A small pool of threads for background work that answers later. Threads are added while every
// thread is busy, up to a maximum, so a slow exchange does not hold up the next request.
class TaskPool {
  public:
    using Work = std::function<void(std::stop_token)>;

    explicit TaskPool(std::size_t maxThreads = 8);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Runs `work` on a pool thread; false once the pool is shutting down. An exception thrown by the
    // work is swallowed.
    bool Post(Work work);

    // Drops work that has not started, asks running work to stop, and waits for it to end.
    void Shutdown();

  private:
    void Worker(std::stop_token stop);

    const std::size_t _maxThreads;
    std::mutex _lock;
    std::condition_variable_any _wake;
    std::deque<Work> _queue;
    std::size_t _idle = 0;
    bool _closed = false;
    std::stop_source _stop;
    std::vector<std::jthread> _threads;
};

// Waits for `delay` or until `stop` is requested; true when the whole delay passed. Never throws.
bool DelaySafe(std::chrono::milliseconds delay, std::stop_token stop);

}  // namespace lumi::tasks
