/*
 * Checks a gate that blocks a caller until somebody answers yes or no, with a fake sender in place
 * of the link. RequestAsync hands the sender an id, a kind and a summary, then waits; Resolve with
 * that id, called from another thread, ends the wait. The fixture owns gates, recorded requests
 * and answering threads, with `lock` guarding the last two. The tests then count the requests to
 * tell a remembered yes from a newly asked one.
 */
#include "lumi/agent/approval_gate.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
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
    ~ApprovalGateTest() override {
        std::lock_guard guard(lock);
        answers.clear();  // joined before the gates they answer go
    }

    // A fresh gate with these waits; earlier ones stay alive for the answers still on their way.
    ApprovalGate& Gate(ApprovalGate::Timing timing = {}) {
        // Each gate sits behind its own pointer, so growing the vector does not move it and
        // references held by senders and threads stay valid.
        gates.push_back(std::make_unique<ApprovalGate>(timing));
        return *gates.back();
    }

    // A sender that answers every request with `answer` (nullopt: never answers).
    void Answering(ApprovalGate& gate, std::optional<bool> answer) {
        // The sender runs on the thread that asks, so it records under the lock and returns at
        // once; the answer comes from a thread of its own.
        gate.SetSender([this, &gate, answer](const std::string& id, const std::string& kind,
                                             const std::string& summary) {
            std::lock_guard guard(lock);
            requests.push_back({id, kind, summary});
            if (answer) answers.emplace_back([&gate, id, a = *answer] { gate.Resolve(id, a); });
        });
    }
    std::size_t Asked() {
        std::lock_guard guard(lock);
        return requests.size();
    }

    std::vector<std::unique_ptr<ApprovalGate>> gates;
    std::mutex lock;
    std::vector<Request> requests;
    std::vector<std::jthread> answers;
    // A default stop_token has no source, so it can never ask for a stop.
    std::stop_token none;
};

TEST_F(ApprovalGateTest, WithoutALinkTheAnswerIsNo) {
    EXPECT_FALSE(Gate().RequestAsync("chat", "정리해줘", "/srv/a", none));
}

TEST_F(ApprovalGateTest, AYesIsRememberedPerFolderForTheWindow) {
    // The first time is how long to wait for an answer, the second how long a yes is remembered.
    auto& gate = Gate({10s, 300ms});
    Answering(gate, true);
    EXPECT_TRUE(gate.RequestAsync("chat", "정리해줘", "/srv/a", none));
    ASSERT_EQ(Asked(), 1u);
    EXPECT_TRUE(std::regex_match(requests[0].id, std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(requests[0].kind, "chat");
    EXPECT_EQ(requests[0].summary, "정리해줘");

    // The summary differs and still nobody is asked: the folder decides, not the text.
    EXPECT_TRUE(gate.RequestAsync("chat", "again", "/srv/a", none));
    EXPECT_EQ(Asked(), 1u);  // remembered
    EXPECT_TRUE(gate.RequestAsync("chat", "other", "/srv/b", none));
    EXPECT_EQ(Asked(), 2u);  // another folder asks again

    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(gate.RequestAsync("chat", "later", "/srv/a", none));
    EXPECT_EQ(Asked(), 3u);  // the window has passed
}

TEST_F(ApprovalGateTest, ANoSilenceOrStopIsNoAndIsNotRemembered) {
    auto& gate = Gate({200ms, 30min});
    Answering(gate, false);
    EXPECT_FALSE(gate.RequestAsync("chat", "s", "", none));
    Answering(gate, std::nullopt);
    EXPECT_FALSE(gate.RequestAsync("chat", "s", "", none));  // nobody answers within the wait

    // With a 60 second wait, the stop is what ends this request in time.
    auto& patient = Gate({60s, 30min});
    Answering(patient, std::nullopt);
    std::stop_source stop;
    auto asked = std::async(std::launch::async,
                            [&] { return patient.RequestAsync("chat", "s", "", stop.get_token()); });
    // The stop must arrive while the request is pending. Reaching three also proves that the
    // earlier no was not remembered, as the second request had to be sent.
    while (Asked() < 3)
        std::this_thread::sleep_for(5ms);
    stop.request_stop();
    EXPECT_FALSE(asked.get());

    // A late answer for a finished request changes nothing.
    gate.Resolve(requests[0].id, true);
    // Had the late yes been stored, this would return true at once; instead it asks again and runs
    // out after 200 ms.
    EXPECT_FALSE(gate.RequestAsync("chat", "s", "", none));
}

TEST_F(ApprovalGateTest, BlankScopesShareTheDefaultKeyAndUnknownIdsAreIgnored) {
    auto& gate = Gate();
    Answering(gate, true);
    EXPECT_TRUE(gate.RequestAsync("chat", "s", "  ", none));
    EXPECT_TRUE(gate.RequestAsync("chat", "s", "", none));
    // The yes given for the two blanks also covers the empty scope, so one question serves both.
    EXPECT_EQ(Asked(), 1u);
    gate.Resolve("not-pending", true);
}

}  // namespace
}  // namespace lumi::agent
