/*
 * Feeds an AgentStreamParser hand-written lines, as an agent's JSON stream would deliver them, and
 * checks both ways it reports: callbacks fired while a line is read, and totals read from the
 * parser afterwards. Parser wires the callbacks into a Seen record, so one test can compare the
 * two. The later tests turn to what the parser holds on to: steps once each, tool markup kept out
 * of the answer, secrets masked in the kept lines, and fixed caps on every list.
 */
#include "lumi/agent/agent_stream_parser.hpp"

#include <gtest/gtest.h>

namespace lumi::agent {
namespace {

using json::Json;

struct Seen {
    std::vector<std::string> progress;
    std::string streamed;
    std::vector<std::int64_t> tokens;
    int toolUses = 0;
};

// The callbacks hold `seen` by reference, so it has to outlive the parser; each test declares it
// first. Their order is fixed by position: step label, streamed text, token total, tool use.
AgentStreamParser Parser(Seen& seen) {
    return AgentStreamParser({[&](const std::string& label) { seen.progress.push_back(label); },
                              [&](const std::string& text) { seen.streamed += text; },
                              [&](std::int64_t total) { seen.tokens.push_back(total); },
                              [&] { ++seen.toolUses; }});
}

std::string Delta(const std::string& text) {
    return Json{
        {"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}}
        .dump();
}

TEST(AgentStreamParser, ReadsEveryLineTypeOfTheStream) {
    Seen seen;
    auto parser = Parser(seen);
    // The Read input is cut in the middle of the file name, so neither piece parses alone and the
    // label needs both joined. The same call t1 then comes again, whole, in the assistant line.
    const std::vector<std::string> lines = {
        R"({"type":"system","subtype":"init"})",
        "not json at all",
        R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"Read","input":{}}})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"file_path\":\"/d/매"}})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"출.xlsx\"}"}})",
        R"({"type":"content_block_stop","index":1})",
        R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"/d/매출.xlsx"}}],"usage":{"output_tokens":12,"input_tokens":100,"cache_read_input_tokens":7,"cache_creation_input_tokens":3}}})",
        R"({"type":"content_block_start","index":2,"content_block":{"type":"SERVER_TOOL_USE","id":"t2","name":"Write","input":{}}})",
        R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"file_path\":\"/out/r.md\"}"}})",
        R"({"type":"content_block_stop","index":2})",
        Delta("매출은 "),
        Delta("12억입니다."),
        R"({"type":"assistant","message":{"content":[{"type":"text","text":"매출은 12억입니다."}],"usage":{"output_tokens":30}}})",
        R"({"type":"assistant","message":{"content":[{"type":"text","text":" 끝."}]}})",
    };
    for (const std::string& line : lines)
        parser.Line(line);

    // t1 is seen twice, streamed and whole, but counts once by its id. t2 counts although its type
    // is in upper case.
    EXPECT_EQ(parser.ToolUseCount(), 2);
    EXPECT_EQ(seen.toolUses, 2);
    // Each tool gives two steps: one at its start, when the input is still {} and the label has no
    // target, and one with the bare file name once the input is complete. The whole repeat of t1
    // yields a label already there and adds nothing.
    EXPECT_EQ(parser.Steps(),
              (std::vector<std::string>{"읽는 중: ", "읽는 중: 매출.xlsx", "작성 중: ", "작성 중: r.md"}));
    EXPECT_EQ(parser.WrittenFiles(), std::vector<std::string>{"/out/r.md"});
    // The first assistant text repeats what the two deltas already gave, so it is not added again.
    // " 끝." had no delta, so it is appended and also sent to the stream callback.
    EXPECT_EQ(parser.AssistantText(), "매출은 12억입니다. 끝.");
    EXPECT_EQ(seen.streamed, "매출은 12억입니다. 끝.");
    // Both sides count UTF-8 bytes, not characters.
    EXPECT_EQ(parser.StreamedLength(), parser.AssistantText().size());
    // The callback gets the running total: 12, then 12 + 30 = 42. The last assistant line has no
    // usage and reports nothing.
    EXPECT_EQ(seen.tokens, (std::vector<std::int64_t>{12, 42}));
    // The second usage names output tokens alone, which leaves the three input figures at their
    // earlier values.
    EXPECT_EQ(parser.InputTokens(), 100);
    EXPECT_EQ(parser.CacheReadTokens(), 7);
    EXPECT_EQ(parser.CacheCreateTokens(), 3);
    // Without a result line the answer falls back to the collected assistant text.
    EXPECT_EQ(parser.Answer(), "매출은 12억입니다. 끝.");
    // The line that is not JSON counts too.
    EXPECT_EQ(parser.LineCount(), lines.size());

    parser.Line(R"({"type":"result","result":"최종 답"})");
    EXPECT_EQ(parser.Answer(), "최종 답") << "the result line wins";
    // This blank result comes after a good one, yet the answer returns to the assistant text
    // rather than staying at "최종 답".
    parser.Line(R"({"type":"result","result":"  "})");
    EXPECT_EQ(parser.Answer(), "매출은 12억입니다. 끝.") << "a blank result does not";
}

