#include "lumi/log/log.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace lumi::log {
namespace {

class LogTest : public ::testing::Test {
  protected:
    void Install(Level minimum) {
        SetSink([this](Level level, std::string_view text) { lines.emplace_back(level, std::string(text)); },
                minimum);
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

TEST_F(LogTest, WithoutASinkNothingHappensAndAThrowingSinkIsContained) {
    Info("nowhere");
    SetSink([](Level, std::string_view) { throw std::runtime_error("sink broke"); });
    EXPECT_NO_THROW(Error("still fine"));
}

}  // namespace
}  // namespace lumi::log
