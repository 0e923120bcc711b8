#include "lumi/agent/cli_process.hpp"

#include "lumi/testing/user_sandbox.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace lumi::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::UserSandbox;

// Whether the process is still running; a killed one may stay a zombie until its new parent reaps it.
bool Running(int pid) {
    // The stat line holds the command name in parentheses, and that name may contain spaces or a
    // ')' itself, so the search is for the last one. The state letter stands two characters
    // further on; 'Z' marks a zombie. Text without a ')' counts as not running.
    const std::string stat = UserSandbox::ReadText("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Polls for up to 20 x 50 ms, one second, because a killed process can take a moment to disappear.
// An empty pid file counts as not alive.
bool Alive(const fs::path& pidFile) {
    const std::string text = UserSandbox::ReadText(pidFile);
    if (text.empty()) return false;
    const int pid = std::stoi(text);
    for (int i = 0; i < 20 && Running(pid); ++i)
        std::this_thread::sleep_for(50ms);
    return Running(pid);
}

// The parser, beats and progress last for the whole test, so a second Run in the same test adds to
// what the first one left there.
class CliProcessTest : public ::testing::Test {
  protected:
    // Runs the stand-in with `play` as its script.
    CliRunEnd Run(const std::string& play, CliTiming timing = Short(), std::stop_token stop = {},
                  std::stop_token lease = {}, bool localEvidence = false, bool mcp = false) {
        // The stream is a temporary, closed at the end of this statement, so the script is
        // complete on disk before the tool starts.
        std::ofstream(Dir() / "play.txt") << play;
        CliLaunch launch;
        launch.program = LUMI_STANDIN_CLAUDE;
        launch.args = {"-p", "질문"};
        launch.environment = ToolEnvironment(std::string("managed-token"), false, std::nullopt);
        launch.environment["LUMI_STANDIN_PLAY"] = (Dir() / "play.txt").string();
        launch.environment["LUMI_STANDIN_RECORD"] = (Dir() / "record.txt").string();
        launch.environment["LUMI_STANDIN_ENV_NAMES"] =
            "CLAUDE_CODE_OAUTH_TOKEN ANTHROPIC_API_KEY MCP_TIMEOUT";
        launch.workDir = Dir();
        launch.localEvidence = localEvidence;
        launch.mcp = mcp;
        return RunCliProcess(launch, timing, parser, events, stop, lease);
    }

    // Limits long enough not to fire in a normal run. A test lowers just the one it is about, so
    // the end it sees can come from no other limit.
    static CliTiming Short() {
        CliTiming timing;
        timing.firstOutput = 3s;
        timing.localToolStart = 3s;
        timing.activeOutput = 3s;
        timing.hardCap = 20s;
        timing.heartbeat = 10s;
        timing.killDrain = 2s;
        return timing;
    }

    const fs::path& Dir() const { return _temp.path(); }

    int beats = 0;
    std::vector<std::string> progress;
    // Filled by position: the first callback takes progress text and the fourth is the heartbeat;
    // the two between stay empty.
    CliEvents events{
        [this](const std::string& text) { progress.push_back(text); }, {}, {}, [this] { ++beats; }};
    AgentStreamParser parser{{}};

  private:
    lumi::testing::TempDir _temp;
    // Set in the test's own environment so that a child which simply inherited it would show it in
    // the record.
    lumi::testing::ScopedEnv _key{"ANTHROPIC_API_KEY", "sk-user-own-key"};
};

// The script ends its first line with CR LF and the later ones with LF alone, and mixes in error
// output, which must not reach the parser.
TEST_F(CliProcessTest, AToolThatAnswersAndExits) {
    const CliRunEnd end = Run(
        "out "
        "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"답입니다\"}]}}\r\n"
        "err a warning\nout {\"type\":\"result\",\"result\":\"최종\"}\nexit 0\n");
    EXPECT_EQ(end.end, CliEnd::Exited);
    EXPECT_EQ(end.exitCode, 0);
    EXPECT_EQ(end.stderrBytes, "a warning\n");
    // The result line takes precedence over the assistant text that came before it.
    EXPECT_EQ(parser.Answer(), "최종");
    const std::string record = UserSandbox::ReadText(Dir() / "record.txt");
    EXPECT_NE(record.find("CLAUDE_CODE_OAUTH_TOKEN=managed-token\n"), std::string::npos) << record;
    EXPECT_NE(record.find("ANTHROPIC_API_KEY unset\n"), std::string::npos) << record;
    EXPECT_NE(record.find("MCP_TIMEOUT unset\n"), std::string::npos) << record;
    // 24 is the length of "CLAUDE_CODE_OAUTH_TOKEN=", so the first token found after "env:" must
    // be that variable's value and not part of an earlier entry.
    EXPECT_EQ(record.find("managed-token", record.find("env:")),
              record.find("CLAUDE_CODE_OAUTH_TOKEN=") + 24);
    EXPECT_EQ(record.substr(0, record.find("env:")).find("managed-token"), std::string::npos)
        << "the token never on the command line";
}

// Error output comes back as raw bytes: the four bytes c7 d1 b5 b5 are not valid UTF-8 and must
// arrive unchanged, since decoding is left to a later step.
TEST_F(CliProcessTest, ExitCodesAndErrorOutputComeBack) {
    const CliRunEnd end = Run("errhex c7d1b5b5\nerr Too Many Requests, retry after 125\nexit 1\n");
    EXPECT_EQ(end.end, CliEnd::Exited);
    EXPECT_EQ(end.exitCode, 1);
    EXPECT_EQ(end.stderrBytes, "\xc7\xd1\xb5\xb5Too Many Requests, retry after 125\n");
}

TEST_F(CliProcessTest, SilenceTheHardCapAndStopsEndTheWholeTree) {
    struct Case {
        std::string name;
        std::string play;
        CliTiming timing;
        CliEnd expected;
        bool stop = false;
        bool lease = false;
        bool localEvidence = false;
        bool mcp = false;
    };
    CliTiming firstSilence = Short();
    firstSilence.firstOutput = 500ms;
    // The script in this row is silent for 2 s, under the 3 s first-output limit, so only the 500
    // ms limit for local searches can end it.
    CliTiming localSilence = Short();
    localSilence.localToolStart = 500ms;
    CliTiming activeSilence = Short();
    activeSilence.activeOutput = 500ms;
    // The last run stays silent for 1 s, twice the first-output limit of 500 ms, and so can exit
    // normally only if the MCP warm-up is allowed for.
    CliTiming warmup = Short();
    warmup.firstOutput = 500ms;
    warmup.mcpWarmup = 3s;
    // Output comes every 0.1 s, far inside the 3 s silence limits, and would go on for about 100
    // s; only the cap of 1.5 s can stop it.
    CliTiming cap = Short();
    cap.hardCap = 1500ms;
    // The helper outlives the script's own steps, so finding its pid dead shows that the kill
    // reached beyond the direct child.
    const std::string sleeper = "sleeper " + (Dir() / "sleeper.pid").string() + "\n";
    const Case cases[] = {
        {"nothing before the first-output limit", sleeper + "sleep 30\n", firstSilence,
         CliEnd::SilenceTimeout},
        {"a local search silent past its own limit", sleeper + "sleep 2\nout {}\nexit 0\n", localSilence,
         CliEnd::SilenceTimeout, false, false, true},
        {"silence after output began", sleeper + "out {}\nsleep 30\n", activeSilence, CliEnd::SilenceTimeout},
        {"the hard cap while output continues", sleeper + "repeat 1000 0.1 {}\n", cap, CliEnd::HardCap},
        {"the command cancelled", sleeper + "sleep 30\n", Short(), CliEnd::Cancelled, true},
        {"the lease taken back", sleeper + "sleep 30\n", Short(), CliEnd::LeaseKilled, true, true},
    };
    for (const Case& c : cases) {
        std::stop_source stop;
        std::stop_source lease;
        std::jthread trigger([&] {
            std::this_thread::sleep_for(700ms);
            // The lease row sets both flags, but only the lease token is triggered because it is
            // tested first. Rows with neither flag let the thread run out without effect.
            if (c.lease)
                lease.request_stop();
            else if (c.stop)
                stop.request_stop();
        });
        const CliRunEnd end =
            Run(c.play, c.timing, stop.get_token(), lease.get_token(), c.localEvidence, c.mcp);
        trigger.join();
        EXPECT_EQ(end.end, c.expected) << c.name;
        EXPECT_FALSE(end.exitCode) << c.name;
        EXPECT_FALSE(Alive(Dir() / "sleeper.pid")) << c.name << ": what the tool started is gone too";
        // Removed so that the next row cannot read this row's pid and pass on a process that is
        // long dead.
        fs::remove(Dir() / "sleeper.pid");
    }

    // The database tools' start-up lengthens the wait for the first output.
    EXPECT_EQ(Run("sleep 1\nout {}\nexit 0\n", warmup, {}, {}, false, true).end, CliEnd::Exited);
}

TEST_F(CliProcessTest, TheHeartbeatKeepsTheCommandAliveAndAMissingToolFailsToStart) {
    CliTiming timing = Short();
    timing.heartbeat = 200ms;
    EXPECT_EQ(Run("sleep 1.1\nout {}\nexit 0\n", timing).end, CliEnd::Exited);
    // At 200 ms a beat, 1.1 s leaves room for about five; asking for three tolerates a slow
    // machine.
    EXPECT_GE(beats, 3);

    // A program that does not exist must come back as an end value with a reason, not as an
    // exception or an exit code.
    CliLaunch missing;
    missing.program = Dir() / "no-such-tool";
    const CliRunEnd end = RunCliProcess(missing, Short(), parser, events, {}, {});
    EXPECT_EQ(end.end, CliEnd::StartFailed);
    EXPECT_FALSE(end.startError.empty());
}

}  // namespace
}  // namespace lumi::agent
