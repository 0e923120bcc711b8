/*
 * Feeds hand-made chunks to EngineOutputRelay and compares the resulting actions by name, with no
 * process or pipe involved. The cases cover line splitting, filtering of events and the length
 * limit.
 */
#include "lumi/launcher/engine_relay.hpp"

#include <gtest/gtest.h>

namespace lumi::launcher {
namespace {

// Flattens actions to their event names, with EXIT for the kind that ends the Launcher, so order
// and count are checked in one comparison.
std::vector<std::string> Names(const std::vector<RelayAction>& actions) {
    std::vector<std::string> names;
    for (const auto& a : actions)
        names.push_back(a.kind == RelayAction::Kind::Exit ? "EXIT" : a.event);
    return names;
}

using V = std::vector<std::string>;

TEST(EngineOutputRelay, TwoEventsInOneReadAreHandledInOrder) {
    EngineOutputRelay relay;
    const auto actions = relay.Feed("{\"evt\":\"status\",\"n\":1}\r\n{\"evt\":\"orgSelect\",\"orgs\":[]}\n");
    EXPECT_EQ(Names(actions), (V{"engine-status", "engine-org-select"}));
    EXPECT_EQ(actions[0].payload, (json::Json{{"evt", "status"}, {"n", 1}}));
}

TEST(EngineOutputRelay, EventSplitAcrossReadsIsOneEvent) {
    EngineOutputRelay relay;
    EXPECT_TRUE(relay.Feed("{\"evt\":\"sta").empty());
    // The carriage return stays in the buffer with the line and is trimmed once the newline
    // arrives.
    EXPECT_TRUE(relay.Feed("tus\"}\r").empty());
    EXPECT_EQ(Names(relay.Feed("\n")), V{"engine-status"});
    // Complete JSON without a newline is held back; only Finish releases it.
    EXPECT_EQ(Names(relay.Feed("{\"evt\":\"selfUpdate\"}")), V{});
    EXPECT_EQ(Names(relay.Finish()), V{"engine-self-update"});
}

TEST(EngineOutputRelay, OnlyKnownEventsPassAndKillEndsTheLauncher) {
    EngineOutputRelay relay;
    const std::string input =
        "\n   \n"
        "not json\n"
        "[1,2]\n"
        "{\"evt\":1}\n"
        "{\"noevt\":true}\n"
        "{\"evt\":\"ready\"}\n"
        "{\"evt\":\"Status\"}\n"
        "{\"evt\":\"status\",\"email\":\"\xff\"}\n"
        "\xff\xfe\n"
        "  {\"evt\":\"kill\"}  \n";
    const auto actions = relay.Feed(input);
    EXPECT_EQ(Names(actions), (V{"engine-status", "EXIT"}));
    // The single byte FF comes out as U+FFFD, three bytes in UTF-8.
    EXPECT_EQ(actions[0].payload["email"], "\xEF\xBF\xBD");
}

TEST(EngineOutputRelay, RunawayLineIsDroppedWhole) {
    EngineOutputRelay relay;
    relay.Feed("{\"evt\":\"status\",\"x\":\"");
    // No newline has come yet, so passing the limit drops the buffer; the next call's text up to
    // its first newline goes too.
    relay.Feed(std::string(EngineOutputRelay::kMaxLine + 1, 'a'));
    EXPECT_EQ(Names(relay.Feed("\"}\n{\"evt\":\"status\"}\n")), V{"engine-status"});
}

}  // namespace
}  // namespace lumi::launcher