TEST(AgentStreamParser, RepeatedStepsOnceAndAMarkupOnlyAnswerSaysSo) {
    Seen seen;
    auto parser = Parser(seen);
    // These calls carry no id, so nothing marks them as repeats: all three count as tool uses,
    // while their equal labels make one step.
    for (int i = 0; i < 3; ++i) {
        parser.Line(
            R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Grep","input":{"pattern":"매출"}}]}})");
    }
    EXPECT_EQ(parser.Steps(), std::vector<std::string>{"자료 검색 중: 매출"});
    EXPECT_EQ(parser.ToolUseCount(), 3);

    const std::string ns = std::string("ant") + "ml:";
    // The block opens in one delta and closes in the next, so the parser must remember between
    // lines that it is inside markup. The "rm" between the tags is dropped with them.
    parser.Line(Delta("<" + ns + "function_calls><" + ns + "invoke name=\"Bash\">"));
    parser.Line(Delta("rm</" + ns + "invoke></" + ns + "function_calls>"));
    EXPECT_EQ(seen.streamed, "");
    EXPECT_TRUE(parser.MarkupSeen());
    EXPECT_EQ(parser.Answer(), kMarkupOnlyText);
}

TEST(AgentStreamParser, ReadsWrappedStreamEventsAndKeepsNoCredential) {
    Seen seen;
    auto parser = Parser(seen);
    // An event wrapped in stream_event is read as if it had come bare.
    parser.Line(Json{{"type", "stream_event"}, {"event", Json::parse(Delta("안녕"))}}.dump());
    parser.Line(
        Json{{"type", "stream_event"},
             {"event",
              {{"type", "content_block_delta"},
               {"index", 1},
               {"delta", {{"type", "input_json_delta"}, {"partial_json", "{\"password\":\"Sup3rSecret\""}}}}}}
            .dump());
    // Two adjacent raw strings form one line here; the JSON is split between them only in the
    // source.
    parser.Line(
        R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"c","name":"connector_activate",)"
        R"("input":{"host":"db","password":"Sup3rSecret"}}]}})");
    EXPECT_EQ(seen.streamed, "안녕");
    // The streamed piece of the input is not kept; the whole input is, masked.
    ASSERT_EQ(parser.KeptLines().size(), 2u);
    for (const std::string& line : parser.KeptLines())
        EXPECT_EQ(line.find("Sup3rSecret"), std::string::npos) << line;
}

