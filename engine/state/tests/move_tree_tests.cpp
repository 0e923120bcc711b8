/*
 * Checks how MoveTree moves a folder, on real files in a sandbox. A free destination receives the
 * whole tree, while an existing one is merged into file by file, with files already there winning.
 * The remaining cases cover calls with nothing to move and a destination nested in its own source.
 */
#include "lumi/state/move_tree.hpp"

#include "lumi/testing/user_sandbox.hpp"

#include <gtest/gtest.h>

namespace lumi::state {
namespace {

namespace fs = std::filesystem;

class MoveTreeTest : public lumi::testing::UserSandbox {};

TEST_F(MoveTreeTest, RenamesTheWholeTreeWhenTheDestinationIsFree) {
    WriteText(root() / "src" / "a" / "b.txt", "b");
    EXPECT_TRUE(MoveTree(root() / "src", root() / "deep" / "dst"));
    EXPECT_EQ(ReadText(root() / "deep" / "dst" / "a" / "b.txt"), "b");
    EXPECT_FALSE(fs::exists(root() / "src"));
}

TEST_F(MoveTreeTest, NeverReplacesExistingFiles) {
    WriteText(root() / "src" / "same.txt", "from source");
    WriteText(root() / "src" / "sub" / "only-in-source.txt", "moved");
    WriteText(root() / "dst" / "same.txt", "kept");

    EXPECT_TRUE(MoveTree(root() / "src", root() / "dst"));
    EXPECT_EQ(ReadText(root() / "dst" / "same.txt"), "kept");
    // The file that lost the conflict stays in the source, and the call still returns true, so
    // true does not mean that the source is gone.
    EXPECT_EQ(ReadText(root() / "src" / "same.txt"), "from source");
    EXPECT_EQ(ReadText(root() / "dst" / "sub" / "only-in-source.txt"), "moved");
    EXPECT_TRUE(fs::is_directory(root() / "src" / "sub"));  // emptied folders stay
}

TEST_F(MoveTreeTest, NothingHappensForSamePathOrMissingSource) {
    WriteText(root() / "src" / "x.txt", "x");
    // "src/." names the same folder in another spelling, so comparing the raw path text would not
    // be enough.
    EXPECT_TRUE(MoveTree(root() / "src", root() / "src" / "."));
    EXPECT_TRUE(MoveTree(root() / "missing", root() / "dst"));
    EXPECT_FALSE(fs::exists(root() / "dst"));
    EXPECT_EQ(ReadText(root() / "src" / "x.txt"), "x");
}

TEST_F(MoveTreeTest, DestinationInsideTheSourceIsNotWalked) {
    WriteText(root() / "src" / "a.txt", "a");
    WriteText(root() / "src" / "inner" / "dst" / "b.txt", "b");
    EXPECT_TRUE(MoveTree(root() / "src", root() / "src" / "inner" / "dst"));
    EXPECT_EQ(ReadText(root() / "src" / "inner" / "dst" / "a.txt"), "a");
    EXPECT_EQ(ReadText(root() / "src" / "inner" / "dst" / "b.txt"), "b");
    // Walking into inner would meet the destination itself and rebuild inner below it.
    EXPECT_FALSE(fs::exists(root() / "src" / "inner" / "dst" / "inner"));
}

}  // namespace
}  // namespace lumi::state
