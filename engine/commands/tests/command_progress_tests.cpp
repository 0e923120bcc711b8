#include "lumi/commands/command_progress.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace lumi::commands {
namespace {

class CommandProgressTest : public ::testing::Test {
  protected:
    CommandProgressTest() {
        CommandProgress::Senders senders;
        senders.text = [this](const std::string& id, const std::string& t) {
            sent.push_back("text " + id + " " + t);
        };
        senders.keepAlive = [this](const std::string& id) { sent.push_back("alive " + id); };
        senders.tokens = [this](const std::string& id, std::int64_t n) {
            sent.push_back("tokens " + id + " " + std::to_string(n));
        };
        senders.stream = [this](const std::string& id, const std::string& d) {
            sent.push_back("stream " + id + " " + d);
        };
        progress.Install(senders);
    }

    void SendAll(const std::string& id) {
        progress.Send(id, "claude-sonnet-4-6 로 분석 중");
        progress.Send(id, "🔥🔥");
        progress.Send(id, "   ");
        progress.SendTokens(id, 12);
        progress.SendTokens(id, 0);
        progress.SendStream(id, "mcp__db_query 실행");
        progress.SendStream(id, "");
        progress.SendKeepAlive(id);
        progress.SendKeepAlive(" ");
    }

    CommandProgress progress;
    std::vector<std::string> sent;
};

TEST_F(CommandProgressTest, TextsPassTheDisplayFilterAndEmptyOnesAreNotSent) {
    SendAll("c1");
    EXPECT_EQ(sent, (std::vector<std::string>{"text c1 Tirval 표준 엔진 로 분석 중", "tokens c1 12",
                                              "stream c1 connector_db_query 실행", "alive c1"}));
}

TEST_F(CommandProgressTest, ASilentFlowSendsOnlyKeepAlives) {
    {
        CommandProgress::SilentScope quiet(true);
        SendAll("bg");
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"alive bg"}));
    EXPECT_FALSE(CommandProgress::Silent());
}

TEST_F(CommandProgressTest, NothingHappensWithoutSendersOrWhenASenderFails) {
    progress.Install({});
    SendAll("c1");
    CommandProgress::Senders failing;
    failing.text = [](const std::string&, const std::string&) { throw std::runtime_error("link gone"); };
    progress.Install(failing);
    EXPECT_NO_THROW(progress.Send("c1", "working"));
    EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace lumi::commands
