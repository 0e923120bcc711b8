/*
 * Checks where the engine's private folders are placed and which existing folders are refused. The
 * temporary folder goes below XDG_RUNTIME_DIR when that folder qualifies and otherwise below the
 * data folder, and data subfolders are made only under a private data folder. The tests prepare
 * folders with chosen modes, links or owners, then look at the returned path, the resulting mode
 * or the PrivateFolderError.
 */
#include "lumi/state/private_dirs.hpp"

#include "lumi/platform/private_folder.hpp"
#include "lumi/testing/engine_sandbox.hpp"

#include <gtest/gtest.h>

namespace lumi::state {
namespace {

namespace fs = std::filesystem;
using lumi::testing::ScopedEnv;

class PrivateDirsTest : public lumi::testing::EngineSandbox {
  protected:
    // The mode is set in a separate step because creation is subject to the process umask, which
    // could turn 0777 into 0755 and spoil the case.
    fs::path Folder(const std::string& name, unsigned mode) {
        const fs::path dir = root() / name;
        fs::create_directories(dir);
        fs::permissions(dir, static_cast<fs::perms>(mode));
        return dir;
    }
};

TEST_F(PrivateDirsTest, TempFolderIsInTheRuntimeFolderOnlyWhenThatIsTheUsersOwn) {
    const fs::path runtime = Folder("run-user", 0700);
    struct Case {
        std::optional<std::string> xdgRuntimeDir;
        fs::path expected;
    };
    // Only an absolute, existing folder with mode 0700 is used. Unset, empty, relative, missing
    // and group- or world-accessible values fall back to the data folder without an error.
    const Case cases[] = {
        {runtime.string(), runtime / "lumivern-tmp"},
        {std::nullopt, dataDir() / "tmp"},
        {"", dataDir() / "tmp"},
        {"relative/run", dataDir() / "tmp"},
        {(root() / "missing").string(), dataDir() / "tmp"},
        {Folder("shared-run", 0777).string(), dataDir() / "tmp"},
        {Folder("group-run", 0770).string(), dataDir() / "tmp"},
    };
    for (const auto& c : cases) {
        ScopedEnv env("XDG_RUNTIME_DIR", c.xdgRuntimeDir);
        EXPECT_EQ(EngineTempDir(), c.expected) << c.xdgRuntimeDir.value_or("(unset)");
        EXPECT_EQ(Mode(c.expected), fs::perms::owner_all);
    }
    EXPECT_EQ(Mode(dataDir()), fs::perms::owner_all);
    // A rejected runtime folder must be left untouched, not tried first and then abandoned.
    EXPECT_FALSE(fs::exists(root() / "shared-run" / "lumivern-tmp"));
}

TEST_F(PrivateDirsTest, TempFolderThatIsALinkOrOpenToOthersIsRefused) {
    const fs::path runtime = Folder("run-user", 0700);
    ScopedEnv env("XDG_RUNTIME_DIR", runtime.string());
    const fs::path temp = runtime / "lumivern-tmp";

    // The link's target is a private folder of the same user, so the refusal is due to the link
    // itself and not to the target's mode.
    fs::create_directory_symlink(Folder("attacker", 0700), temp);
    EXPECT_THROW(EngineTempDir(), platform::PrivateFolderError);
    fs::remove(temp);
    fs::create_directory_symlink(root() / "dangling", temp);
    EXPECT_THROW(EngineTempDir(), platform::PrivateFolderError);
    // Creating the folder through the dangling link would have made its target.
    EXPECT_FALSE(fs::exists(root() / "dangling"));
    fs::remove(temp);

    fs::create_directory(temp);
    fs::permissions(temp, fs::perms(0777));
    EXPECT_THROW(EngineTempDir(), platform::PrivateFolderError);
    // Others can read a 0755 folder but not write to it, so it is narrowed to 0700 and used. The
    // 0777 folder above is refused, not narrowed.
    fs::permissions(temp, fs::perms(0755));
    EXPECT_EQ(EngineTempDir(), temp);
    EXPECT_EQ(Mode(temp), fs::perms::owner_all);

    if (!CanHandToAnotherUser()) GTEST_SKIP() << "needs another user to hand a folder to";
    HandToAnotherUser(temp);
    // Caught by hand because the message is checked too: the mode is already private here, so the
    // owner must be the reason given.
    try {
        EngineTempDir();
        ADD_FAILURE() << "accepted another user's folder";
    } catch (const platform::PrivateFolderError& e) {
        EXPECT_NE(std::string(e.what()).find("belongs to another user"), std::string::npos) << e.what();
    }
}

TEST_F(PrivateDirsTest, DataSubfoldersAreMadeOwnerOnlyBelowAPrivateDataFolder) {
    EXPECT_EQ(EnsurePrivateDataDir("db/keys"), dataDir() / "db" / "keys");
    for (const fs::path& level : {dataDir(), dataDir() / "db", dataDir() / "db" / "keys"})
        EXPECT_EQ(Mode(level), fs::perms::owner_all) << level;
    EXPECT_NO_THROW(CheckPrivateDataDir("db/keys"));
    // The check accepts a folder that does not exist yet.
    EXPECT_NO_THROW(CheckPrivateDataDir("never/made"));

    fs::permissions(dataDir(), fs::perms(0777));
    EXPECT_THROW(EnsurePrivateDataDir("binding"), platform::PrivateFolderError);
    EXPECT_THROW(CheckPrivateDataDir("db"), platform::PrivateFolderError);
    // The data folder is judged before anything is created below it.
    EXPECT_FALSE(fs::exists(dataDir() / "binding"));
}

}  // namespace
}  // namespace lumi::state
