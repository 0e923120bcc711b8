/*
 * Runs posted work on threads that Post adds on demand; they share one queue, one idle count and
 * one stop source, and Shutdown ends and joins them.
 */
#include "lumi/tasks/task_pool.hpp"

namespace lumi::tasks {

TaskPool::TaskPool(std::size_t maxThreads) : _maxThreads(maxThreads == 0 ? 1 : maxThreads) {}

TaskPool::~TaskPool() {
    Shutdown();
}

bool TaskPool::Post(Work work) {
    std::lock_guard guard(_lock);
    if (_closed) return false;
    _queue.push_back(std::move(work));
    // With one idle thread and two queued items, 1 < 2 adds a thread, unless the maximum is
    // reached.
    if (_idle < _queue.size() && _threads.size() < _maxThreads) {
        _threads.emplace_back([this](std::stop_token) { Worker(_stop.get_token()); });
    }
    _wake.notify_one();
    return true;
}

void TaskPool::Worker(std::stop_token stop) {
    for (;;) {
        Work work;
        {
            std::unique_lock guard(_lock);
            ++_idle;
            _wake.wait(guard, stop, [this] { return !_queue.empty(); });
            --_idle;
            // Checked before the queue is touched: a stop can end the wait with the queue empty.
            if (stop.stop_requested()) return;
            work = std::move(_queue.front());
            _queue.pop_front();
        }
        try {
            work(stop);
        } catch (...) {
            // Background work reports through its own events; a throw must not end the process.
        }
    }
}

void TaskPool::Shutdown() {
    std::vector<std::jthread> threads;
    {
        std::lock_guard guard(_lock);
        _closed = true;
        _queue.clear();
        // Moved out so that the join happens without `_lock`, which a worker needs to leave its
        // wait.
        threads = std::move(_threads);
    }
    _stop.request_stop();
    threads.clear();  // joins
}

bool DelaySafe(std::chrono::milliseconds delay, std::stop_token stop) {
    std::mutex lock;
    std::condition_variable_any never;
    std::unique_lock guard(lock);
    // The predicate is never true, so the stop token alone tells a full delay from a stopped one.
    return !never.wait_for(guard, stop, delay, [] { return false; }) && !stop.stop_requested();
}

}  // namespace lumi::tasks
