/*
 * Checks where the user's folders are looked up and that user settings can be written, replaced
 * and read back. The lookup takes the variables with Windows names first, then the XDG ones, then
 * fixed places under the home folder; on Windows the fallback is the profile's known folders.
 * ScopedEnv changes the variables for one scope, so each step is reached by disabling the one
 * before it.
 */
#include "lumi/platform/folders.hpp"
#include "lumi/platform/user_settings.hpp"

#include "lumi/testing/user_sandbox.hpp"

#include <gtest/gtest.h>

namespace lumi::platform {
namespace {

namespace fs = std::filesystem;
using lumi::testing::ScopedEnv;
using lumi::testing::UserSandbox;

class Folders : public UserSandbox {};

TEST_F(Folders, WindowsNamesWinThenXdgThenHome) {
    EXPECT_EQ(LocalAppDataDir(), localAppData());
    EXPECT_EQ(AppDataDir(), appData());
#ifdef _WIN32
    // Without the variables, the known folders of the user's profile.
    ScopedEnv a("LOCALAPPDATA", std::nullopt), b("APPDATA", "relative/ignored");
    ASSERT_TRUE(LocalAppDataDir());
    ASSERT_TRUE(AppDataDir());
    EXPECT_TRUE(LocalAppDataDir()->is_absolute());
    EXPECT_NE(LocalAppDataDir(), AppDataDir());
    EXPECT_EQ(LocalAppDataDir()->filename(), "Local");
    EXPECT_EQ(AppDataDir()->filename(), "Roaming");
    ASSERT_TRUE(DocumentsDir());
    EXPECT_TRUE(DocumentsDir()->is_absolute());
#else
    {
        // A relative path is passed over like an unset variable, so both lookups fall through to
        // the sandbox's XDG folders.
        ScopedEnv a("LOCALAPPDATA", std::nullopt), b("APPDATA", "relative/ignored");
        EXPECT_EQ(LocalAppDataDir(), root() / "user" / "xdg-data");
        EXPECT_EQ(AppDataDir(), root() / "user" / "xdg-config");
        // An empty variable counts as unset too, which leaves only the defaults under the home
        // folder.
        ScopedEnv c("XDG_DATA_HOME", ""), d("XDG_CONFIG_HOME", std::nullopt);
        EXPECT_EQ(LocalAppDataDir(), root() / "user" / ".local/share");
        EXPECT_EQ(AppDataDir(), root() / "user" / ".config");
    }
    EXPECT_EQ(DocumentsDir(), root() / "user" / "Documents");
#endif
}

TEST_F(Folders, ExecutableDirIsThisProgramsFolder) {
    EXPECT_TRUE(fs::is_regular_file(ExecutablePath()));
    EXPECT_EQ(ExecutableDir(), ExecutablePath().parent_path());
}

TEST_F(Folders, UserSettingsSurviveAndToleratesDamage) {
    EXPECT_EQ(ReadUserSetting("RootDir"), std::nullopt);
    WriteUserSetting("RootDir", "/srv/a");
    WriteUserSetting("Other", "x");
    EXPECT_EQ(ReadUserSetting("RootDir"), "/srv/a");
    EXPECT_EQ(ReadUserSetting("Other"), "x");
    // Backslashes and Korean text put the store's escaping and encoding to the test while
    // replacing an earlier value.
    WriteUserSetting("RootDir", "C:\\사용자\\자료");
    EXPECT_EQ(ReadUserSetting("RootDir"), "C:\\사용자\\자료");

#ifndef _WIN32  // the registry keeps Windows' settings; here they are a file that can be damaged
    // Damage reads as having no settings, and the next write must succeed over the broken file.
    WriteText(appData() / "lumivern" / "settings.json", "{not json");
    EXPECT_EQ(ReadUserSetting("RootDir"), std::nullopt);
    WriteUserSetting("RootDir", "/srv/b");
    EXPECT_EQ(ReadUserSetting("RootDir"), "/srv/b");
#endif
}

}  // namespace
}  // namespace lumi::platform
