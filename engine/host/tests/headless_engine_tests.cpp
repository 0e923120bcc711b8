// The host's own commands, driven through the real Engine executable.
#include "engine_process_test.hpp"

#include "lumi/platform/environment.hpp"
#include "lumi/platform/folders.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

namespace lumi::host {
namespace {

namespace fs = std::filesystem;
using json::Json;
using lumi::testing::ChildProcess;
using std::chrono::milliseconds;

using HeadlessEngineTest = EngineProcessTest;

TEST_F(HeadlessEngineTest, FirstStatusAtStartInWireOrder) {
    auto engine = Launch();
    const Json status = NextOf(*engine, "status");
    std::vector<std::string> keys;
    for (const auto& item : status.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"evt", "relay", "rejected", "rejectReason", "claudeToken",
                                        "claudeReady", "commands", "version", "email", "name", "loggedIn",
                                        "root", "orgId", "orgName", "orgLocale", "safetyNumber"}));
    EXPECT_EQ(status["relay"], "접속중");
    EXPECT_EQ(status["rejected"], false);
    EXPECT_EQ(status["rejectReason"], nullptr);
    EXPECT_EQ(status["claudeToken"], "대기 중");
    EXPECT_EQ(status["commands"], 0);
    EXPECT_EQ(status["version"], "1.2.41");
    EXPECT_EQ(status["loggedIn"], false);
    EXPECT_EQ(status["email"], nullptr);
    EXPECT_EQ(status["root"], (localAppData() / "lumivern").string());
    EXPECT_TRUE(
        std::regex_match(status["safetyNumber"].get<std::string>(), std::regex(R"(\d{5}( \d{5}){11})")));
    EXPECT_EQ(engine->WaitExit(milliseconds(200)), std::nullopt);
}

// Without LOCALAPPDATA in its environment the Engine finds the user's folder as the system keeps it: the
// known folder on Windows, the XDG data folder here.
TEST_F(HeadlessEngineTest, WithoutTheVariableTheRootIsInTheUsersLocalDataFolder) {
    lumi::testing::ScopedEnv unset("LOCALAPPDATA", std::nullopt);
    const auto local = platform::LocalAppDataDir();
    ASSERT_TRUE(local);
    auto engine = Launch();
    NextOf(*engine, "status");
    SignIn(*engine, "kim@example.com");
    const Json status = ReadyAndStatus(*engine, /*loggedIn=*/true);
    EXPECT_EQ(status["root"], platform::PathToUtf8(*local / "lumivern"));
#ifdef _WIN32
    EXPECT_EQ(local->filename(), "Local");
#endif
}

TEST_F(HeadlessEngineTest, SessionStartsServicesAndHangulTravelsEscaped) {
    auto engine = Launch();
    NextOf(*engine, "status");
    SignIn(*engine, "김철수@회사.kr");
    const Json status = ReadyAndStatus(*engine, true);
    EXPECT_EQ(status["email"], "김철수@회사.kr");
    EXPECT_EQ(status["name"], "Kim");
    EXPECT_EQ(status["orgId"], nullptr);

    // A new token while running replaces the session without a restart.
    SignIn(*engine, "lee@example.com");
    engine->WriteLine(R"({"cmd":"logout"})");
    const Json afterLogout = StatusWhere(*engine, [](const Json& s) { return s["loggedIn"] == false; });
    EXPECT_EQ(afterLogout["email"], nullptr);
    EXPECT_FALSE(fs::exists(dataDir() / "session.bin"));
}

TEST_F(HeadlessEngineTest, RawEventLineEscapesHangul) {
    auto engine = Launch();
    NextOf(*engine, "status");
    SignIn(*engine, "한@x.kr");
    std::string raw;
    for (int i = 0; i < 3 && raw.empty(); ++i) {
        auto line = engine->ReadLine();
        ASSERT_TRUE(line);
        if (line->find("\"status\"") != std::string::npos) raw = *line;
    }
    EXPECT_NE(raw.find(R"("email":"\ud55c@x.kr")"), std::string::npos) << raw;
}

TEST_F(HeadlessEngineTest, StoredSessionStartsServicesAtLaunch) {
    {
        auto first = Launch();
        NextOf(*first, "status");
        SignIn(*first);
        ReadyAndStatus(*first, true);
        first->CloseStdin();
        EXPECT_EQ(first->WaitExit(), 0);
    }
    auto second = Launch();
    EXPECT_EQ(NextOf(*second, "ready")["evt"], "ready");
    const Json status = StatusWhere(*second, [](const Json&) { return true; });
    EXPECT_EQ(status["loggedIn"], true);
    EXPECT_EQ(status["email"], "kim@example.com");
}

TEST_F(HeadlessEngineTest, SelectOrgRestartsOnlyForAnotherOrganisation) {
    auto engine = Launch();
    NextOf(*engine, "status");
    SignIn(*engine);
    ReadyAndStatus(*engine, true);

    engine->WriteLine(R"({"cmd":"selectOrg","orgId":"org-1","orgName":"에이크미","orgLocale":"ja-JP"})");
    auto names = EventNames(*engine);
    EXPECT_EQ(std::count(names.begin(), names.end(), "ready"), 1) << ::testing::PrintToString(names);

    engine->WriteLine(R"({"cmd":"selectOrg","orgId":"org-1","orgName":null,"orgLocale":null})");
    const Json status = StatusWhere(*engine, [](const Json& s) { return s["orgName"].is_null(); });
    EXPECT_EQ(status["orgId"], "org-1");
    EXPECT_EQ(status["orgLocale"], nullptr);
    EXPECT_EQ(EventNamesBesidesStatus(*engine), std::vector<std::string>{});

    engine->WriteLine(R"({"cmd":"selectOrg","orgId":""})");
    engine->WriteLine(R"({"cmd":"selectOrg","orgId":"org-2","orgLocale":""})");
    names = EventNames(*engine);
    EXPECT_EQ(std::count(names.begin(), names.end(), "ready"), 1) << ::testing::PrintToString(names);
}

