// The background services' intake, jitter and loops, in process against the local cloud emulator.
#include "lumi/cloud/background_services.hpp"

#include "lumi/state/app_config.hpp"
#include "lumi/state/session_store.hpp"
#include "lumi/testing/devcloud.hpp"
#include "lumi/testing/engine_sandbox.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace lumi::cloud {
namespace {

using commands::Outcome;
using json::Json;
using lumi::testing::DevCloud;
using lumi::testing::ScopedEnv;
using namespace std::chrono_literals;

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

class IntakeTest : public lumi::testing::EngineSandbox {
  protected:
    IntakeTest() { BackgroundServices::ResetForTesting(); }
    ~IntakeTest() override { BackgroundServices::ResetForTesting(); }

    // How many times `id` was answered by one more delivery.
    int Deliver(const std::string& id) {
        int answers = 0;
        BackgroundServices::HandleCommand(id, "mystery", Json::object(), {}, [&](const Outcome& o) {
            EXPECT_EQ(o, (Outcome{"unsupported", std::nullopt, "kind 'mystery' 미지원"}));
            ++answers;
        });
        return answers;
    }
};

TEST_F(IntakeTest, EachIdIsAnsweredOnceUntilFiveThousandOthersPushItOut) {
    const int before = BackgroundServices::CommandsHandled();
    EXPECT_EQ(Deliver("first"), 1);
    EXPECT_EQ(Deliver("first"), 0);
    for (int i = 0; i < 4999; ++i)
        Deliver("id-" + std::to_string(i));
    EXPECT_EQ(Deliver("first"), 0);  // 5,000 remembered: still known
    Deliver("one-more");
    EXPECT_EQ(Deliver("first"), 1);  // the oldest was forgotten
    EXPECT_EQ(BackgroundServices::CommandsHandled() - before, 5002);
}

TEST_F(IntakeTest, AFailingReplyStillCountsTheCommand) {
    const int before = BackgroundServices::CommandsHandled();
    EXPECT_NO_THROW(BackgroundServices::HandleCommand(
        "r1", "mystery", nullptr, {}, [](const Outcome&) { throw std::runtime_error("gone"); }));
    EXPECT_EQ(BackgroundServices::CommandsHandled() - before, 1);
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
        BackgroundServices::ResetForTesting();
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
    }
    ~ServicesTest() override { BackgroundServices::ResetForTesting(); }

    std::size_t CredentialRequests() {
        std::size_t n = 0;
        for (const auto& r : cloud.Requests())
            if (r.value("path", "") == "/api/desktop/claude-token") ++n;
        return n;
    }

    DevCloud cloud;

  private:
    ScopedEnv _trust, _fast;
};

TEST_F(ServicesTest, TheCredentialLoopFollowsTheCloudsAnswer) {
    struct Case {
        const char* name;
        Json answer;  // admin body for the credential answer
        const char* status;
        bool ready;
        const char* provider;
    };
    const Case cases[] = {
        {"no status member: nothing changes", {{"response", Json::object()}}, "대기 중", false, "anthropic"},
        {"active",
         {{"response", {{"status", "active"}, {"token", "tok"}, {"provider", "  OpenRouter "}}}},
         "수령됨",
         true,
         "openrouter"},
        {"refused: nothing changes",
         {{"status", 500}, {"response", {{"status", "pending"}}}},
         "수령됨",
         true,
         "openrouter"},
        {"active without a token", {{"response", {{"status", "active"}}}}, "발급 대기", false, "anthropic"},
        {"active with a blank provider",
         {{"response", {{"status", "active"}, {"token", "t"}, {"provider", " "}}}},
         "수령됨",
         true,
         "anthropic"},
        {"pending", {{"response", {{"status", "pending"}, {"token", "t"}}}}, "발급 대기", false, "anthropic"},
        {"unreachable", {{"body", "not json"}}, "연결 오류", false, "anthropic"},
    };
    for (const auto& c : cases) {
        cloud.Admin("POST", "/_admin/desktop/claude-token", c.answer);
        if (!BackgroundServices::IsRunning()) BackgroundServices::Start();
        // Two more fetches: the second surely saw the new answer.
        const std::size_t seen = CredentialRequests();
        ASSERT_TRUE(WaitUntil([&] { return CredentialRequests() >= seen + 2; })) << c.name;
        EXPECT_EQ(BackgroundServices::ClaudeTokenStatus(), c.status) << c.name;
        EXPECT_EQ(BackgroundServices::ClaudeTokenReady(), c.ready) << c.name;
        EXPECT_EQ(BackgroundServices::ClaudeProvider(), c.provider) << c.name;
    }
}

TEST_F(ServicesTest, PolledCommandsAreAnsweredThroughTheWebService) {
    BackgroundServices::Start();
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
    EXPECT_EQ(BackgroundServices::RelayStatus(), "끊김");  // a socket exists but has no link

    BackgroundServices::Stop();
    EXPECT_EQ(BackgroundServices::RelayStatus(), "접속중");
}

}  // namespace
}  // namespace lumi::cloud
