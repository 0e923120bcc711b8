#include "lumi/launcher/engine_process.hpp"

#include "lumi/platform/url_opener.hpp"
#include "lumi/testing/user_sandbox.hpp"
#include "signal_report.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace lumi::launcher {
namespace {

namespace fs = std::filesystem;
using lumi::testing::TempDir;
using lumi::testing::UserSandbox;
using namespace std::chrono_literals;

// Collects what the relay delivers, for a test thread to wait on. The relay's thread outlives the test that
// started it (it ends with the Engine), so what it writes into is shared with it, never the test's own.
struct Received {
    struct Shared {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<json::Json> events;
        bool exitRequested = false;
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::vector<json::Json>& events = shared->events;
    bool& exitRequested = shared->exitRequested;

    RelaySink Sink() {
        return {[s = shared](const std::string& event, const json::Json& payload) {
                    std::lock_guard g(s->lock);
                    s->events.push_back(json::Json{{"launcherEvent", event}, {"payload", payload}});
                    s->changed.notify_all();
                },
                [s = shared] {
                    std::lock_guard g(s->lock);
                    s->exitRequested = true;
                    s->changed.notify_all();
                },
                nullptr};
    }
    bool WaitFor(std::function<bool()> done) {
        std::unique_lock g(shared->lock);
        return shared->changed.wait_for(g, 10s, done);
    }
};

class EngineProcessTest : public ::testing::Test {
  protected:
    // A stand-in Engine: floods its standard error first (a relay that does not drain it would stall the
    // child here), reports a status, records every command line, and leaves a mark at end of input.
    fs::path FakeEngine(const std::string& extra = "") {
        const fs::path script = temp.path() / "engine.sh";
        UserSandbox::WriteText(script,
                               "#!/bin/sh\n"
                               "[ \"$1\" = --headless ] || exit 9\n"
                               "head -c 1000000 /dev/zero >&2\n"
                               "printf '{\"evt\":\"status\",\"loggedIn\":false}\\r\\n'\n" +
                                   extra + "while IFS= read -r line; do printf '%s\\n' \"$line\" >> \"" +
                                   (temp.path() / "commands.txt").string() +
                                   "\"; done\n"
                                   "touch \"" +
                                   (temp.path() / "ended").string() + "\"\n");
        fs::permissions(script, fs::perms(0755));
        return script;
    }

    TempDir temp;
    EngineState state;
    Received received;
};

TEST_F(EngineProcessTest, RelaysEventsAndCarriesCommands) {
    ASSERT_EQ(spawn_engine(FakeEngine(), state, received.Sink()), std::nullopt);
    ASSERT_TRUE(received.WaitFor([&] { return !received.events.empty(); }));
    EXPECT_EQ(received.events[0]["launcherEvent"], "engine-status");
    EXPECT_EQ(received.events[0]["payload"], (json::Json{{"evt", "status"}, {"loggedIn", false}}));

    EXPECT_EQ(state.Send(json::Json{{"cmd", "retry"}}), std::nullopt);
    for (int i = 0; i < 500 && !fs::exists(temp.path() / "commands.txt"); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(UserSandbox::ReadText(temp.path() / "commands.txt"), "{\"cmd\":\"retry\"}\n");
}

TEST_F(EngineProcessTest, ReleasingTheHandleEndsTheEnginesInput) {
    ASSERT_EQ(spawn_engine(FakeEngine(), state, received.Sink()), std::nullopt);
    state.Store(EngineHandle{});  // the old writer is closed; the Engine must see end of input
    for (int i = 0; i < 500 && !fs::exists(temp.path() / "ended"); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fs::exists(temp.path() / "ended"));
}

TEST_F(EngineProcessTest, KillLineEndsTheLauncher) {
    ASSERT_EQ(spawn_engine(FakeEngine("printf '{\"evt\":\"kill\"}\\n'\n"), state, received.Sink()),
              std::nullopt);
    EXPECT_TRUE(received.WaitFor([&] { return received.exitRequested; }));
}

TEST_F(EngineProcessTest, DeadEngineMakesCommandsFailWithTheWriteError) {
    ASSERT_EQ(spawn_engine(FakeEngine(), state, received.Sink()), std::nullopt);
    ASSERT_TRUE(received.WaitFor([&] { return !received.events.empty(); }));
    ::kill(*state.EnginePid(), SIGKILL);
    std::optional<std::string> error;
    for (int i = 0; i < 500 && !error; ++i) {
        error = state.Send(json::Json{{"cmd", "retry"}});
        if (!error) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("Broken pipe"), std::string::npos) << *error;
}

TEST_F(EngineProcessTest, MissingProgramIsAStartFailure) {
    const auto error = spawn_engine(temp.path() / "missing", state, received.Sink());
    ASSERT_TRUE(error);
    EXPECT_EQ(state.Send(json::Json{{"cmd", "retry"}}), "엔진이 실행 중이 아닙니다.");
}

// The Launcher ignores SIGPIPE for its own pipes; whatever it starts must not inherit that (an Engine
// would write on into a closed pipe), nor any signal blocked by the starting thread.
TEST_F(EngineProcessTest, EngineAndBrowserStartWithDefaultSignals) {
    using namespace testing;
    const fs::path engineReport = temp.path() / "engine-signals";
    WithSignalsToLeaveBehind([&] {
        EXPECT_EQ(spawn_engine(SignalReportingScript(temp.path() / "engine.sh", engineReport), state,
                               received.Sink()),
                  std::nullopt);
    });
    const fs::path browserReport = temp.path() / "browser-signals";
    const fs::path browser = SignalReportingScript(temp.path() / "browser.sh", browserReport);
    lumi::testing::ScopedEnv env("BROWSER", browser.string() + " %s");
    WithSignalsToLeaveBehind([&] { EXPECT_EQ(platform::OpenUrl("https://example.com/"), std::nullopt); });

    for (const auto& report : {engineReport, browserReport}) {
        const auto masks = WaitForSignalReport(report);
        ASSERT_TRUE(masks) << report;
        EXPECT_EQ(masks->ignored & SignalBit(SIGPIPE), 0u) << report;
        EXPECT_EQ(masks->blocked, 0u) << report;
    }
}

}  // namespace
}  // namespace lumi::launcher
