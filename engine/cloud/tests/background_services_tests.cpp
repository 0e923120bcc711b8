// The background services in process: intake, dispatch and progress over an in-memory link, and the loops
// against the local cloud emulator.
#include "lumi/cloud/background_services.hpp"

#include "lumi/agent/approval_gate.hpp"
#include "lumi/cloud/lease_manager.hpp"
#include "lumi/cloud/testing/in_memory_worker.hpp"
#include "lumi/commands/command_executor.hpp"
#include "lumi/commands/command_progress.hpp"
#include "lumi/log/log.hpp"
#include "lumi/state/app_config.hpp"
#include "lumi/state/session_store.hpp"
#include "lumi/tasks/task_pool.hpp"
#include "lumi/testing/devcloud.hpp"
#include "lumi/testing/engine_sandbox.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace lumi::cloud {
namespace {

using commands::Outcome;
using json::Json;
using lumi::testing::DevCloud;
using lumi::testing::ScopedEnv;
using testing::InMemoryWorker;
using namespace std::chrono_literals;

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

// The link's parts as the host wires them, around a worker and web service of the test's choosing.
struct Link {
    Link(WorkerAccess& worker, RestAccess& rest, BackgroundServices::Timing timing)
        : executor({pool, progress, [this] { ++selfUpdates; }, {}, {}}),
          services({executor, worker, rest, leases, approvals, progress, Identity(), timing, [] {},
                    [this] { ++revocations; }, [this] { executor.RequestSelfUpdateWhenIdle(); }}) {}
    ~Link() {
        services.Stop();
        executor.Shutdown();
        pool.Shutdown();
    }

    static DeviceIdentity Identity() {
        DeviceIdentity identity;
        identity.deviceId = "device-1";
        identity.machineName = "office-pc";
        identity.appVersion = "1.0.0";
        return identity;
    }

    tasks::TaskPool pool{64};
    commands::CommandProgress progress;
    agent::ApprovalGate approvals;
    LeaseManager leases;
    std::atomic<int> selfUpdates{0};
    std::atomic<int> revocations{0};
    commands::CommandExecutor executor;
    BackgroundServices services;
};

// Short periods, so that a silent or stuck link is noticed in a test's time.
BackgroundServices::Timing Fast() {
    BackgroundServices::Timing t;
    t.pollBusy = t.pollIdle = 50ms;
    t.pollMax = 200ms;
    t.credentialEvery = 100ms;
    t.socket.tokenWait = 50ms;
    t.socket.bindWindow = 100ms;
    t.socket.pingEvery = 5s;
    t.socket.leaseRenewEvery = 5s;
    t.socket.receiveLimit = 5s;
    t.socket.sendLimit = 300ms;
    t.socket.backoffUnit = 20ms;
    return t;
}

const CommandOrigin kPolled{AnswerRoute::Poll, "org-1"};

class IntakeTest : public lumi::testing::EngineSandbox {
  protected:
    // How many times `id` was answered by one more delivery; the answer comes on a pool thread, so a
    // delivery that should go unanswered is given a moment to show a wrong answer.
    int Deliver(const std::string& id, bool expectAnswer = true) {
        auto answered = std::make_shared<std::promise<void>>();
        auto answer = answered->get_future();
        link.services.HandleCommand(id, "mystery", Json::object(), {}, kPolled, [answered](const Outcome& o) {
            EXPECT_EQ(o, (Outcome{"unsupported", std::nullopt, "kind 'mystery' 미지원"}));
            answered->set_value();
            return true;
        });
        return answer.wait_for(expectAnswer ? 10s : 200ms) == std::future_status::ready ? 1 : 0;
    }

