// The duplicate filter with its kept answers, on its own: what a delivery is told, which answers go out by
// which way, and the bounds that keep it small.
#include "lumi/cloud/command_ledger.hpp"

#include <gtest/gtest.h>

namespace lumi::cloud {
namespace {

using commands::Outcome;
using Admission = CommandLedger::Admission;

const CommandOrigin kSocketA{AnswerRoute::Socket, "org-a"};
const CommandOrigin kPollA{AnswerRoute::Poll, "org-a"};
const CommandOrigin kSocketB{AnswerRoute::Socket, "org-b"};

Outcome Done(const std::string& text) {
    return {"done", json::Json{{"answer", text}}, std::nullopt};
}

std::vector<std::string> Ids(const std::vector<CommandLedger::Answer>& answers) {
    std::vector<std::string> ids;
    for (const auto& a : answers)
        ids.push_back(a.id);
    return ids;
}

TEST(CommandLedger, ARedeliveryIsToldWhatBecameOfTheFirst) {
    enum class Then { StillRunning, Sent, NotSent, SendingNow };
    struct Case {
        const char* name;
        Then then;
        CommandOrigin again;
        Admission expected;
    };
    const Case cases[] = {
        {"still running", Then::StillRunning, kSocketA, Admission::Known},
        {"answered", Then::Sent, kPollA, Admission::Known},
        {"answer being sent", Then::SendingNow, kSocketA, Admission::Known},
        {"answer lost, asked again the same way", Then::NotSent, kSocketA, Admission::Unsent},
        {"answer lost, asked again by polling", Then::NotSent, kPollA, Admission::Unsent},
        {"another organisation's link", Then::NotSent, kSocketB, Admission::Foreign},
        {"another organisation, still running", Then::StillRunning, kSocketB, Admission::Foreign},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommandLedger ledger;
        ASSERT_EQ(ledger.Admit("c1", kSocketA), Admission::New);
        if (c.then != Then::StillRunning) ledger.Finish("c1", Done("x"));
        if (c.then == Then::Sent) ledger.Sent("c1");
        if (c.then == Then::NotSent) ledger.NotSent("c1");
        EXPECT_EQ(ledger.Admit("c1", c.again), c.expected);
        // An answer goes out only by the way and organisation it was last asked for.
        const auto byAgain = ledger.TakeUnsent(c.again);
        EXPECT_EQ(byAgain.size(), c.expected == Admission::Unsent ? 1u : 0u);
        if (c.expected == Admission::Unsent) {
            EXPECT_EQ(byAgain[0].outcome, Done("x"));
            if (c.again != kSocketA) {
                EXPECT_TRUE(ledger.TakeUnsent(kSocketA).empty());
            }
        }
    }
}

TEST(CommandLedger, UnsentAnswersGoOutOldestFirstAndEachOnce) {
    CommandLedger ledger;
    for (const char* id : {"c1", "c2", "p1", "c3"})
        ledger.Admit(id, std::string(id)[0] == 'p' ? kPollA : kSocketA);
    // Finished in another order than they came.
    for (const char* id : {"c3", "p1", "c1", "c2"}) {
        ledger.Finish(id, Done(id));
        ledger.NotSent(id);
    }
    auto taken = ledger.TakeUnsent(kSocketA);
    EXPECT_EQ(Ids(taken), (std::vector<std::string>{"c1", "c2", "c3"}));
    EXPECT_TRUE(ledger.TakeUnsent(kSocketA).empty()) << "handed out once until reported";
    ledger.Sent("c1");
    ledger.NotSent("c2");
    ledger.NotSent("c3");
    EXPECT_EQ(Ids(ledger.TakeUnsent(kSocketA)), (std::vector<std::string>{"c2", "c3"}));
    EXPECT_EQ(Ids(ledger.TakeUnsent(kPollA)), (std::vector<std::string>{"p1"}));
    EXPECT_EQ(ledger.Admit("c1", kSocketA), Admission::Known);
}

TEST(CommandLedger, StaysWithinItsLimits) {
    // Counted ids: the oldest is forgotten, its unsent answer with it; a forgotten id runs again.
    CommandLedger byCount({3, 1 << 20});
    for (const char* id : {"a", "b", "c"})
        byCount.Admit(id, kSocketA);
    byCount.Finish("a", Done("a"));
    byCount.NotSent("a");
    byCount.Admit("d", kSocketA);
    EXPECT_EQ(byCount.CurrentUsage().ids, 3u);
    EXPECT_EQ(byCount.CurrentUsage().kept, 0u);
    EXPECT_EQ(byCount.CurrentUsage().keptBytes, 0u);
    EXPECT_EQ(byCount.Admit("a", kSocketA), Admission::New);

    // Kept bytes: the oldest unsent answers are given up first; one being sent is never; a sent answer is
    // not kept at all.
    const std::string big(1000, 'x');
    CommandLedger bySize({100, 2500});
    for (const char* id : {"s1", "s2", "s3", "s4"})
        bySize.Admit(id, kSocketA);
    bySize.Finish("s1", Done(big));
    bySize.Sent("s1");
    EXPECT_EQ(bySize.CurrentUsage().keptBytes, 0u);
    for (const char* id : {"s2", "s3"}) {
        bySize.Finish(id, Done(big));
        bySize.NotSent(id);
    }
    bySize.Finish("s4", Done(big));  // being sent: over the limit for now
    EXPECT_EQ(bySize.CurrentUsage().kept, 3u);
    bySize.NotSent("s4");
    EXPECT_EQ(Ids(bySize.TakeUnsent(kSocketA)), (std::vector<std::string>{"s3", "s4"}));
    EXPECT_LE(bySize.CurrentUsage().keptBytes, 2500u);
    EXPECT_EQ(bySize.Admit("s2", kSocketA), Admission::Forgotten);
}

TEST(CommandLedger, OnlyARunningSocketCommandHasAnOrganisationForItsProgress) {
    CommandLedger ledger;
    ledger.Admit("c1", kSocketA);
    ledger.Admit("p1", kPollA);
    EXPECT_EQ(ledger.RunningOrg("c1"), "org-a");
    EXPECT_EQ(ledger.RunningOrg("p1"), std::nullopt);
    ledger.Finish("c1", Done("c1"));
    EXPECT_EQ(ledger.RunningOrg("c1"), std::nullopt);
    EXPECT_EQ(ledger.RunningOrg("unknown"), std::nullopt);
}

}  // namespace
}  // namespace lumi::cloud
