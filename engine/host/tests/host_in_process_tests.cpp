// The host in process, with the worker and the web service in memory: its lifecycle decisions.
#include "lumi/host/headless_engine.hpp"

#include "lumi/cloud/testing/in_memory_worker.hpp"
#include "lumi/testing/engine_sandbox.hpp"
#include "lumi/testing/loopback.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

namespace lumi::host {
namespace {

using cloud::testing::InMemoryWorker;
using json::Json;
using namespace std::chrono_literals;

// Standard input and output in memory.
class Lines {
  public:
    void Write(std::string line) {
        {
            std::lock_guard g(_lock);
            _in.push_back(std::move(line));
        }
        _changed.notify_all();
    }
    void End() {
        {
            std::lock_guard g(_lock);
            _ended = true;
        }
        _changed.notify_all();
    }
    bool Read(std::string& line) {
        std::unique_lock g(_lock);
        _changed.wait(g, [this] { return !_in.empty() || _ended; });
        if (_in.empty()) return false;
        line = std::move(_in.front());
        _in.pop_front();
        return true;
    }
    void Emitted(std::string_view line) {
        std::lock_guard g(_lock);
        _out.emplace_back(line);
    }
    std::vector<std::string> EventNames() {
        std::lock_guard g(_lock);
        std::vector<std::string> names;
        for (const auto& line : _out)
            names.push_back(Json::parse(line).value("evt", ""));
        return names;
    }

  private:
    std::mutex _lock;
    std::condition_variable _changed;
    std::deque<std::string> _in;
    bool _ended = false;
    std::vector<std::string> _out;
};

class HostInProcessTest : public lumi::testing::EngineSandbox {
  protected:
    HostInProcessTest() {
        worker.SetSelectedOrg("org-1");
        cloud::BackgroundServices::Timing timing;
        timing.socket.backoffUnit = 10ms;
        timing.socket.bindWindow = 50ms;
        host = std::make_unique<HeadlessEngine>(
            HeadlessEngine::Io{[lines = lines](std::string& line) { return lines->Read(line); },
                               [lines = lines](std::string_view line) { lines->Emitted(line); }, nullptr},
            HeadlessEngine::Wiring{worker, worker, {}, timing, {}, root() / "tmp", nullptr, 50ms});
    }
    ~HostInProcessTest() override {
        lines->End();
        if (exit.valid()) exit.wait();
        host.reset();
    }

    void Run() {
        exit = std::async(std::launch::async, [this] { return host->Run(); });
    }

    // The reader thread may outlive the host (it is left behind after "quit"), so it holds the lines too.
    std::shared_ptr<Lines> lines = std::make_shared<Lines>();
    InMemoryWorker worker;
    std::unique_ptr<HeadlessEngine> host;
    std::future<int> exit;
};

// Restarts and a revocation race on purpose: the host handles both on its own thread, so the revocation
// ends the Engine cleanly whichever restart it lands in.
TEST_F(HostInProcessTest, ARevocationArrivingDuringRestartsEndsTheEngineWithKill) {
    Run();
    lines->Write(R"({"cmd":"session","jwt":"jwt-1","email":"kim@example.com"})");
    ASSERT_TRUE(worker.WaitForLink("org-1"));
    for (int i = 0; i < 40; ++i)
        lines->Write(R"({"cmd":"retry"})");
    // Pushed on whichever link is open at the moment, again and again: a link being replaced by a restart
    // may take a frame down with it.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (exit.wait_for(2ms) != std::future_status::ready && std::chrono::steady_clock::now() < until)
        worker.Push(R"({"type":"lease_revoked","reason":"admin_revoke"})");
    ASSERT_EQ(exit.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(exit.get(), 0);
    const auto names = lines->EventNames();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "kill");
    EXPECT_FALSE(host->Services().IsRunning());
}

TEST_F(HostInProcessTest, QuitAndEndOfInputEndTheHostWithZero) {
    Run();
    lines->Write(R"({"cmd":"session","jwt":"jwt-1"})");
    ASSERT_TRUE(worker.WaitForLink("org-1"));
    lines->Write(R"({"cmd":"quit"})");
    ASSERT_EQ(exit.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(exit.get(), 0);
    EXPECT_FALSE(host->Services().IsRunning());
}

TEST_F(HostInProcessTest, ALogoutWithAWorkerThatStoppedReadingDoesNotHang) {
    Run();
    lines->Write(R"({"cmd":"session","jwt":"jwt-1"})");
    ASSERT_TRUE(worker.WaitForLink("org-1"));
    worker.SetStuck(true);
    ASSERT_TRUE(worker.Push(R"({"type":"command","id":"c1","kind":"mystery"})"));
    lines->Write(R"({"cmd":"logout"})");
    lines->End();
    ASSERT_EQ(exit.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(exit.get(), 0);
}

// "connector_discover" through the executor: the loopback ports given to the host that listen and, with no
// organisation selected, no installed products.
TEST_F(HostInProcessTest, ConnectorDiscoverAnswersTheLoopbackPortsThatListen) {
    lumi::testing::Listener listening;
    const int closed = lumi::testing::UnusedPort();
    HeadlessEngine::Wiring wiring{worker, worker, {}, {}, {}, root() / "tmp", nullptr, 50ms};
    wiring.discoverPorts = {{closed, "mssql"}, {listening.port(), "mysql"}};
    HeadlessEngine discovering(
        HeadlessEngine::Io{[](std::string&) { return false; }, [](std::string_view) {}, nullptr}, wiring);
    const auto outcome = discovering.Executor().RunAsync("d-1", "connector_discover", Json::object(), {});
    EXPECT_EQ(outcome.Status, "ok");
    EXPECT_EQ(outcome.Error, std::nullopt);
    const Json expected{
        {"candidates",
         Json::array({Json{{"product", nullptr},
                           {"host", "127.0.0.1"},
                           {"port", listening.port()},
                           {"engine", "mysql"},
                           {"evidence", "tcp 127.0.0.1:" + std::to_string(listening.port()) + " 응답"}}})}};
    EXPECT_EQ(outcome.Result, expected);
}

}  // namespace
}  // namespace lumi::host