    InMemoryWorker worker;
    Link link{worker, worker, Fast()};
};

TEST_F(IntakeTest, EachIdIsAnsweredOnceUntilFiveThousandOthersPushItOut) {
    EXPECT_EQ(Deliver("first"), 1);
    EXPECT_EQ(Deliver("first", false), 0);
    for (int i = 0; i < 4999; ++i)
        Deliver("id-" + std::to_string(i));
    EXPECT_EQ(Deliver("first", false), 0);  // 5,000 remembered: still known
    Deliver("one-more");
    EXPECT_EQ(Deliver("first"), 1);  // the oldest was forgotten
    EXPECT_TRUE(WaitUntil([&] { return link.services.CommandsHandled() == 5002; }));
}

TEST_F(IntakeTest, AFailingReplyStillCountsTheCommand) {
    EXPECT_NO_THROW(
        link.services.HandleCommand("r1", "mystery", nullptr, {}, kPolled,
                                    [](const Outcome&) -> bool { throw std::runtime_error("gone"); }));
    EXPECT_TRUE(WaitUntil([&] { return link.services.CommandsHandled() == 1; }));
}

TEST(Jitter, AddsUpToAQuarterAndNeverLessThanASecond) {
    struct Case {
        std::chrono::milliseconds delay, low, high;  // inclusive bounds
    };
    const Case cases[] = {{5000ms, 5000ms, 6249ms}, {0ms, 1000ms, 1249ms}, {60000ms, 60000ms, 74999ms}};
    for (const auto& c : cases) {
        for (int i = 0; i < 500; ++i) {
            const auto j = BackgroundServices::Jitter(c.delay);
            ASSERT_GE(j, c.low) << c.delay.count();
            ASSERT_LE(j, c.high) << c.delay.count();
        }
    }
}

// The services started for real, with every loop period cut to a fiftieth.
class ServicesTest : public lumi::testing::EngineSandbox {
  protected:
    ServicesTest()
        : _trust("SSL_CERT_FILE", cloud.caFile().string()), _fast("LUMIVERN_LOOP_SCALE_PERCENT", "2") {
        const auto config = root() / "engine" / "lumivern.config.json";
        WriteText(config, Json{{"workerBaseUrl", cloud.origin()},
                               {"workerWsUrl", cloud.wsUrl()},
                               {"workerHttpOrigin", cloud.origin()}}
                              .dump());
        state::AppConfig::LoadOverrides(config);
        // A user without organisations: the socket never gets a token, so polling carries the commands.
        cloud.AddUser("jwt-lone", "lone@example.com", "Lone", Json::array());
        state::SessionStore::Save("jwt-lone", "lone@example.com", "Lone", std::nullopt, std::nullopt,
                                  std::nullopt, std::nullopt);
        link.emplace(access, access, BackgroundServices::Timing::FromEnvironment());
    }

    std::size_t CredentialRequests() {
        std::size_t n = 0;
        for (const auto& r : cloud.Requests())
            if (r.value("path", "") == "/api/desktop/claude-token") ++n;
        return n;
    }

    DevCloud cloud;

  private:
    ScopedEnv _trust, _fast;

