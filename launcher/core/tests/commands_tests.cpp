/*
 * Checks the command table from the caller's side: JSON arguments go in by command name, and the
 * tests look at the result and at the exact lines that reach the Engine. No process is started;
 * the fixture stores a recording input in a real EngineState, so commands pass through the real
 * Send. The folder picker, login and update calls are replaced by lambdas with fixed answers. A
 * test that needs an Engine must call StartEngine first, because the state begins empty.
 */
#include "lumi/launcher/commands.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace lumi::launcher {
namespace {

using json::Json;

// Records what would reach the Engine's standard input; fails every write once `broken` is set.
class RecordingInput final : public EngineInput {
  public:
    explicit RecordingInput(std::vector<std::string>& lines, bool broken = false)
        : _lines(lines), _broken(broken) {}
    // One vector element is kept per call, with its newline, so the tests can count writes as well
    // as compare text. A broken input records nothing and returns the error that Send should pass
    // on.
    std::optional<std::string> WriteAll(std::string_view bytes) override {
        if (_broken) return "Broken pipe (os error 32)";
        _lines.emplace_back(bytes);
        return std::nullopt;
    }

  private:
    // A reference, because EngineState owns the input after Store while the test still has to read
    // the lines.
    std::vector<std::string>& _lines;
    bool _broken;
};

class CommandsTest : public ::testing::Test {
  protected:
    void StartEngine(bool broken = false) {
        // The pid is only a placeholder; these tests write to the stored input and never signal a
        // process.
        state.Store(EngineHandle{1234, std::make_unique<RecordingInput>(written, broken)});
    }
    CommandResult Invoke(const std::string& name, const std::string& args = "{}") {
        // The arguments must be valid JSON, since the parse result is dereferenced unchecked.
        return table.Invoke(name, *json::TryParse(args));
    }

    EngineState state;
    std::vector<std::string> written;
    // Read by the picker lambda at call time, so a test can change the answer between two calls.
    // Left empty, it stands for a cancelled dialog.
    std::optional<std::string> picked;
    int pickerCalls = 0;
    // Declared after state, which it is built from, so that state is already constructed here.
    CommandTable table = BuildCommandTable(
        state,
        {[this](const std::string& title) {
             EXPECT_EQ(title, "작업 폴더(TIRVAL 루트) 선택");
             ++pickerCalls;
             return picked;
         },
         [] {
             return CommandResult::Resolve(Json{{"jwt", "t"}, {"name", ""}, {"email", ""}});
         },
         [] { return CommandResult::Resolve("0.2.0"); }, [] { return CommandResult::Reject("no update"); }});
};

TEST_F(CommandsTest, CommandsWriteOneCompactLineEach) {
    StartEngine();
    struct Case {
        const char* command;
        const char* args;
        const char* line;
    };
    // Optional arguments that are absent still appear in the line as null: {"jwt":"t"} gives both
    // email and name as null. Key order is part of the expected text, and engine_retry also
    // accepts null in place of an argument object.
    const Case cases[] = {
        {"start_engine", R"({"jwt":"t"})", R"({"cmd":"session","jwt":"t","email":null,"name":null})"},
        {"start_engine", R"({"jwt":"t","email":"김@x.kr","name":null})",
         R"({"cmd":"session","jwt":"t","email":"김@x.kr","name":null})"},
        {"select_org", R"({"orgId":"o1"})",
         R"({"cmd":"selectOrg","orgId":"o1","orgName":null,"orgLocale":null})"},
        {"select_org", R"({"orgId":"o1","orgName":"A","orgLocale":"ja"})",
         R"({"cmd":"selectOrg","orgId":"o1","orgName":"A","orgLocale":"ja"})"},
        {"engine_logout", "{}", R"({"cmd":"logout"})"},
        {"engine_retry", "null", R"({"cmd":"retry"})"},
        {"list_orgs", "{}", R"({"cmd":"listOrgs"})"},
    };
    for (const auto& c : cases) {
        // Cleared for each case so that the size check below counts this command's writes alone.
        written.clear();
        const auto result = Invoke(c.command, c.args);
        EXPECT_TRUE(result.ok) << c.command << ": " << result.error;
        EXPECT_EQ(result.value, nullptr);
        ASSERT_EQ(written.size(), 1u) << c.command;
        EXPECT_EQ(written[0], std::string(c.line) + "\n");
    }
}

TEST_F(CommandsTest, BridgeRejectsBadArgumentsBeforeTheCommandRuns) {
    StartEngine();
    struct Case {
        const char* command;
        const char* args;
    };
    // Covers a required argument that is missing, null or of the wrong type, an optional one of
    // the wrong type, arguments that are not an object, and an unknown name.
    const Case cases[] = {
        {"start_engine", "{}"},
        {"start_engine", R"({"jwt":null})"},
        {"start_engine", R"({"jwt":42})"},
        {"start_engine", R"({"jwt":"t","email":7})"},
        {"select_org", R"({"orgName":"A"})"},
        {"select_org", R"({"orgId":["o"]})"},
        {"select_org", "[]"},
        {"no_such_command", "{}"},
    };
    for (const auto& c : cases) {
        const auto result = Invoke(c.command, c.args);
        EXPECT_FALSE(result.ok) << c.command << " " << c.args;
        EXPECT_FALSE(result.error.empty());
    }
    // The Engine is running here, so an empty record shows that no rejected call got as far as
    // writing.
    EXPECT_TRUE(written.empty());
}

TEST_F(CommandsTest, WithoutEngineCommandsRejectWithTheFixedText) {
    for (const char* command : {"engine_logout", "engine_retry", "list_orgs"}) {
        const auto result = Invoke(command);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, "엔진이 실행 중이 아닙니다.");
    }
    picked = "/srv/tirval";
    const auto result = Invoke("change_workspace");
    // The folder is asked for even without an Engine; the failure comes only when the choice is
    // sent.
    EXPECT_EQ(pickerCalls, 1);
    EXPECT_EQ(result.error, "엔진이 실행 중이 아닙니다.");
}

