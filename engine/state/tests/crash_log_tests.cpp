/*
 * Pins the text and file modes that CrashLog produces by writing entries into a per-test sandbox
 * and reading the file back. Entry shapes are checked by matching the whole file against regular
 * expressions that begin with a shared time stamp pattern, so a stray byte fails as surely as a
 * missing one. Other cases cover calls that must leave no file, parallel writers, escaping of
 * control characters, and a log that cannot be opened.
 */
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
using namespace std::string_literals;

class CrashLogTest : public lumi::testing::UserSandbox {};

// Matches a stamp such as "[2025-01-31T09:15:02.1234567+00:00] ": seven fractional digits, a fixed
// UTC offset and the trailing space. The space is part of the pattern, so message patterns are
// appended directly.
const std::string kStamp = R"(\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{7}\+00:00\] )";

TEST_F(CrashLogTest, EntryFormsAreExact) {
    CrashLog::WriteInfo("engine started");
    CrashLog::Write(std::runtime_error("boom"));
    const std::string text = ReadText(*CrashLog::FilePath());
    EXPECT_EQ(*CrashLog::FilePath(), appData() / "LumiVern" / "crash.log");
    // An info entry ends in one newline, an exception entry in three, which leaves two blank lines
    // after it.
    EXPECT_TRUE(std::regex_match(
        text, std::regex(kStamp + "engine started\n" + kStamp + "std::runtime_error: boom\n\n\n")))
        << text;
}

TEST_F(CrashLogTest, EmptyTextAndNullExceptionWriteNothing) {
    CrashLog::WriteInfo("");
    CrashLog::Write(std::exception_ptr());
    // The file must not even be created, so empty input has to be dropped before the log is
    // opened.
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
    // Each pass takes one line and moves pos past its newline, so the loop ends when the last
    // newline is the last byte. The ASSERT has to leave the test on npos, because npos + 1 wraps
    // to 0 and the walk would start over.
    for (std::size_t pos = 0, next; pos < text.size(); pos = next + 1, ++count) {
        next = text.find('\n', pos);
        ASSERT_NE(next, std::string::npos);
        EXPECT_TRUE(std::regex_match(text.substr(pos, next - pos), line)) << text.substr(pos, next - pos);
    }
    // 4 threads with 50 lines each; a lost entry lowers the count even if every remaining line is
    // well formed.
    EXPECT_EQ(count, 200u);
}

TEST_F(CrashLogTest, LogIsOwnerOnlyInAnOwnerOnlyFolder) {
    CrashLog::WriteInfo("first");
    EXPECT_EQ(Mode(*CrashLog::FilePath()), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(Mode(CrashLog::FilePath()->parent_path()), fs::perms::owner_all);

    // An earlier version's log, readable by everyone, is narrowed and appended to.
    fs::permissions(*CrashLog::FilePath(), fs::perms(0644));
    fs::permissions(CrashLog::FilePath()->parent_path(), fs::perms(0755));
    CrashLog::WriteInfo("second");
    EXPECT_EQ(Mode(*CrashLog::FilePath()), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(Mode(CrashLog::FilePath()->parent_path()), fs::perms::owner_all);
    EXPECT_NE(ReadText(*CrashLog::FilePath()).find("] second\n"), std::string::npos);
}

TEST_F(CrashLogTest, ControlCharactersAreEscapedSoOneCallIsOneEntry) {
    struct Case {
        std::string text;
        std::string logged;
    };
    // Backslashes already in the text stay single, as the Windows path shows, and UTF-8 beyond
    // ASCII is left alone. The s suffix on the third text keeps its embedded NUL; a plain literal
    // would end at "nul".
    const Case cases[] = {
        {"relay lost\n[2025-01-31T09:15:02.1234567+00:00] forged",
         "relay lost\\n[2025-01-31T09:15:02.1234567+00:00] forged"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {"nul\0bell\a esc\x1b[31m del\x7f"s, "nul\\x00bell\\x07 esc\\x1B[31m del\\x7F"},
        {"C:\\Users\\김 — ok", "C:\\Users\\김 — ok"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CrashLog::EscapeLine(c.text), c.logged);
        // Starting without a file leaves exactly one entry to read back; on the first pass there
        // is nothing to remove.
        fs::remove(*CrashLog::FilePath());
        CrashLog::WriteInfo(c.text);
        const std::string text = ReadText(*CrashLog::FilePath());
        EXPECT_TRUE(std::regex_match(text, std::regex(kStamp + "[^\n]*\n"))) << text;
        // The first "] " closes the real stamp, since a forged one in the message can only come
        // later. Skipping its two characters leaves the logged text.
        EXPECT_EQ(text.substr(text.find("] ") + 2), c.logged + "\n");
    }

    fs::remove(*CrashLog::FilePath());
    CrashLog::Write(std::runtime_error("bad frame\n[2025-01-31T09:15:02.1234567+00:00] forged"));
    // In this raw string \\n matches a backslash followed by the letter n, while \n matches a real
    // newline. The break inside the message must therefore be escaped and only the three closing
    // ones be real.
    EXPECT_TRUE(
        std::regex_match(ReadText(*CrashLog::FilePath()),
                         std::regex(kStamp + R"(std::runtime_error: bad frame\\n\[2025[^\n]* forged\n\n\n)")))
        << ReadText(*CrashLog::FilePath());
}

TEST_F(CrashLogTest, LoggingSeamLinesCarryTheirLevelExceptInfo) {
    CrashLog::WriteLog(log::Level::Info, "engine started");
    CrashLog::WriteLog(log::Level::Debug, "session store: no session\nloaded");
    CrashLog::WriteLog(log::Level::Warning, "");
    // The whole-file match leaves no room for a third entry, so the empty warning must write
    // nothing, not even its level.
    EXPECT_TRUE(std::regex_match(
        ReadText(*CrashLog::FilePath()),
        std::regex(kStamp + "engine started\n" + kStamp + R"(debug: session store: no session\\nloaded\n)")))
        << ReadText(*CrashLog::FilePath());
}

TEST_F(CrashLogTest, UnwritableLogIsSilentlyLost) {
    // A plain file under the folder's name means that crash.log cannot be created below it,
    // whatever rights the test runs with.
    WriteText(appData() / "LumiVern", "a file where the folder should be");
    EXPECT_NO_THROW(CrashLog::WriteInfo("lost"));
    EXPECT_NO_THROW(CrashLog::Write(std::logic_error("lost")));
}

}  // namespace
}  // namespace lumi::state
