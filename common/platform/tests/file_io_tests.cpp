/*
 * Checks the file helpers against real files below the sandbox's root(). Writes are judged by the
 * content, by the owner-only mode and by the number of entries in the folder, which exposes a
 * temporary file left behind. Reads are judged mainly by what they refuse: missing paths, folders,
 * files over the limit and, for the variant that follows no link, links. The cases with a fifo or
 * a symbolic link are built only off Windows.
 */
#include "lumi/platform/file_io.hpp"

#include "lumi/testing/user_sandbox.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <system_error>

namespace lumi::platform {
namespace {

namespace fs = std::filesystem;
using lumi::testing::UserSandbox;

class FileIo : public UserSandbox {
  protected:
    static std::size_t EntriesIn(const fs::path& dir) {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }
};

TEST_F(FileIo, AtomicWriteReplacesWholeFileOwnerOnlyAndLeavesNoTemporary) {
    const fs::path file = root() / "secret.bin";
    WriteText(file, "old content that is longer");
    // Wide-open permissions on the old file show that the replacement does not take them over.
    fs::permissions(file, fs::perms::all);

    WriteFileAtomic(file, crypto::AsBytes("new"));
    EXPECT_EQ(ReadText(file), "new");
    EXPECT_EQ(Mode(file), kOwnerOnly);
    EXPECT_EQ(EntriesIn(root()), 2u);  // the file and the sandbox's home folder
}

TEST_F(FileIo, FailedReplacementLeavesTargetAndNoTemporary) {
    // A folder in the target's place cannot be replaced by a file, whoever runs the test.
    const fs::path target = root() / "occupied";
    // The inner file makes the target a folder that is not empty, and proves afterwards that it
    // was left alone.
    WriteText(target / "inner.txt", "kept");
    EXPECT_THROW(WriteFileAtomic(target, crypto::AsBytes("lost")), std::system_error);
    EXPECT_EQ(ReadText(target / "inner.txt"), "kept");
    EXPECT_EQ(EntriesIn(root()), 2u);
    // Here the parent is itself a regular file, so nothing can be created under it.
    EXPECT_THROW(WriteFileAtomic(root() / "occupied" / "inner.txt" / "x", crypto::AsBytes("lost")),
                 std::system_error);
}

TEST_F(FileIo, WriteIfAbsentNeverReplaces) {
    const fs::path file = root() / "key.bin";
    EXPECT_TRUE(WriteFileIfAbsent(file, crypto::AsBytes("first")));
    // An existing file is an ordinary outcome, reported as false and not thrown.
    EXPECT_FALSE(WriteFileIfAbsent(file, crypto::AsBytes("second")));
    EXPECT_EQ(ReadText(file), "first");
    EXPECT_EQ(Mode(file), kOwnerOnly);
    EXPECT_EQ(EntriesIn(root()), 2u);
}

TEST_F(FileIo, ReadRefusesWhatIsNotASmallRegularFile) {
    WriteText(root() / "big.bin", std::string(100, 'x'));
#ifndef _WIN32
    // Opening a fifo that has no writer can block, so this also shows that the read returns at
    // all.
    ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(ReadFileBytes(root() / "fifo"));
#endif
    EXPECT_FALSE(ReadFileBytes(root() / "missing.bin"));
    EXPECT_FALSE(ReadFileBytes(root()));
    // The limit is inclusive: 100 bytes are refused at 99 and read at 100.
    EXPECT_FALSE(ReadFileBytes(root() / "big.bin", 99));
    ASSERT_TRUE(ReadFileBytes(root() / "big.bin", 100));
    EXPECT_EQ(ReadFileBytes(root() / "big.bin", 100)->size(), 100u);
}

TEST_F(FileIo, AReadThatFollowsNoLinkRefusesOneAndTellsTheWriteTime) {
    // Five seconds of slack on either side allow for file times that are coarser than the system
    // clock.
    const auto before = std::chrono::system_clock::now() - std::chrono::seconds(5);
    WriteText(root() / "real.txt", "abc");
    const auto read = ReadRegularFileNoFollow(root() / "real.txt");
    ASSERT_TRUE(read);
    EXPECT_EQ(crypto::AsText(read->bytes), "abc");
    EXPECT_GE(read->lastWrite, before);
    EXPECT_LE(read->lastWrite, std::chrono::system_clock::now() + std::chrono::seconds(5));
    EXPECT_FALSE(ReadRegularFileNoFollow(root() / "real.txt", 2));
    EXPECT_FALSE(ReadRegularFileNoFollow(root()));
#ifndef _WIN32
    fs::create_symlink(root() / "real.txt", root() / "link.txt");
    EXPECT_FALSE(ReadRegularFileNoFollow(root() / "link.txt"));
    // The ordinary read follows the same link, so the refusal above is due to the link and not to
    // its target.
    EXPECT_TRUE(ReadFileBytes(root() / "link.txt"));
#endif
}

TEST_F(FileIo, PrivateDirectoriesAreOwnerOnly) {
    const fs::path dir = root() / "a" / "b";
    CreatePrivateDirectories(dir);
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(Mode(dir), fs::perms::owner_all);
    // The folder created on the way must be as private as the last one.
    EXPECT_EQ(Mode(root() / "a"), fs::perms::owner_all);
}

}  // namespace
}  // namespace lumi::platform
