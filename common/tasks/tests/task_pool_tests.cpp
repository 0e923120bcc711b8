/*
 * Tests the pool and DelaySafe with promises that fix the order of events between threads; the 10
 * s waits bound a failure and are not expected to run out.
 */
#include "lumi/tasks/task_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace lumi::tasks {
namespace {

using namespace std::chrono_literals;

TEST(TaskPool, SlowWorkDoesNotHoldUpLaterWork) {
    TaskPool pool(4);
    std::promise<void> release;
    auto released = release.get_future().share();
    ASSERT_TRUE(pool.Post([released](std::stop_token) { released.wait(); }));
    std::promise<void> second;
    ASSERT_TRUE(pool.Post([&](std::stop_token) { second.set_value(); }));
    EXPECT_EQ(second.get_future().wait_for(10s), std::future_status::ready);
    // Without this the first work would never return and the pool's destructor would wait for it
    // forever.
    release.set_value();
}

TEST(TaskPool, ShutdownStopsRunningWorkDropsQueuedWorkAndRefusesNewWork) {
    // A single thread keeps the second item queued while the first one runs.
    TaskPool pool(1);
    std::promise<void> started;
    std::atomic<bool> sawStop{false};
    std::atomic<bool> queuedRan{false};
    pool.Post([&](std::stop_token stop) {
        started.set_value();
        sawStop = !DelaySafe(60s, stop);
    });
    pool.Post([&](std::stop_token) { queuedRan = true; });
    // Shutdown must find the first work running; if it were still queued, it would be dropped and
    // `sawStop` would stay false.
    started.get_future().wait();
    pool.Shutdown();
    EXPECT_TRUE(sawStop);
    EXPECT_FALSE(queuedRan);
    EXPECT_FALSE(pool.Post([](std::stop_token) {}));
}

TEST(TaskPool, AThrowingTaskLeavesThePoolWorking) {
    TaskPool pool(1);
    pool.Post([](std::stop_token) { throw std::runtime_error("boom"); });
    std::promise<void> after;
    pool.Post([&](std::stop_token) { after.set_value(); });
    EXPECT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
}

TEST(DelaySafe, ReportsWhetherTheWholeDelayPassed) {
    std::stop_source stop;
    EXPECT_TRUE(DelaySafe(1ms, stop.get_token()));
    stop.request_stop();
    // The stop is already requested, so this returns at once instead of after 60 s.
    EXPECT_FALSE(DelaySafe(60s, stop.get_token()));
}

}  // namespace
}  // namespace lumi::tasks