TEST_F(CommandsTest, DeadEngineAnswersTheWriteError) {
    StartEngine(/*broken=*/true);
    const auto result = Invoke("engine_retry");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "Broken pipe (os error 32)");
}

TEST_F(CommandsTest, ChangeWorkspaceSendsThePickedFolderOrNothing) {
    StartEngine();
    // With picked still empty, cancelling counts as success with a null value, and nothing is
    // sent.
    auto cancelled = Invoke("change_workspace");
    EXPECT_TRUE(cancelled.ok);
    EXPECT_EQ(cancelled.value, nullptr);
    EXPECT_TRUE(written.empty());

    // The byte E9 followed by t is not valid UTF-8, so this name cannot be carried in JSON
    // unchanged. It is refused rather than sent with replacement characters, which would name a
    // different folder.
    picked = "/srv/latin1-\xE9t\xE9";
    EXPECT_EQ(Invoke("change_workspace").error, kFolderNameUnreadable);
    EXPECT_TRUE(written.empty());

    picked = "/srv/작업";
    auto chosen = Invoke("change_workspace");
    EXPECT_TRUE(chosen.ok);
    EXPECT_EQ(chosen.value, "/srv/작업");
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0], "{\"cmd\":\"setRoot\",\"path\":\"/srv/작업\"}\n");
    EXPECT_TRUE(table.Find("change_workspace")->async);
}

// StartEngine is not called, so the answers below come from the injected lambdas alone.
TEST_F(CommandsTest, NetworkCommandsRunOffTheWindowThreadAndNeedNoEngine) {
    for (const char* name : {"google_login", "check_update", "install_update", "change_workspace"}) {
        EXPECT_TRUE(table.Find(name)->async) << name;
    }
    EXPECT_EQ(Invoke("check_update").value, "0.2.0");
    EXPECT_EQ(Invoke("install_update").error, "no update");
    const auto result = Invoke("google_login");
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.value["jwt"], "t");
}

TEST_F(CommandsTest, AppVersionNeedsNoEngine) {
    const auto result = Invoke("app_version");
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.value, "0.1.111");
}

}  // namespace
}  // namespace lumi::launcher
