#include "lumi/commands/command_executor.hpp"

#include "lumi/catalog/minimap_catalog.hpp"
#include "lumi/db/db_credential_store.hpp"
#include "lumi/state/app_config.hpp"

#include "lumi/commands/command_progress.hpp"
#include "lumi/tasks/task_pool.hpp"
#include "lumi/testing/user_sandbox.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

namespace lumi::commands {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

// What the commands sent towards the cloud while they ran.
struct Sent {
    std::mutex lock;
    std::vector<std::string> texts;
    std::vector<std::string> keepAlives;
    void Text(const std::string& id, const std::string& t) {
        std::lock_guard g(lock);
        texts.push_back(id + ":" + t);
    }
    void KeepAlive(const std::string& id) {
        std::lock_guard g(lock);
        keepAlives.push_back(id);
    }
    std::size_t KeepAlivesFor(const std::string& id) {
        std::lock_guard g(lock);
        return static_cast<std::size_t>(std::count(keepAlives.begin(), keepAlives.end(), id));
    }
};

class CommandExecutorTest : public lumi::testing::UserSandbox {
  protected:
    explicit CommandExecutorTest(std::size_t poolThreads = 64)
        : pool(poolThreads),
          executor({pool, progress, [this] { ++updates; }, root() / "tmp", {300ms, 100ms}}) {
        CommandProgress::Senders senders;
        senders.text = [this](const std::string& id, const std::string& t) { sent.Text(id, t); };
        senders.keepAlive = [this](const std::string& id) { sent.KeepAlive(id); };
        progress.Install(senders);
    }
    ~CommandExecutorTest() override {
        Release();
        // Waiting commands are answered and running ones end before the executor goes.
        executor.Shutdown();
        pool.Shutdown();
    }

    // An agent runner that holds the lock until released, or until its run is stopped.
    void BlockingAgent() {
        executor.SetAgentRunner(
            [this](const std::string& id, const std::string&, const Json&, std::stop_token stop) {
                started.insert(id);
                std::unique_lock guard(gate);
                released.wait(guard, stop, [this] { return release; });
                return Outcome{stop.stop_requested() ? "error" : "done", Json{{"by", id}}, std::nullopt};
            });
    }
    void Release() {
        {
            std::lock_guard g(gate);
            release = true;
        }
        released.notify_all();
    }
    std::future<Outcome> Run(const std::string& id, const std::string& kind, Json payload = Json::object(),
                             std::stop_token stop = {}) {
        return std::async(std::launch::async,
                          [=, this] { return executor.RunAsync(id, kind, payload, stop); });
    }
    static void WaitUntil(const std::function<bool()>& condition) {
        for (int i = 0; i < 2000 && !condition(); ++i)
            std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(condition());
    }

