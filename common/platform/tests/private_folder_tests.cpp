/*
 * Checks the rules for private folders and their parents against real directories whose modes,
 * links and owners are set up under the sandbox's root(). The fixture creates a folder with an
 * exact mode and can hand it to another user. Each test then passes the path to a checking
 * function and compares the returned text, the exception or the mode left on disk. Cases that need
 * a foreign owner come last in their test, because the skip ends the test there.
 */
#include "lumi/platform/private_folder.hpp"

#include "lumi/platform/file_io.hpp"
#include "lumi/testing/user_sandbox.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace lumi::platform {
namespace {

namespace fs = std::filesystem;
using lumi::testing::UserSandbox;

constexpr uid_t kNobody = 65534;

class PrivateFolderTest : public UserSandbox {
  protected:
    // The mode is set in a second step because the umask would strip bits at creation: under umask
    // 022, a folder asked for as 0777 would come out as 0755.
    fs::path Folder(const std::string& name, unsigned mode) {
        const fs::path dir = root() / name;
        fs::create_directories(dir);
        fs::permissions(dir, static_cast<fs::perms>(mode));
        return dir;
    }
    // Handing a folder to another user needs the administrator; elsewhere those cases are skipped.
    static bool CanChown() { return ::geteuid() == 0; }
    // A failed ASSERT returns from this helper only; the calling test carries on with the failure
    // recorded.
    static void GiveAway(const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0); }
};

TEST_F(PrivateFolderTest, OnlyTheUsersOwnUnsharedFolderIsPrivate) {
    struct Case {
        const char* name;
        unsigned mode;
        const char* problem;  // a part of the expected text; nullptr when the folder is fine
    };
    // Others being able to read is no problem, but a write bit is, for the group (0770) or for
    // others (0707). The sticky bit does not excuse 01777 here, though it does for a parent
    // folder.
    const Case cases[] = {
        {"owner-only", 0700, nullptr},
        {"readable-by-others", 0755, nullptr},
        {"group-writable", 0770, "writable by other users"},
        {"world-writable", 0707, "writable by other users"},
        {"sticky-world-writable", 01777, "writable by other users"},
    };
    for (const auto& c : cases) {
        const auto problem = PrivateFolderProblem(Folder(c.name, c.mode));
        if (c.problem == nullptr) {
            EXPECT_EQ(problem, std::nullopt) << c.name;
        } else {
            // Must be an ASSERT: the lines below dereference the optional.
            ASSERT_TRUE(problem) << c.name;
            EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
            EXPECT_NE(problem->find(c.name), std::string::npos) << *problem;
        }
    }
    EXPECT_EQ(PrivateFolderProblem(root() / "missing"), std::nullopt);

    WriteText(root() / "a-file", "x");
    EXPECT_TRUE(PrivateFolderProblem(root() / "a-file"));
    // The target is a fine 0700 folder, so only the link itself can be the reason for refusal.
    fs::create_directory_symlink(Folder("target", 0700), root() / "link");
    EXPECT_NE(PrivateFolderProblem(root() / "link")->find("symbolic link"), std::string::npos);

    if (!CanChown()) GTEST_SKIP() << "needs the administrator to hand a folder to another user";
    const fs::path foreign = Folder("foreign", 0700);
    GiveAway(foreign);
    EXPECT_NE(PrivateFolderProblem(foreign)->find("belongs to another user"), std::string::npos);
}

TEST_F(PrivateFolderTest, CheckNarrowsReadableFoldersAndRefusesSharedOnesUnchanged) {
    const fs::path readable = Folder("readable", 0755);
    CheckPrivateFolder(readable);
    EXPECT_EQ(Mode(readable), fs::perms::owner_all);

    const fs::path shared = Folder("shared", 0775);
    EXPECT_THROW(CheckPrivateFolder(shared), PrivateFolderError);
    // Still 0775, so the refusal came without narrowing the folder first.
    EXPECT_EQ(Mode(shared), static_cast<fs::perms>(0775));
    EXPECT_NO_THROW(CheckPrivateFolder(root() / "missing"));
}

TEST_F(PrivateFolderTest, CreatePrivateDirectoriesChecksTheFolderItWasAskedFor) {
    CreatePrivateDirectories(root() / "a" / "b");
    // The intermediate folder must be private too, not just the last one.
    EXPECT_EQ(Mode(root() / "a"), fs::perms::owner_all);
    EXPECT_EQ(Mode(root() / "a" / "b"), fs::perms::owner_all);

    const fs::path shared = Folder("shared", 0777);
    EXPECT_THROW(CreatePrivateDirectories(shared), PrivateFolderError);
    fs::create_directory_symlink(Folder("elsewhere", 0700), root() / "link");
    EXPECT_THROW(CreatePrivateDirectories(root() / "link"), PrivateFolderError);

    const fs::path older = Folder("older", 0755);
    CreatePrivateDirectories(older);
    EXPECT_EQ(Mode(older), fs::perms::owner_all);
}

TEST_F(PrivateFolderTest, ParentFolderMayBeSharedOnlyWhenSticky) {
    EXPECT_EQ(ParentFolderProblem(Folder("own", 0755)), std::nullopt);
    EXPECT_EQ(ParentFolderProblem(Folder("tmp-like", 01777)), std::nullopt);
    EXPECT_EQ(ParentFolderProblem(root() / "missing"), std::nullopt);
    EXPECT_EQ(ParentFolderProblem("/"), std::nullopt);
    EXPECT_TRUE(ParentFolderProblem(Folder("open", 0777)));
    EXPECT_TRUE(ParentFolderProblem(Folder("group", 0770)));
    // Relies on "own" created at the top of this test. A link is accepted as a parent, while
    // PrivateFolderProblem reports one.
    fs::create_directory_symlink(root() / "own", root() / "chosen-link");
    EXPECT_EQ(ParentFolderProblem(root() / "chosen-link"), std::nullopt);

    if (!CanChown()) GTEST_SKIP() << "needs the administrator to hand a folder to another user";
    const fs::path foreign = Folder("foreign", 0755);
    GiveAway(foreign);
    EXPECT_NE(ParentFolderProblem(foreign)->find("belongs to another user"), std::string::npos);
}

}  // namespace
}  // namespace lumi::platform