  protected:
    CloudAccess access;
    std::optional<Link> link;
};

TEST_F(ServicesTest, TheCredentialLoopFollowsTheCloudsAnswer) {
    struct Case {
        const char* name;
        Json answer;  // admin body for the credential answer
        CredentialState status;
        bool ready;
        const char* provider;
    };
    const Case cases[] = {
        {"no status member: nothing changes",
         {{"response", Json::object()}},
         CredentialState::Waiting,
         false,
         "anthropic"},
        {"active",
         {{"response", {{"status", "active"}, {"token", "tok"}, {"provider", "  OpenRouter "}}}},
         CredentialState::Received,
         true,
         "openrouter"},
        {"refused: nothing changes",
         {{"status", 500}, {"response", {{"status", "pending"}}}},
         CredentialState::Received,
         true,
         "openrouter"},
        {"active without a token",
         {{"response", {{"status", "active"}}}},
         CredentialState::NotIssued,
         false,
         "anthropic"},
        {"active with a blank provider",
         {{"response", {{"status", "active"}, {"token", "t"}, {"provider", " "}}}},
         CredentialState::Received,
         true,
         "anthropic"},
        {"pending",
         {{"response", {{"status", "pending"}, {"token", "t"}}}},
         CredentialState::NotIssued,
         false,
         "anthropic"},
        {"unreachable", {{"body", "not json"}}, CredentialState::Unreachable, false, "anthropic"},
    };
    for (const auto& c : cases) {
        cloud.Admin("POST", "/_admin/desktop/claude-token", c.answer);
        if (!link->services.IsRunning()) link->services.Start();
        // Two more fetches: the second surely saw the new answer.
        const std::size_t seen = CredentialRequests();
        ASSERT_TRUE(WaitUntil([&] { return CredentialRequests() >= seen + 2; })) << c.name;
        EXPECT_EQ(link->services.ClaudeTokenStatus(), c.status) << c.name;
        EXPECT_EQ(link->services.ClaudeTokenReady(), c.ready) << c.name;
        EXPECT_EQ(link->services.ClaudeProvider(), c.provider) << c.name;
    }
}

TEST_F(ServicesTest, PolledCommandsAreAnsweredThroughTheWebService) {
    link->services.Start();
    cloud.Admin("POST", "/_admin/desktop/poll",
                {{"commands", Json::parse(R"([{"id":"p1","kind":"mystery","payload":{"a":1}},
                                              {"kind":"no id"}, {"id":"no kind"}, {"id":7,"kind":"x"}])")}});
    Json results;
    ASSERT_TRUE(WaitUntil([&] {
        results = cloud.Admin("GET", "/_admin/desktop/results");
        return results.is_array() && !results.empty();
    }));
    std::this_thread::sleep_for(300ms);  // room for a wrong second answer to show up
    results = cloud.Admin("GET", "/_admin/desktop/results");
    ASSERT_EQ(results.size(), 1u) << results.dump();
    EXPECT_EQ(results[0].value("id", ""), "p1");
    EXPECT_EQ(results[0].value("status", ""), "unsupported");
    EXPECT_EQ(results[0].value("error", ""), "kind 'mystery' 미지원");
    EXPECT_EQ(link->services.Relay(), RelayState::Disconnected);  // a socket exists but has no link

    link->services.Stop();
    EXPECT_EQ(link->services.Relay(), RelayState::NoSocket);
}

TEST(StatusTexts, AreMadeAtTheEdge) {
    EXPECT_EQ(RelayStateText(RelayState::NoSocket), "접속중");
    EXPECT_EQ(RelayStateText(RelayState::Connected), "연결됨");
    EXPECT_EQ(RelayStateText(RelayState::Disconnected), "끊김");
    EXPECT_EQ(CredentialStateText(CredentialState::Waiting), "대기 중");
    EXPECT_EQ(CredentialStateText(CredentialState::Received), "수령됨");
    EXPECT_EQ(CredentialStateText(CredentialState::NotIssued), "발급 대기");
    EXPECT_EQ(CredentialStateText(CredentialState::Unreachable), "연결 오류");
    EXPECT_EQ(LinkStateText(LinkState::Reconnecting, std::nullopt), "연결 끊김(재시도)");
    EXPECT_EQ(LinkStateText(LinkState::Rejected, std::nullopt), "다른 PC 사용 중");
    EXPECT_EQ(LinkStateText(LinkState::Rejected, "그 PC 를 끄세요"), "그 PC 를 끄세요");
}

// ---- The link in process: the worker and the web service in memory ----

class InProcessLinkTest : public lumi::testing::EngineSandbox {
  protected:
    InProcessLinkTest() {
        worker.SetSelectedOrg("org-1");
        worker.SetWorkspaces(
            {{"org-1", "Acme", "owner", std::nullopt}, {"org-2", "Beta", "owner", std::nullopt}});
    }

    static bool IsResultOf(const Json& frame, const std::string& id) {
        return frame.value("type", "") == "result" && frame.value("id", "") == id;
    }

    // An agent runner that reports progress and then holds the lock until released.
    void AgentThatWaits() {
        link.executor.SetAgentRunner(
            [this](const std::string& id, const std::string&, const Json&, std::stop_token stop) {
                ++runs;
                link.progress.Send(id, "claude-sonnet-4-6 로 분석 중");
                std::unique_lock guard(gate);
                released.wait(guard, stop, [this] { return release; });
                return Outcome{"done", Json{{"answer", id}}, std::nullopt};
            });
    }
    // The link up on org-1, and the agent command `id` started and holding the lock.
    void StartWithAnAgentRunning(const std::string& id) {
        AgentThatWaits();
        link.services.Start();
        ASSERT_TRUE(worker.WaitForLink("org-1"));
        ASSERT_TRUE(worker.Push(R"({"type":"command","id":")" + id + R"(","kind":"chat","payload":{}})"));
        ASSERT_TRUE(worker.WaitForFrame(
            "org-1", [](const Json& f) { return f.value("type", "") == "command_progress"; }));
    }
    void Release() {
        {
            std::lock_guard g(gate);
            release = true;
        }
        released.notify_all();
    }
    // How many result frames for `id` went to `orgId`, once a wrong extra one has had time to show.
    int ResultsOn(const std::string& orgId, const std::string& id) {
        std::this_thread::sleep_for(200ms);
        int n = 0;
        for (const auto& f : worker.SentTo(orgId))
            n += IsResultOf(f, id) ? 1 : 0;
        return n;
    }
    int Posted(const std::string& id) {
        std::this_thread::sleep_for(200ms);
        int n = 0;
        for (const auto& r : worker.Posted("/api/desktop/result"))
            n += r.value("id", "") == id ? 1 : 0;
        return n;
    }

    InMemoryWorker worker;
    Link link{worker, worker, Fast()};
    std::mutex gate;
    std::condition_variable_any released;
    bool release = false;
    std::atomic<int> runs{0};
};

TEST_F(InProcessLinkTest, ACommandIsDispatchedRunAndAnsweredWithItsProgress) {
    AgentThatWaits();
    link.services.Start();
    ASSERT_TRUE(worker.WaitForLink("org-1"));
    EXPECT_TRUE(
        worker.WaitForFrame("org-1", [](const Json& f) { return f.value("type", "") == "register"; }));
    EXPECT_TRUE(WaitUntil([&] { return link.services.Relay() == RelayState::Connected; }));

    ASSERT_TRUE(worker.Push(R"({"type":"command","id":"c1","kind":"chat","payload":{"text":"매출?"}})"));
    ASSERT_TRUE(worker.Push(R"({"type":"command","id":"c2","kind":"mystery"})"));
    const auto progress = worker.WaitForFrame("org-1", [](const Json& f) {
        return f.value("type", "") == "command_progress" && f.value("id", "") == "c1";
    });
    ASSERT_TRUE(progress);
    EXPECT_EQ((*progress)["text"], "Tirval 표준 엔진 로 분석 중");  // through the display filter
    // The second command waits for the lock and is kept alive meanwhile; it is answered after the first.
    EXPECT_TRUE(worker.WaitForFrame("org-1", [](const Json& f) {
        return f.value("type", "") == "command_progress" && f.value("id", "") == "c2";
    }));
    Release();
    const auto first = worker.WaitForFrame("org-1", [](const Json& f) { return IsResultOf(f, "c1"); });
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (Json{{"type", "result"},
                            {"id", "c1"},
                            {"deviceId", "device-1"},
                            {"status", "done"},
                            {"result", {{"answer", "c1"}}},
                            {"error", nullptr}}));
    const auto second = worker.WaitForFrame("org-1", [](const Json& f) { return IsResultOf(f, "c2"); });
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["status"], "unsupported");

    // The same id again is dropped without a second answer.
    ASSERT_TRUE(worker.Push(R"({"type":"command","id":"c2","kind":"mystery"})"));
    std::this_thread::sleep_for(200ms);
    int answers = 0;
    for (const auto& f : worker.SentTo("org-1"))
        answers += IsResultOf(f, "c2") ? 1 : 0;
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(link.services.CommandsHandled(), 2);
}

// A command that came over one organisation's link is answered on that link or not at all.
TEST_F(InProcessLinkTest, AResultNeverGoesToAnotherOrganisationsLink) {
    ASSERT_NO_FATAL_FAILURE(StartWithAnAgentRunning("c1"));

    // The user switches organisation while the command runs.
    link.services.Stop();
    worker.SetSelectedOrg("org-2");
    link.services.Start();
    ASSERT_TRUE(worker.WaitForLink("org-2"));
    ASSERT_TRUE(
        worker.WaitForFrame("org-2", [](const Json& f) { return f.value("type", "") == "register"; }));
    Release();
    EXPECT_TRUE(WaitUntil([&] { return link.services.CommandsHandled() == 1; }));
    // Nor when org-2's worker delivers the same id.
    ASSERT_TRUE(worker.Push(R"({"type":"command","id":"c1","kind":"chat","payload":{}})"));
    std::this_thread::sleep_for(200ms);
    for (const auto& f : worker.SentTo("org-2")) {
        EXPECT_FALSE(IsResultOf(f, "c1")) << f.dump();
        EXPECT_NE(f.value("id", ""), "c1") << f.dump();  // nor its progress
    }

    // Back on org-1, the answer kept meanwhile goes out there, once; the run was not repeated.
    link.services.Stop();
    worker.SetSelectedOrg("org-1");
    link.services.Start();
    EXPECT_TRUE(worker.WaitForFrame("org-1", [](const Json& f) { return IsResultOf(f, "c1"); }));
    EXPECT_EQ(ResultsOn("org-1", "c1"), 1);
    EXPECT_EQ(ResultsOn("org-2", "c1"), 0);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(link.services.KeptAnswers().unsent, 0u);
}

// Answers that finish while the worker cannot be reached wait for it, and go out once it is back: oldest
// first, each once, on the link of their organisation.
TEST_F(InProcessLinkTest, AnswersFinishedWhileTheWorkerIsAwayAreSentOnceWhenItReturns) {
    ASSERT_NO_FATAL_FAILURE(StartWithAnAgentRunning("c1"));
    ASSERT_TRUE(worker.Push(R"({"type":"command","id":"c2","kind":"mystery"})"));
    ASSERT_TRUE(worker.WaitForFrame("org-1", [](const Json& f) {
        return f.value("type", "") == "command_progress" && f.value("id", "") == "c2";
    }));
    worker.SetReachable(false);
    worker.DropLink();
    ASSERT_TRUE(WaitUntil([&] { return link.services.Relay() != RelayState::Connected; }));
    Release();
    ASSERT_TRUE(WaitUntil([&] { return link.services.CommandsHandled() == 2; }));
    EXPECT_EQ(link.services.KeptAnswers().unsent, 2u);
    EXPECT_EQ(ResultsOn("org-1", "c1") + ResultsOn("org-1", "c2"), 0);

    worker.SetReachable(true);
    EXPECT_TRUE(worker.WaitForFrame("org-1", [](const Json& f) { return IsResultOf(f, "c2"); }));
    EXPECT_EQ(ResultsOn("org-1", "c1"), 1);
    EXPECT_EQ(ResultsOn("org-1", "c2"), 1);
    std::vector<std::string> order;
    for (const auto& f : worker.SentTo("org-1"))
        if (f.value("type", "") == "result") order.push_back(f.value("id", ""));
    EXPECT_EQ(order, (std::vector<std::string>{"c1", "c2"}));
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(link.services.KeptAnswers().unsent, 0u);
}

// The cloud asks again for a command whose answer was lost, by whichever way it reaches the PC: the kept
// answer goes back that way, and the command does not run again.
TEST_F(InProcessLinkTest, ARedeliveryAfterALostAnswerIsAnsweredFromTheKeptOutcome) {
    // Lost on the socket, asked again by polling while the socket stays down.
    ASSERT_NO_FATAL_FAILURE(StartWithAnAgentRunning("c1"));
    worker.RefuseToken("org-1");
    worker.DropLink();
    Release();
    ASSERT_TRUE(WaitUntil([&] { return link.services.CommandsHandled() == 1; }));
    worker.SetRestAnswer("/api/desktop/poll", Json::parse(R"({"commands":[{"id":"c1","kind":"chat"}]})"));
    ASSERT_TRUE(WaitUntil([&] { return !worker.Posted("/api/desktop/result").empty(); }));
    EXPECT_EQ(worker.Posted("/api/desktop/result").at(0),
              (Json{{"id", "c1"}, {"status", "done"}, {"result", {{"answer", "c1"}}}, {"error", nullptr}}));
    EXPECT_EQ(Posted("c1"), 1);

    // Lost on the way to the web service, posted again once it answers; asked again after that, dropped.
    {
        std::lock_guard g(gate);
        release = false;
    }
    worker.SetRestAnswer("/api/desktop/poll", Json::parse(R"({"commands":[{"id":"p2","kind":"chat"}]})"));
    ASSERT_TRUE(WaitUntil([&] { return runs.load() == 2; }));
    worker.SetReachable(false);
    Release();
    ASSERT_TRUE(WaitUntil([&] { return link.services.CommandsHandled() == 2; }));
    EXPECT_EQ(link.services.KeptAnswers().unsent, 1u);
    worker.SetReachable(true);
    ASSERT_TRUE(WaitUntil([&] { return Posted("p2") == 1; }));
    worker.SetRestAnswer("/api/desktop/poll", Json::parse(R"({"commands":[{"id":"p2","kind":"chat"}]})"));
    ASSERT_TRUE(WaitUntil([&] { return worker.Posted("/api/desktop/result").size() >= 2; }));
    std::this_thread::sleep_for(300ms);  // the relay polled p2 again meanwhile
    EXPECT_EQ(Posted("p2"), 1);
    EXPECT_EQ(runs.load(), 2);
    EXPECT_EQ(link.services.CommandsHandled(), 2);
}

// A polled command whose id already came over the socket is dropped, and the relay goes on polling.
TEST_F(InProcessLinkTest, APolledCommandAlreadyAnsweredDoesNotHoldUpTheRelay) {
    link.services.Start();
    ASSERT_TRUE(worker.WaitForLink("org-1"));
    ASSERT_TRUE(worker.Push(R"({"type":"command","id":"c1","kind":"mystery"})"));
    ASSERT_TRUE(worker.WaitForFrame("org-1", [](const Json& f) { return IsResultOf(f, "c1"); }));
    worker.DropLink();
    worker.RefuseToken("org-1");  // the socket stays down, so the relay polls
    worker.SetRestAnswer(
        "/api/desktop/poll",
        Json::parse(R"({"commands":[{"id":"c1","kind":"mystery"},{"id":"p2","kind":"mystery"}]})"));
    ASSERT_TRUE(WaitUntil([&] { return !worker.Posted("/api/desktop/result").empty(); }));
    EXPECT_EQ(worker.Posted("/api/desktop/result").at(0)["id"], "p2");
    auto stopped = std::async(std::launch::async, [&] { link.services.Stop(); });
    EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
}

// A peer that accepts the link but never answers the registration (a broken proxy, a stalled load
// balancer): the link never counts as connected, polling carries the commands meanwhile, each answered
// once, and the unanswered registration drops the link after the send limit, to be tried again.
TEST_F(InProcessLinkTest, ALinkCountsAsConnectedOnlyOnceTheRegistrationIsAnswered) {
    worker.SetAnswersRegistration(false);
    std::atomic<bool> sawConnected{false};
    std::jthread watch([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            if (link.services.Relay() == RelayState::Connected) sawConnected = true;
            std::this_thread::sleep_for(5ms);
        }
    });
    worker.SetRestAnswer("/api/desktop/poll", Json::parse(R"({"commands":[{"id":"p1","kind":"mystery"}]})"));
    link.services.Start();
    ASSERT_TRUE(worker.WaitForLink("org-1"));
    EXPECT_TRUE(WaitUntil([&] { return !worker.Posted("/api/desktop/result").empty(); }));
    EXPECT_TRUE(WaitUntil([&] { return worker.Connects() >= 3; })) << "an unanswered registration reconnects";
    worker.SetRestAnswer("/api/desktop/poll", Json::parse(R"({"commands":[]})"));
    ASSERT_EQ(worker.Posted("/api/desktop/result").size(), 1u);
    EXPECT_EQ(worker.Posted("/api/desktop/result").at(0)["id"], "p1");
    EXPECT_EQ(link.services.CommandsHandled(), 1);
    EXPECT_FALSE(sawConnected);

