// How the agent tool is started on Windows, for real: an npm-style .cmd shim through the script host with the
// tool's script, and any other .cmd through the command interpreter with the free text flattened.
#include "agent_run_fixture.hpp"

namespace lumi::agent {
namespace {

// Lays out a folder with a claude.cmd shim beside the real node folder, so each test decides by
// the shim's text and the files around it which way the tool is started.
class WindowsInvocationTest : public AgentRunTest {
  protected:
    WindowsInvocationTest() {
        const fs::path node = platform::PathFromUtf8(LUMI_NODE);
        toolFolders = {Dir() / "npm", node.parent_path()};
        fs::create_directories(Dir() / "npm");
    }

    void WriteShim(const std::string& text) { std::ofstream(Dir() / "npm" / "claude.cmd") << text; }

    static fs::path StandIn() { return platform::PathFromUtf8(LUMI_STANDIN_SCRIPT); }
};

TEST_F(WindowsInvocationTest, AnNpmShimRunsThroughTheScriptHostWithTheToolsScript) {
    const fs::path script = Dir() / "npm" / "node_modules" / "@anthropic-ai" / "claude-code" / "cli.js";
    fs::create_directories(script.parent_path());
    fs::copy_file(StandIn(), script);
    // The shim names its script relative to its own folder through %~dp0, and the script was
    // copied to just that place, so the path it gives leads to a real file.
    WriteShim(
        "@IF EXIST \"%~dp0\\node.exe\" (\r\n  \"%~dp0\\node.exe\"  \"%~dp0\\node_modules\\@anthropic-ai\\"
        "claude-code\\cli.js\" %*\r\n) ELSE (\r\n  node  \"%~dp0\\node_modules\\@anthropic-ai\\claude-code\\"
        "cli.js\" %*\r\n)\r\n");
    // Quotes, a backslash before a blank, &, % and angle brackets all mean something to a command
    // line. Getting the same string back proves that the quoting survives the trip.
    const std::string request = "매출 \"상위 5개\" C:\\자료\\ & 100% <요약>";
    const commands::Outcome outcome =
        Run({{"text", request}}, "out {\"type\":\"result\",\"result\":\"정리했습니다\"}\nexit 0\n");
    ASSERT_EQ(outcome.Status, "done") << outcome.Error.value_or("");
    EXPECT_EQ(outcome.Result->at("text"), "정리했습니다");
    EXPECT_EQ(outcome.Result->at("runDebug").at("invocation"), "node");
    const std::vector<std::string> args = Args();
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(args[0], "-p");
    EXPECT_EQ(args[1], request) << "the script host passes the request as written";
}

TEST_F(WindowsInvocationTest, AnyOtherShimRunsThroughTheCommandInterpreterWithFlattenedText) {
    // Not the npm layout: no script is found, so cmd.exe runs the shim itself.
    WriteShim("@\"" + std::string(LUMI_NODE) + "\" \"" + platform::PathToUtf8(StandIn()) + "\" %*\r\n");
    // Holds the characters cmd.exe would interpret. The expected argument shows each replacement:
    // quotes and % become full-width forms, & becomes "and", angle brackets become round ones, |
    // becomes /, the line break becomes a blank and ^ is dropped.
    const commands::Outcome outcome = Run({{"text", "재고 \"A&B\" 50% <많은 순>\n| 정리 ^요약"}},
                                          "out {\"type\":\"result\",\"result\":\"완료\"}\nexit 0\n");
    ASSERT_EQ(outcome.Status, "done") << outcome.Error.value_or("");
    EXPECT_EQ(outcome.Result->at("runDebug").at("invocation"), "cmd");
    const std::vector<std::string> args = Args();
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(args[0], "-p");
    EXPECT_EQ(args[1], "재고 ＂A and B＂ 50％ (많은 순) / 정리 요약");
    // The system prompt travels as a file path instead of as text on the command line, and the
    // file must still exist when the run has returned.
    const auto prompt = std::find(args.begin(), args.end(), "--append-system-prompt-file");
    ASSERT_NE(prompt, args.end());
    ASSERT_NE(prompt + 1, args.end());
    EXPECT_TRUE(fs::is_regular_file(platform::PathFromUtf8(*(prompt + 1)))) << *(prompt + 1);
}

}  // namespace
}  // namespace lumi::agent
