#include "lumi/log/log.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lumi::log {
namespace {

class LogTest : public ::testing::Test {
  protected:
    void Install(Level minimum, std::chrono::steady_clock::duration repeatAfter = {}) {
        SetSink([this](Level level, std::string_view text) { lines.emplace_back(level, std::string(text)); },
                minimum, repeatAfter);
    }
    void TearDown() override { SetSink({}); }
    std::vector<std::pair<Level, std::string>> lines;
};

TEST_F(LogTest, LinesBelowTheMinimumAreDropped) {
    Install(Level::Info);
    Debug("hidden");
    Info("shown");
    Error("also shown");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::make_pair(Level::Info, std::string("shown")));
    EXPECT_EQ(lines[1].first, Level::Error);
}

TEST_F(LogTest, SwallowedNamesWhatFailedAndWhy) {
    Install(Level::Debug);
    try {
        throw std::runtime_error("disk full");
    } catch (...) {
        Swallowed("saving the session");
    }
    try {
        throw 42;
    } catch (...) {
        Swallowed("odd failure");
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::make_pair(Level::Debug, std::string("saving the session: disk full")));
    EXPECT_EQ(lines[1].second, "odd failure: unknown exception");
}

// A loop failing the same way again and again writes its line once per period, whatever else is logged
// between the repeats.
TEST_F(LogTest, ARepeatedLineIsHeldBackForItsPeriod) {
    Install(Level::Debug, std::chrono::hours(1));
    for (int i = 0; i < 100; ++i) {
        Debug("worker link: connection refused");
        Debug("polling for commands: timed out");
    }
    Info("something else");
    Info("something else");  // only debug lines are held back
    EXPECT_EQ(lines.size(), 4u);

    Install(Level::Debug, std::chrono::milliseconds(1));
    Debug("again");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Debug("again");
    EXPECT_EQ(lines.size(), 6u);
}

TEST_F(LogTest, WithoutASinkNothingHappensAndAThrowingSinkIsContained) {
    Info("nowhere");
    SetSink([](Level, std::string_view) { throw std::runtime_error("sink broke"); });
    EXPECT_NO_THROW(Error("still fine"));
}

}  // namespace
}  // namespace lumi::log