    tasks::TaskPool pool;
    CommandProgress progress;
    std::atomic<int> updates{0};
    CommandExecutor executor;
    Sent sent;
    std::mutex gate;
    std::condition_variable_any released;
    bool release = false;
    std::set<std::string> started;
};

TEST_F(CommandExecutorTest, KindsWithoutAHandlerAreUnsupported) {
    for (const char* kind : {"mystery", "chat", "local_read", "connector_detach"}) {
        EXPECT_EQ(executor.RunAsync("c1", kind, Json::object(), {}),
                  (Outcome{"unsupported", std::nullopt, std::string("kind '") + kind + "' 미지원"}))
            << kind;
    }
    WaitUntil([&] { return !executor.IsBusy(); });  // the lock goes once the answer is out
}

TEST_F(CommandExecutorTest, ConnectorFailuresAreNamedByTheirType) {
    executor.SetConnectorHandler(
        "connector_detach", [](auto&, auto&, auto) -> Outcome { throw std::invalid_argument("bad ref"); });
    executor.SetConnectorHandler(
        "connector_kem_offer", [](auto&, auto&, auto) -> Outcome { throw std::invalid_argument("no key"); });
    executor.SetConnectorHandler("connector_introspect", [](auto&, auto&, auto) {
        return Outcome{"ok", Json{{"databases", Json::array()}}, std::nullopt};
    });
    EXPECT_EQ(executor.RunAsync("c", "connector_detach", {}, {}).Error, "invalid_argument");
    EXPECT_EQ(executor.RunAsync("c", "connector_kem_offer", {}, {}).Error, "KEM_GEN_FAIL");
    EXPECT_EQ(executor.RunAsync("c", "connector_introspect", {}, {}).Status, "ok");
}

TEST_F(CommandExecutorTest, ConnectorCommandsDoNotWaitForARunningAgent) {
    BlockingAgent();
    executor.SetConnectorHandler("connector_discover", [](auto&, auto&, auto) {
        return Outcome{"ok", Json::object(), std::nullopt};
    });
    auto agent = Run("a1", "chat");
    WaitUntil([&] { return executor.IsBusy(); });
    EXPECT_EQ(executor.RunAsync("c1", "connector_discover", {}, {}).Status, "ok");
    Release();
    EXPECT_EQ(agent.get().Status, "done");
    WaitUntil([&] { return !executor.IsBusy(); });  // the lock goes once the answer is out
}

TEST_F(CommandExecutorTest, AWaitingCommandReportsProgressAndKeepsAlive) {
    BlockingAgent();
    auto first = Run("a1", "chat");
    WaitUntil([&] { return started.count("a1") == 1; });
    auto second = Run("a2", "mystery");
    WaitUntil([&] { return sent.KeepAlivesFor("a2") >= 2; });
    {
        std::lock_guard g(sent.lock);
        ASSERT_FALSE(sent.texts.empty());
        EXPECT_EQ(sent.texts[0], "a2:다른 로컬 작업이 끝나기를 기다리는 중…");
    }
    Release();
    EXPECT_EQ(first.get().Status, "done");
    EXPECT_EQ(second.get().Status, "unsupported");
}

TEST_F(CommandExecutorTest, ForegroundCommandsPreemptOnlyBackgroundRunsPastTheirShare) {
    BlockingAgent();
    auto background = Run("bg", "task", Json{{"silent", true}});
    WaitUntil([&] { return started.count("bg") == 1; });

    // A silent newcomer never pre-empts; it simply waits its turn.
    std::stop_source quietStop;
    auto quiet = Run("quiet", "task", Json{{"silent", true}}, quietStop.get_token());
    std::this_thread::sleep_for(500ms);  // past the 300 ms share
    EXPECT_EQ(background.wait_for(0s), std::future_status::timeout);
    quietStop.request_stop();
    EXPECT_EQ(quiet.get(), Outcome::Failed("The operation was canceled."));

    // A foreground command cancels the background run once it has had its share.
    auto foreground = Run("fg", "chat");
    EXPECT_EQ(background.get().Status, "error");  // ended through its own cancellation
    WaitUntil([&] { return started.count("fg") == 1; });
    Release();
    EXPECT_EQ(foreground.get().Result, (Json{{"by", "fg"}}));
}

TEST_F(CommandExecutorTest, ASelfUpdateAskedForWhileBusyWaitsForTheEndOfTheRunAndItsAnswer) {
    BlockingAgent();
    std::promise<int> updatesWhenAnswered;
    executor.Submit("a1", "chat", Json::object(), {}, [&](const Outcome&) {
        std::this_thread::sleep_for(50ms);  // an answer on its way must not be overtaken
        updatesWhenAnswered.set_value(updates.load());
    });
    WaitUntil([&] { return executor.IsBusy(); });
    executor.RequestSelfUpdateWhenIdle();
    EXPECT_EQ(updates.load(), 0);
    Release();
    EXPECT_EQ(updatesWhenAnswered.get_future().get(), 0);
    WaitUntil([&] { return updates.load() == 1; });
}

TEST_F(CommandExecutorTest, ARunsTemporaryFilesGoButNothingOutsideTheTemporaryFolders) {
    const fs::path temp = root() / "tmp";
    const std::string id = "run-" + std::to_string(::getpid());
    const fs::path files[] = {
        temp / "lumivern-sys" / ("sys-" + id + ".txt"), temp / "lumivern-db" / ("sess-" + id + ".json"),
        temp / "lumivern-db" / ("mcp-" + id + ".json"), temp / "lumivern-img" / id / "a.png"};
    for (const auto& f : files)
        WriteText(f, "x");
    executor.RunAsync(id, "mystery", {}, {});
    for (const auto& f : files)
        EXPECT_FALSE(fs::exists(f)) << f;

    // An id that climbs out of the folders names no file at all.
    const fs::path outside = root() / "victim";
    WriteText(outside / "keep.txt", "x");
    const std::string hostile = "../../../../../../../../" + (outside.relative_path()).string();
    executor.RunAsync(hostile, "mystery", {}, {});
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

// The self-update request and the end of a run may cross; whichever comes first, the Launcher is told once.
TEST_F(CommandExecutorTest, ASelfUpdateAskedForAsARunEndsIsNeverLost) {
    executor.SetAgentRunner([](auto&, auto&, auto&, auto) {
        return Outcome{"done", std::nullopt, std::nullopt};
    });
    for (int round = 1; round <= 300; ++round) {
        auto run = Run("r" + std::to_string(round), "chat");
        executor.RequestSelfUpdateWhenIdle();
        run.get();
        WaitUntil([&] { return updates.load() == round; });
        ASSERT_EQ(updates.load(), round) << "round " << round;
    }
}

// Only four pool threads: waiting for the lock must take none of them.
class CommandExecutorSmallPoolTest : public CommandExecutorTest {
  protected:
    CommandExecutorSmallPoolTest() : CommandExecutorTest(4) {}
};

TEST_F(CommandExecutorSmallPoolTest, ConnectorCommandsAnswerWhileTwoHundredAgentCommandsWait) {
    BlockingAgent();
    executor.SetConnectorHandler("connector_discover", [](auto&, auto&, auto) {
        return Outcome{"ok", Json::object(), std::nullopt};
    });
    auto first = Run("a0", "chat");
    WaitUntil([&] { return started.count("a0") == 1; });

    std::mutex lock;
    std::vector<Outcome> waitingOutcomes;
    for (int i = 1; i <= 200; ++i)
        executor.Submit("a" + std::to_string(i), "chat", Json::object(), {}, [&](const Outcome& o) {
            std::lock_guard g(lock);
            waitingOutcomes.push_back(o);
        });
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(executor.RunAsync("c" + std::to_string(i), "connector_discover", {}, {}).Status, "ok");

    Release();
    EXPECT_EQ(first.get().Status, "done");
    WaitUntil([&] {
        std::lock_guard g(lock);
        return waitingOutcomes.size() == 200;
    });
    std::lock_guard g(lock);
    for (const auto& o : waitingOutcomes)
        EXPECT_EQ(o.Status, "done");
}

TEST_F(CommandExecutorSmallPoolTest, WaitingCommandsAreAnsweredAtShutdown) {
    BlockingAgent();
    auto first = Run("a0", "chat");
    WaitUntil([&] { return started.count("a0") == 1; });
    auto waiting = Run("a1", "chat");
    WaitUntil([&] { return sent.KeepAlivesFor("a1") >= 1; });
    executor.Shutdown();
    EXPECT_EQ(waiting.get(), Outcome::Failed("The operation was canceled."));
    Release();
    EXPECT_EQ(first.get().Status, "done");
}

}  // namespace
}  // namespace lumi::commands

