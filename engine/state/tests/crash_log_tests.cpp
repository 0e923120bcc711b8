#include "lumi/state/crash_log.hpp"

#include "lumi/testing/user_sandbox.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace lumi::state {
namespace {

namespace fs = std::filesystem;

class CrashLogTest : public lumi::testing::UserSandbox {};

const std::string kStamp = R"(\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{7}\+00:00\] )";

TEST_F(CrashLogTest, EntryFormsAreExact) {
    CrashLog::WriteInfo("engine started");
    CrashLog::Write(std::runtime_error("boom"));
    const std::string text = ReadText(*CrashLog::FilePath());
    EXPECT_EQ(*CrashLog::FilePath(), appData() / "LumiVern" / "crash.log");
    EXPECT_TRUE(std::regex_match(
        text, std::regex(kStamp + "engine started\n" + kStamp + "std::runtime_error: boom\n\n\n")))
        << text;
}

TEST_F(CrashLogTest, EmptyTextAndNullExceptionWriteNothing) {
    CrashLog::WriteInfo("");
    CrashLog::Write(std::exception_ptr());
    EXPECT_FALSE(fs::exists(*CrashLog::FilePath()));
}

TEST_F(CrashLogTest, ConcurrentEntriesNeverInterleave) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i)
                CrashLog::WriteInfo("thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    }
    for (auto& th : threads)
        th.join();
    const std::string text = ReadText(*CrashLog::FilePath());
    const std::regex line(kStamp + R"(thread \d line \d+)");
    std::size_t count = 0;
    for (std::size_t pos = 0, next; pos < text.size(); pos = next + 1, ++count) {
        next = text.find('\n', pos);
        ASSERT_NE(next, std::string::npos);
        EXPECT_TRUE(std::regex_match(text.substr(pos, next - pos), line)) << text.substr(pos, next - pos);
    }
    EXPECT_EQ(count, 200u);
}

TEST_F(CrashLogTest, UnwritableLogIsSilentlyLost) {
    WriteText(appData() / "LumiVern", "a file where the folder should be");
    EXPECT_NO_THROW(CrashLog::WriteInfo("lost"));
    EXPECT_NO_THROW(CrashLog::Write(std::logic_error("lost")));
}

}  // namespace
}  // namespace lumi::state
