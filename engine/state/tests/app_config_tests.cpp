/*
 * Exercises how configuration values are chosen, how the root folder is changed and migrated, and
 * how the device identifier is derived. The configuration tests write a JSON file inside a
 * sandbox, load it through AppConfig and compare what its getters return. AppConfig keeps state
 * between calls, so loops over several cases reset it before each load, while other tests rely on
 * that state to check what is remembered. The SetRoot tests also look at the files on disk and the
 * stored user setting, to show that a refusal changes neither.
 */
#include "lumi/state/app_config.hpp"

#include "lumi/json/json.hpp"
#include "lumi/platform/environment.hpp"
#include "lumi/platform/machine_info.hpp"
#include "lumi/platform/user_settings.hpp"
#include "lumi/state/deployment_settings.hpp"
#include "lumi/state/machine.hpp"
#include "lumi/testing/engine_sandbox.hpp"

#include <gtest/gtest.h>

namespace lumi::state {
namespace {

namespace fs = std::filesystem;
using lumi::testing::ScopedEnv;

class AppConfigTest : public lumi::testing::EngineSandbox {
  protected:
    // Writes and loads in one step, replacing the file of an earlier call in the same test.
    void LoadConfig(const std::string& json) {
        const fs::path file = root() / "engine" / "lumivern.config.json";
        WriteText(file, json);
        AppConfig::LoadOverrides(file);
    }
    // Paths go through the JSON library: a Windows path's backslashes must be escaped.
    void LoadConfigObject(const json::Json& doc) { LoadConfig(doc.dump()); }
    static std::string Utf8(const fs::path& path) { return platform::PathToUtf8(path); }
};

TEST_F(AppConfigTest, DefaultsWithoutConfigurationFile) {
    // A path that does not exist is accepted without an exception, and the getters then answer
    // from the deployment settings and the sandbox's local data folder.
    AppConfig::LoadOverrides(root() / "missing.json");
    EXPECT_EQ(AppConfig::WorkerBaseUrl(), deployment::kWorkerBaseUrl);
    EXPECT_EQ(AppConfig::WorkerWsUrl(), deployment::kWorkerWsUrl);
    EXPECT_EQ(AppConfig::RootDir(), localAppData() / "lumivern");
    EXPECT_EQ(AppConfig::DataDir(), localAppData() / "lumivern" / "data");
    EXPECT_EQ(AppConfig::BaseDir(), localAppData() / "lumivern" / "workspace");
    EXPECT_EQ(AppConfig::ClaudeConfigDir(), localAppData() / "lumivern" / "claude-config");
    EXPECT_FALSE(AppConfig::MinimalClaudeConfigDir());
    EXPECT_EQ(AppConfig::AgentEngine(), "api");
}

TEST_F(AppConfigTest, UrlOverridesNeedTheirSchemeAndLoseTrailingSlashes) {
    struct Case {
        const char* value;
        const char* expectedBase;
    };
    const Case cases[] = {
        {"\"https://api.example.com/\"", "https://api.example.com"},
        {"\"HTTPS://API.example.com//\"", "HTTPS://API.example.com"},
        {"\"http://api.example.com\"", deployment::kWorkerBaseUrl},
        {"\"   \"", deployment::kWorkerBaseUrl},
        {"42", deployment::kWorkerBaseUrl},
        {"null", deployment::kWorkerBaseUrl},
    };
    for (const auto& c : cases) {
        // Without the reset, a value accepted in one case could remain and hide that the next one
        // was ignored.
        AppConfig::ResetForTesting();
        LoadConfig(std::string("{\"workerBaseUrl\":") + c.value +
                   ",\"workerWsUrl\":\"wss://w.example.com:8443/ws/v2/\"}");
        EXPECT_EQ(AppConfig::WorkerBaseUrl(), c.expectedBase) << c.value;
        // The socket address is valid in each case, which shows that a rejected base address does
        // not discard the rest of the file.
        EXPECT_EQ(AppConfig::WorkerWsUrl(), "wss://w.example.com:8443/ws/v2");
    }
}

TEST_F(AppConfigTest, InvalidFileLeavesDefaults) {
    // In turn: an object cut off before its closing brace, valid JSON that is not an object, an
    // empty file, and bytes that are not UTF-8.
    for (const char* text : {"{\"workerBaseUrl\":\"https://x.example.com\"", "[1,2]", "", "\xff\xfe"}) {
        AppConfig::ResetForTesting();
        LoadConfig(text);
        EXPECT_EQ(AppConfig::WorkerBaseUrl(), deployment::kWorkerBaseUrl) << text;
        EXPECT_EQ(AppConfig::RootDir(), localAppData() / "lumivern");
    }
}

TEST_F(AppConfigTest, AbsoluteRootOverrideWinsOverStoredChoiceRelativeOneIsIgnored) {
    platform::WriteUserSetting("RootDir", (root() / "chosen").string());
    // Both sources name a root here, so the result shows the configuration file taking precedence;
    // the trailing slash is dropped.
    LoadConfigObject(json::Json{{"rootDir", Utf8(root() / "configured/")}});
    EXPECT_EQ(AppConfig::RootDir(), root() / "configured");

    // The relative override is skipped rather than resolved against the working folder, which lets
    // the stored choice show through.
    LoadConfig("{\"rootDir\":\"relative/folder\"}");
    EXPECT_EQ(AppConfig::RootDir(), root() / "chosen");

    // With both sources relative, the default root is what remains. The new setting takes effect
    // without another load.
    platform::WriteUserSetting("RootDir", "relative/again");
    EXPECT_EQ(AppConfig::RootDir(), localAppData() / "lumivern");
}

TEST_F(AppConfigTest, DataAndBaseOverridesStandApartFromTheRoot) {
    // The data path contains "d/..", which cancels out and leaves root/data2. The mode values are
    // in mixed case to show that they are matched without regard to it.
    LoadConfigObject(json::Json{{"dataDir", Utf8(root() / "d/../data2")},
                                {"baseDir", Utf8(root() / "ws")},
                                {"claudeConfigDirMode", "MINIMAL"},
                                {"engineMode", "Cli"}});
    EXPECT_EQ(AppConfig::DataDir(), root() / "data2");
    EXPECT_EQ(AppConfig::BaseDir(), root() / "ws");
    EXPECT_TRUE(AppConfig::MinimalClaudeConfigDir());
    EXPECT_EQ(AppConfig::AgentEngine(), "cli");
}

// Nothing is reloaded or reset between the checks, so a value cached at first use would make the
// later ones fail.
TEST_F(AppConfigTest, AgentSwitchesFollowTheEnvironmentAtEachUse) {
    EXPECT_FALSE(AppConfig::AgentEngineFileTools());
    {
        ScopedEnv engine("LUMIVERN_ENGINE", "CLI"), tools("LUMIVERN_ENGINE_FILETOOLS", "On");
        EXPECT_EQ(AppConfig::AgentEngine(), "cli");
        EXPECT_TRUE(AppConfig::AgentEngineFileTools());
    }
    // "On" switches the file tools on above, but "yes" does not: it is not taken as a general
    // truth word.
    ScopedEnv engine("LUMIVERN_ENGINE", "api"), tools("LUMIVERN_ENGINE_FILETOOLS", "yes");
    EXPECT_EQ(AppConfig::AgentEngine(), "api");
    EXPECT_FALSE(AppConfig::AgentEngineFileTools());
}

TEST_F(AppConfigTest, WorkerHttpOriginIsTheHostOfTheSocketUrl) {
    struct Case {
        const char* ws;
        std::string origin;
    };
    const Case cases[] = {
        {"wss://Worker.Example.com:8443/ws/v2?x=1", "https://worker.example.com"},
        {"wss://user:pw@w.example.com/ws/v2", "https://w.example.com"},
        {"wss://[::1]:9000/ws/v2", "https://[::1]"},
        {"wss://", deployment::kWorkerHttpOrigin},
    };
    for (const auto& c : cases) {
        AppConfig::ResetForTesting();
        LoadConfig(std::string("{\"workerWsUrl\":\"") + c.ws + "\"}");
        EXPECT_EQ(AppConfig::WorkerHttpOrigin(), c.origin) << c.ws;
    }

    // Named outright it wins, port included; a value that is not https is ignored.
    AppConfig::ResetForTesting();
    LoadConfig(
        R"({"workerWsUrl":"wss://127.0.0.1:9443/ws/v2","workerHttpOrigin":"https://127.0.0.1:9443/"})");
    EXPECT_EQ(AppConfig::WorkerHttpOrigin(), "https://127.0.0.1:9443");
    AppConfig::ResetForTesting();
    // The http value is ignored, and the origin is again derived from the socket address.
    LoadConfig(R"({"workerWsUrl":"wss://w.example.com/ws/v2","workerHttpOrigin":"http://w.example.com:80"})");
    EXPECT_EQ(AppConfig::WorkerHttpOrigin(), "https://w.example.com");
}

TEST_F(AppConfigTest, SetRootNormalisesAndIgnoresTheSameRoot) {
    const fs::path target = root() / "new-root";
    // The trailing backslash must not become part of the folder name, either in RootDir or in the
    // stored setting.
    AppConfig::SetRoot(target.string() + "\\");
    EXPECT_EQ(AppConfig::RootDir(), target);
    EXPECT_EQ(platform::ReadUserSetting("RootDir"), target.string());

    WriteText(target / "data" / "marker", "x");
    // This value serves as a probe: a repeated write by SetRoot would replace it with the target
    // path. The "/./" ending makes the second call differ in text but not in the folder it names.
    platform::WriteUserSetting("RootDir", "/elsewhere");  // a second identical call must not write again
    AppConfig::SetRoot(target.string() + "/./");
    EXPECT_EQ(platform::ReadUserSetting("RootDir"), "/elsewhere");
    // The root remembered in this run still wins over the setting changed behind its back.
    EXPECT_EQ(AppConfig::CurrentRootForDisplay(), target.string());
}

TEST_F(AppConfigTest, SetRootRefusesBlankAndRelativePaths) {
    for (const char* bad : {"", "   ", "relative/path", "./x"}) {
        try {
            AppConfig::SetRoot(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "절대경로가 필요합니다.");
        }
    }
    // A refused path leaves both the active root and the stored setting as they were.
    EXPECT_EQ(AppConfig::RootDir(), localAppData() / "lumivern");
    EXPECT_EQ(platform::ReadUserSetting("RootDir"), std::nullopt);
}

TEST_F(AppConfigTest, SetRootMovesDataAndWorkspaceKeepingFilesAlreadyThere) {
    const fs::path oldRoot = localAppData() / "lumivern";
    WriteText(oldRoot / "data" / "session.bin", "old session");
    WriteText(oldRoot / "data" / "db" / "a.bin", "a");
    WriteText(oldRoot / "workspace" / "report.txt", "r");
    const fs::path newRoot = root() / "moved";
    // Gives session.bin a counterpart at the destination, so the move meets a conflict inside an
    // otherwise movable data folder.
    WriteText(newRoot / "data" / "session.bin", "new session");

    AppConfig::SetRoot(newRoot.string());
    // The file already at the destination wins and the old one stays in its place, so neither
    // content is lost.
    EXPECT_EQ(ReadText(newRoot / "data" / "session.bin"), "new session");
    EXPECT_EQ(ReadText(oldRoot / "data" / "session.bin"), "old session");
    // The conflict over session.bin does not stop the other files in the same tree from moving.
    EXPECT_EQ(ReadText(newRoot / "data" / "db" / "a.bin"), "a");
    EXPECT_EQ(ReadText(newRoot / "workspace" / "report.txt"), "r");
    // The workspace had no counterpart at the new root, so nothing stays behind and the old folder
    // is gone.
    EXPECT_FALSE(fs::exists(oldRoot / "workspace"));
    EXPECT_EQ(AppConfig::DataDir(), newRoot / "data");
}

TEST_F(AppConfigTest, SetRootRefusesFoldersOthersControlBeforeMovingAnything) {
    const fs::path oldRoot = localAppData() / "lumivern";
    WriteText(oldRoot / "data" / "session.bin", "mine");
    WriteText(oldRoot / "workspace" / "report.txt", "r");
    auto folder = [&](const fs::path& dir, unsigned mode) {
        fs::create_directories(dir);
        // Set explicitly after creation, because the process umask would otherwise remove write
        // bits that these cases depend on.
        fs::permissions(dir, static_cast<fs::perms>(mode));
        return dir;
    };
    struct Case {
        const char* what;
        fs::path newRoot;
    };
    // The first three cases pass the parent of the bad folder, so SetRoot must look at data and
    // workspace below the root it is given. In 0770 the group digit 7 includes write; in 0757 it
    // is the last digit, for others. The last case names a root that does not exist yet, so its
    // parent has to be examined.
    const Case cases[] = {
        {"data folder writable by the group", folder(root() / "a" / "data", 0770).parent_path()},
        {"data folder writable by everyone", folder(root() / "b" / "data", 0777).parent_path()},
        {"workspace writable by everyone", folder(root() / "c" / "workspace", 0757).parent_path()},
        {"root writable by everyone", folder(root() / "d", 0777)},
        {"new root inside a folder everyone can change", folder(root() / "e", 0777) / "new"},
    };
    for (const auto& c : cases) {
        try {
            AppConfig::SetRoot(c.newRoot.string());
            ADD_FAILURE() << "accepted: " << c.what;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("다른 사용자가 관리하는 폴더"), std::string::npos)
                << e.what();
        }
        // The files and settings are checked after each case, since a refusal that came after part
        // of the move would leave them split between two roots.
        EXPECT_EQ(AppConfig::RootDir(), oldRoot) << c.what;
        EXPECT_EQ(ReadText(oldRoot / "data" / "session.bin"), "mine") << c.what;
        EXPECT_EQ(ReadText(oldRoot / "workspace" / "report.txt"), "r") << c.what;
        EXPECT_EQ(platform::ReadUserSetting("RootDir"), std::nullopt) << c.what;
    }
    // The refusal also comes before the new root is created.
    EXPECT_FALSE(fs::exists(root() / "e" / "new"));

    // Giving a folder to another user needs rights that the test run may not have, so this part is
    // conditional. Mode 0700 gives no one but the owner access, which leaves ownership as the
    // reason for the refusal.
    if (CanHandToAnotherUser()) {
        const fs::path foreign = folder(root() / "f" / "data", 0700);
        HandToAnotherUser(foreign);
        EXPECT_THROW(AppConfig::SetRoot(foreign.parent_path().string()), std::runtime_error);
        EXPECT_EQ(ReadText(oldRoot / "data" / "session.bin"), "mine");
    }

    // A shared folder with the sticky bit (as /tmp) may hold a root: no one else can move what is ours.
    const fs::path sticky = folder(root() / "sticky", 01777) / "mine";
    // The parent is as writable as folder e above, 0777, and differs by the leading 1, the sticky
    // bit. That alone turns the refusal into an accepted move.
    AppConfig::SetRoot(sticky.string());
    EXPECT_EQ(ReadText(sticky / "data" / "session.bin"), "mine");
}

TEST_F(AppConfigTest, LoadOverridesForgetsTheRootRememberedThisRun) {
    AppConfig::SetRoot((root() / "picked").string());
    AppConfig::LoadOverrides(root() / "missing.json");
    EXPECT_EQ(AppConfig::RootDir(), root() / "picked");  // no file: nothing applied
    // Unlike the missing file, an empty object is a valid configuration and is applied, but it
    // names no root.
    LoadConfig("{}");
    EXPECT_EQ(AppConfig::RootDir(), root() / "picked");  // the stored choice still names it
    LoadConfigObject(json::Json{{"rootDir", Utf8(root() / "cfg")}});
    EXPECT_EQ(AppConfig::RootDir(), root() / "cfg");
}

TEST_F(AppConfigTest, MigrationMovesEarlierVersionsDataFolder) {
    WriteText(appData() / "LumiVern" / "session.json", "{}");
    WriteText(appData() / "LumiVern" / "crash.log", "old log");
    // No root was chosen here, so the files arrive in the default data folder under the same names
    // and the emptied old folder disappears.
    AppConfig::MigrateLegacyIfNeeded();
    EXPECT_EQ(ReadText(AppConfig::DataDir() / "session.json"), "{}");
    EXPECT_EQ(ReadText(AppConfig::DataDir() / "crash.log"), "old log");
    EXPECT_FALSE(fs::exists(appData() / "LumiVern"));
}

TEST(Machine, DeviceIdIsAnAppSpecificDerivationFallingBackToComputerAndUser) {
    // HMAC-SHA256-based HKDF (salt "LumiVern.Desktop.DeviceId.v1", info "device-id"), computed outside
    // this code: the identifiers the cloud already knows depend on these exact values.
    const std::string ofMachine = "4051b94b625e1d49e2b447d7ea0fd0b7462f289970b8d20dfe836678f5874153";
    const std::string ofFallback = "14d3759227da56a082741be59b1920ff3d7f2ff6c617872ff9813422c21ca088";
    EXPECT_EQ(Machine::DeviceIdFrom("0f3c9a", "PC01", "operator"), ofMachine);
    // Surrounding whitespace is trimmed before the derivation, and the computer and user names
    // play no part once a machine identifier is present, so changing them gives the same result.
    EXPECT_EQ(Machine::DeviceIdFrom(" 0f3c9a\n", "PC02", "x"), ofMachine);
    EXPECT_EQ(Machine::DeviceIdFrom(std::nullopt, "PC01", "operator"), ofFallback);
    // A blank identifier counts as a missing one. Both cases derive from "PC01-operator", hence
    // the same value.
    EXPECT_EQ(Machine::DeviceIdFrom("  ", "PC01", "operator"), ofFallback);

    const std::string id = Machine::DeviceId();
    EXPECT_EQ(id, Machine::DeviceId());
    // The derivation yields 32 bytes, written as two lowercase hex digits each.
    ASSERT_EQ(id.size(), 64u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    if (auto machineId = platform::MachineGuid()) {
        // The raw machine identifier must not appear anywhere inside the identifier that is sent
        // out.
        EXPECT_EQ(id.find(*machineId), std::string::npos);
    }
}

}  // namespace
}  // namespace lumi::state