TEST_F(HeadlessEngineTest, SetRootReportsSuccessFailureAndIgnoresBlank) {
    auto engine = Launch();
    NextOf(*engine, "status");
    const fs::path newRoot = root() / "chosen root";
    engine->WriteLine(Json{{"cmd", "setRoot"}, {"path", newRoot.string() + "/"}}.dump());
    const Json changed = NextOf(*engine, "rootChanged");
    EXPECT_EQ(changed, (Json{{"evt", "rootChanged"}, {"root", newRoot.string()}, {"ok", true}}));
    EXPECT_EQ(NextOf(*engine, "status")["root"], newRoot.string());

    engine->WriteLine(R"({"cmd":"setRoot","path":"relative/dir"})");
    EXPECT_EQ(NextOf(*engine, "rootChanged"),
              (Json{{"evt", "rootChanged"}, {"ok", false}, {"error", "절대경로가 필요합니다."}}));
    EXPECT_EQ(NextOf(*engine, "status")["root"], newRoot.string());

    engine->WriteLine(R"({"cmd":"setRoot","path":"   "})");
    engine->WriteLine(R"({"cmd":"setRoot","path":null})");
    EXPECT_EQ(EventNames(*engine), std::vector<std::string>{});
}

TEST_F(HeadlessEngineTest, FailedSetRootRestartsRunningServices) {
    auto engine = Launch();
    NextOf(*engine, "status");
    SignIn(*engine);
    ReadyAndStatus(*engine, true);
    engine->WriteLine(R"({"cmd":"setRoot","path":"relative"})");
    auto names = EventNames(*engine);
    EXPECT_EQ(std::count(names.begin(), names.end(), "ready"), 1) << ::testing::PrintToString(names);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "status");
    std::erase(names, "status");
    EXPECT_EQ(names, (std::vector<std::string>{"rootChanged", "ready"}));
}

TEST_F(HeadlessEngineTest, MalformedInputIsDroppedSilently) {
    auto engine = Launch();
    NextOf(*engine, "status");
    const std::string lines[] = {
        "",
        "   ",
        "\t",
        "not json",
        "[]",
        "null",
        "42",
        "{}",
        R"({"cmd":"Session","jwt":"x"})",
        R"({"cmd":1})",
        R"({"cmd":["session"]})",
        R"({"cmd":"session","jwt":5})",
        R"({"cmd":"session","jwt":""})",
        R"({"cmd":"session"})",
        R"({"cmd":"unknown"})",
        R"({"cmd":"listOrgs"})",
        "{\"cmd\":\"session\",\"jwt\":\"\xff\xfe",
        "\xff\xfe\xfd",
        std::string(17u << 20, '{'),
    };
    for (const auto& line : lines)
        ASSERT_TRUE(engine->WriteLine(line));
    engine->Write("\r\r\n\r");
    EXPECT_EQ(EventNames(*engine), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dataDir() / "session.bin"));

    engine->WriteLine(R"({"cmd":"logout"})");  // still alive and answering
    EXPECT_EQ(NextOf(*engine, "status")["loggedIn"], false);
}

TEST_F(HeadlessEngineTest, CommandLinesMayEndInCrOrCrLf) {
    auto engine = Launch();
    NextOf(*engine, "status");
    engine->Write(R"({"cmd":"session","jwt":"t"})"
                  "\r"
                  R"({"cmd":"logout"})"
                  "\r\n");
    auto names = EventNames(*engine);
    EXPECT_EQ(std::count(names.begin(), names.end(), "ready"), 1) << ::testing::PrintToString(names);
    EXPECT_FALSE(fs::exists(dataDir() / "session.bin"));
}

TEST_F(HeadlessEngineTest, QuitAndEndOfInputExitWithZero) {
    {
        auto engine = Launch();
        NextOf(*engine, "status");
        SignIn(*engine);
        ReadyAndStatus(*engine, true);
        engine->WriteLine(R"({"cmd":"quit"})");
        EXPECT_EQ(engine->WaitExit(), 0);
    }
    auto engine = Launch();
    NextOf(*engine, "ready");
    engine->CloseStdin();
    EXPECT_EQ(engine->WaitExit(), 0);
}

TEST_F(HeadlessEngineTest, TheToolServerArgumentAnywhereSelectsTheToolServer) {
    // No session file: the server still answers, and refuses every connection.
    auto engine = Launch({"--headless", "--mcp-db-server", (dataDir() / "no-session.json").string()});
    engine->WriteLine(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
    const auto answer = engine->ReadLine();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find(R"("serverInfo":{"name":"lumivern-db","version":"1.0"})"), std::string::npos)
        << *answer;
    engine->CloseStdin();
    EXPECT_EQ(engine->WaitExit(), 0);
}

}  // namespace
}  // namespace lumi::host