namespace lumi::commands {
namespace {

// Forgetting a connection takes its saved login and its catalog rows, and nothing of another connection.
TEST_F(CommandExecutorTest, ForgettingAConnectionTakesItsLoginAndItsCatalogRows) {
    const std::string org = "org-1";
    const catalog::MinimapCatalog minimap(state::AppConfig::DataDir());
    {
        auto conn = minimap.Open(org);
        for (const char* ref : {"erp", "keep"}) {
            catalog::ConnectorScan scan;
            scan.ConnRef = ref;
            minimap.UpsertConnector(conn, scan);
            catalog::ObjectEntry object;
            object.ConnRef = ref;
            object.Schema = "dbo";
            object.Name = "orders";
            minimap.UpsertObject(conn, object);
        }
    }
    db::Cred cred;
    cred.Engine = "postgres";
    cred.Host = "127.0.0.1";
    const db::DbCredentialStore logins(org);
    logins.Save("erp", cred);
    logins.Save("keep", cred);

    CommandExecutor::PurgeConnectorLocal(org, "erp");

    EXPECT_EQ(minimap.ListConnectorRefs(org), std::vector<std::string>{"keep"});
    EXPECT_FALSE(logins.Resolve("erp").has_value());
    EXPECT_TRUE(logins.Resolve("keep").has_value());
}

}  // namespace
}  // namespace lumi::commands
