/*
 * Runs deploy_engine against a temporary folder that takes the place of the local application data
 * folder. The fixture deploys one fixed image, and the tests prepare the target path in different
 * states beforehand: absent, already complete, of the wrong size, or impossible to replace.
 * Counting the folder's entries shows whether a temporary file was left over.
 */
#include "lumi/launcher/deploy.hpp"

#include "lumi/testing/user_sandbox.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace lumi::launcher {
namespace {

namespace fs = std::filesystem;
using lumi::testing::TempDir;

class DeployTest : public ::testing::Test {
  protected:
    fs::path engineDir() const { return temp.path() / "lumivern" / "engine"; }
    fs::path expected() const { return engineDir() / ("lumivern-desk-" + EngineFingerprintTag(image)); }
    DeployResult Deploy() { return deploy_engine(image, temp.path(), 4242); }
    std::size_t Entries() const {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(engineDir()), fs::directory_iterator()));
    }

    TempDir temp;
    // Must stay declared before image, which is a view into this string's bytes and is initialised
    // from it.
    const std::string content = std::string(100000, 'E') + "end";
    const crypto::ByteView image = crypto::AsBytes(content);
};

TEST(EngineFingerprintTag, FirstFourDigestBytesInHex) {
    // Four digest bytes give eight hex digits, here the start of the well-known SHA-256 of "abc".
    EXPECT_EQ(EngineFingerprintTag(crypto::AsBytes("abc")), "ba7816bf");
}

TEST_F(DeployTest, FirstStartWritesAnExecutableThroughATemporaryFile) {
    const auto result = Deploy();
    ASSERT_TRUE(result.path) << result.error;
    EXPECT_EQ(*result.path, expected());
    EXPECT_EQ(lumi::testing::UserSandbox::ReadText(*result.path), content);
    EXPECT_EQ(fs::status(*result.path).permissions() & fs::perms::mask, fs::perms(0755));
    EXPECT_EQ(Entries(), 1u);  // no .tmp left behind
}

TEST_F(DeployTest, SecondStartWritesNothing) {
    const auto first = Deploy();
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    // Moving the time back an hour makes a rewrite visible, since a new file would carry the
    // current time.
    fs::last_write_time(*first.path, old);
    const auto second = Deploy();
    EXPECT_EQ(second.path, first.path);
    EXPECT_EQ(fs::last_write_time(*second.path), old);
}

TEST_F(DeployTest, WrongSizeFileIsReplacedAndOlderBuildsStay) {
    // Nine bytes against the image's 100003, so the size check fails and the file is written
    // again.
    lumi::testing::UserSandbox::WriteText(expected(), "truncated");
    lumi::testing::UserSandbox::WriteText(engineDir() / "lumivern-desk-00000000", "older build");
    const auto result = Deploy();
    ASSERT_TRUE(result.path);
    EXPECT_EQ(fs::file_size(*result.path), content.size());
    EXPECT_EQ(lumi::testing::UserSandbox::ReadText(engineDir() / "lumivern-desk-00000000"), "older build");
}

TEST_F(DeployTest, UnreplaceableTargetIsUsedAsItIs) {
    // A folder in the Engine file's place cannot be renamed over, as a running executable cannot on Windows.
    lumi::testing::UserSandbox::WriteText(expected() / "busy", "x");
    const auto result = Deploy();
    ASSERT_TRUE(result.path) << result.error;
    EXPECT_EQ(*result.path, expected());
    // The one entry is the blocking folder, so the temporary file was removed after the failed
    // rename.
    EXPECT_EQ(Entries(), 1u);
}

TEST_F(DeployTest, FailuresNameTheirCause) {
    EXPECT_EQ(deploy_engine(image, std::nullopt, 1).error, "LOCALAPPDATA 환경변수 없음");
    lumi::testing::UserSandbox::WriteText(temp.path() / "file", "x");
    // A regular file stands where the base folder should be, so creating the folders below it
    // fails.
    const auto blocked = deploy_engine(image, temp.path() / "file", 1);
    EXPECT_FALSE(blocked.path);
    EXPECT_FALSE(blocked.error.empty());
}

}  // namespace
}  // namespace lumi::launcher
