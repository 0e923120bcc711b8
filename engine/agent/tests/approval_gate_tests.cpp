#include "lumi/agent/approval_gate.hpp"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

namespace lumi::agent {
namespace {

using namespace std::chrono_literals;

struct Request {
    std::string id, kind, summary;
};

class ApprovalGateTest : public ::testing::Test {
  protected:
    ApprovalGateTest() { ApprovalGate::ResetForTesting(); }
    ~ApprovalGateTest() override { ApprovalGate::ResetForTesting(); }

    // A sender that answers every request with `answer` (nullopt: never answers).
    void Answering(std::optional<bool> answer) {
        ApprovalGate::SetSender(
            [this, answer](const std::string& id, const std::string& kind, const std::string& summary) {
                {
                    std::lock_guard guard(lock);
                    requests.push_back({id, kind, summary});
                }
                if (answer) std::thread([id, a = *answer] { ApprovalGate::Resolve(id, a); }).detach();
            });
    }
    std::size_t Asked() {
        std::lock_guard guard(lock);
        return requests.size();
    }

    std::mutex lock;
    std::vector<Request> requests;
    std::stop_token none;
};

TEST_F(ApprovalGateTest, WithoutALinkTheAnswerIsNo) {
    EXPECT_FALSE(ApprovalGate::RequestAsync("chat", "정리해줘", "/srv/a", none));
}

TEST_F(ApprovalGateTest, AYesIsRememberedPerFolderForTheWindow) {
    ApprovalGate::SetTimingForTesting({10s, 300ms});
    Answering(true);
    EXPECT_TRUE(ApprovalGate::RequestAsync("chat", "정리해줘", "/srv/a", none));
    ASSERT_EQ(Asked(), 1u);
    EXPECT_TRUE(std::regex_match(requests[0].id, std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(requests[0].kind, "chat");
    EXPECT_EQ(requests[0].summary, "정리해줘");

    EXPECT_TRUE(ApprovalGate::RequestAsync("chat", "again", "/srv/a", none));
    EXPECT_EQ(Asked(), 1u);  // remembered
    EXPECT_TRUE(ApprovalGate::RequestAsync("chat", "other", "/srv/b", none));
    EXPECT_EQ(Asked(), 2u);  // another folder asks again

    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(ApprovalGate::RequestAsync("chat", "later", "/srv/a", none));
    EXPECT_EQ(Asked(), 3u);  // the window has passed
}

TEST_F(ApprovalGateTest, ANoSilenceOrStopIsNoAndIsNotRemembered) {
    ApprovalGate::SetTimingForTesting({200ms, 30min});
    Answering(false);
    EXPECT_FALSE(ApprovalGate::RequestAsync("chat", "s", "", none));
    Answering(std::nullopt);
    EXPECT_FALSE(ApprovalGate::RequestAsync("chat", "s", "", none));  // nobody answers within the wait

    ApprovalGate::SetTimingForTesting({60s, 30min});
    std::stop_source stop;
    auto asked = std::async(std::launch::async,
                            [&] { return ApprovalGate::RequestAsync("chat", "s", "", stop.get_token()); });
    while (Asked() < 3)
        std::this_thread::sleep_for(5ms);
    stop.request_stop();
    EXPECT_FALSE(asked.get());

    // A late answer for a finished request changes nothing.
    ApprovalGate::Resolve(requests[0].id, true);
    Answering(std::nullopt);
    ApprovalGate::SetTimingForTesting({100ms, 30min});
    EXPECT_FALSE(ApprovalGate::RequestAsync("chat", "s", "", none));
}

TEST_F(ApprovalGateTest, BlankScopesShareTheDefaultKeyAndUnknownIdsAreIgnored) {
    Answering(true);
    EXPECT_TRUE(ApprovalGate::RequestAsync("chat", "s", "  ", none));
    EXPECT_TRUE(ApprovalGate::RequestAsync("chat", "s", "", none));
    EXPECT_EQ(Asked(), 1u);
    ApprovalGate::Resolve("not-pending", true);
}

}  // namespace
}  // namespace lumi::agent