// A secret's value survives pattern masking when it holds a blank, a comma or a quote, or when its name and
// value arrive in different streamed pieces; by name, none does.
TEST(AgentStreamParser, TheDebugLogKeepsNoSecretWhateverItsShape) {
    // One streamed piece of a tool's input. dump() escapes the piece, so it may be any fragment
    // and need not be JSON itself.
    const auto inputDelta = [](const std::string& piece) {
        return Json{{"type", "stream_event"},
                    {"event",
                     {{"type", "content_block_delta"},
                      {"index", 1},
                      {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}}}}
            .dump();
    };
    const auto toolUse = [](const Json& input) {
        return Json{
            {"type", "assistant"},
            {"message",
             {{"content",
               Json::array({Json{
                   {"type", "tool_use"}, {"id", "t1"}, {"name", "connector_activate"}, {"input", input}}})}}}}
            .dump();
    };
    // `secret` is the part a mask would leave if it stopped too early: for "correct horse" a mask
    // ending at the blank still shows "horse". The nested and JSON-in-a-string cases put the name
    // below the top level, and the split case cuts between name and value, so no single line shows
    // both.
    const struct {
        const char* shape;
        std::vector<std::string> lines;
        std::string secret;
    } cases[] = {
        {"a blank", {toolUse({{"host", "db"}, {"password", "correct horse"}})}, "horse"},
        {"a comma", {toolUse({{"password", "a,b,Comma5ecret"}})}, "Comma5ecret"},
        {"a quote", {toolUse({{"api_key", "x\"Quote5ecret"}})}, "Quote5ecret"},
        {"a number", {toolUse({{"pwd", 98765432}})}, "98765432"},
        {"a nested name", {toolUse({{"login", {{"client_secret", "Nest ed5ecret"}}}})}, "ed5ecret"},
        {"JSON in a string", {toolUse({{"config", R"({"token":"In ner5ecret"})"}})}, "ner5ecret"},
        {"name and value in different pieces",
         {inputDelta(R"({"host":"db","password)"), inputDelta(R"(":"Sp lit5ecret"})")},
         "lit5ecret"},
        {"a line that is not JSON", {"password = Plain5ecret"}, "Plain5ecret"},
    };
    for (const auto& c : cases) {
        Seen seen;
        auto parser = Parser(seen);
        for (const std::string& line : c.lines)
            parser.Line(line);
        // A line that was dropped passes as well as one that was masked; only the secret's
        // presence fails.
        for (const std::string& kept : parser.KeptLines())
            EXPECT_EQ(kept.find(c.secret), std::string::npos) << c.shape << ": " << kept;
    }
    // What is not a secret stays readable.
    Seen seen;
    auto parser = Parser(seen);
    parser.Line(toolUse({{"host", "db"}, {"database", "erp"}}));
    ASSERT_EQ(parser.KeptLines().size(), 1u);
    // host stands before database, as it was given, so masking must keep the key order as well as
    // the values.
    EXPECT_NE(parser.KeptLines()[0].find(R"({"host":"db","database":"erp"})"), std::string::npos)
        << parser.KeptLines()[0];
}

TEST(AgentStreamParser, KeepsOnlyWhatTheRunNeeds) {
    Seen seen;
    auto parser = Parser(seen);
    // A hundred different paths overrun the step, file and line caps, and the 300 characters of
    // content make each line longer than a kept line may be.
    for (int i = 0; i < 100; ++i) {
        parser.Line(Json{{"type", "assistant"},
                         {"message",
                          {{"content", Json::array({Json{{"type", "tool_use"},
                                                         {"name", "Write"},
                                                         {"input",
                                                          {{"file_path", "/o/" + std::to_string(i) + ".md"},
                                                           {"content", std::string(300, 'x')}}}}})}}}}
                        .dump());
    }
    EXPECT_EQ(parser.Steps().size(), AgentStreamParser::kMaxSteps);
    EXPECT_EQ(parser.WrittenFiles().size(), AgentStreamParser::kMaxWrittenFiles);
    EXPECT_EQ(parser.KeptLines().size(), AgentStreamParser::kKeptLines);
    EXPECT_EQ(parser.KeptLines()[0].size(), AgentStreamParser::kKeptLineChars);
    // The count goes on past the caps, since it does not depend on what is kept.
    EXPECT_EQ(parser.LineCount(), 100u);
}

}  // namespace
}  // namespace lumi::agent