    // Answered, it counts as connected.
    worker.SetAnswersRegistration(true);
    EXPECT_TRUE(WaitUntil([&] { return link.services.Relay() == RelayState::Connected; }));
}

// A worker that stops reading: a send gives up after its limit, the link counts as down, polling carries the
// next command, and a stop does not wait on the stuck writer.
TEST_F(InProcessLinkTest, APeerThatStopsReadingCountsAsDownAndPollingTakesOver) {
    link.services.Start();
    ASSERT_TRUE(worker.WaitForLink("org-1"));
    ASSERT_TRUE(
        worker.WaitForFrame("org-1", [](const Json& f) { return f.value("type", "") == "register"; }));
    worker.SetStuck(true);
    ASSERT_TRUE(worker.Push(R"({"type":"command","id":"c1","kind":"mystery"})"));
    EXPECT_TRUE(WaitUntil([&] { return link.services.CommandsHandled() == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return link.services.Relay() != RelayState::Connected; }));

    // While the worker cannot be reached again, polling carries the commands.
    worker.RefuseToken("org-1");
    worker.DropLink();
    worker.SetRestAnswer("/api/desktop/poll", Json::parse(R"({"commands":[{"id":"p1","kind":"mystery"}]})"));
    EXPECT_TRUE(WaitUntil([&] { return !worker.Posted("/api/desktop/result").empty(); }));
    EXPECT_EQ(worker.Posted("/api/desktop/result").at(0)["id"], "p1");

    // A link that is stuck again does not hold up a stop.
    worker.SetStuck(true);
    auto stopped = std::async(std::launch::async, [&] { link.services.Stop(); });
    EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
}

TEST_F(InProcessLinkTest, ARevocationIsRaisedForTheOwnerAndALauncherUpdateWaitsForTheRun) {
    ASSERT_NO_FATAL_FAILURE(StartWithAnAgentRunning("c1"));
    ASSERT_TRUE(worker.Push(R"({"type":"launcher_update"})"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(link.selfUpdates.load(), 0);
    Release();
    EXPECT_TRUE(WaitUntil([&] { return link.selfUpdates.load() == 1; }));

    ASSERT_TRUE(worker.Push(R"({"type":"lease_revoked","reason":"admin_revoke"})"));
    EXPECT_TRUE(WaitUntil([&] { return link.revocations.load() == 1; }));
    EXPECT_TRUE(link.services.IsRunning());  // the owner, not the link, decides what happens next
}

}  // namespace
}  // namespace lumi::cloud
