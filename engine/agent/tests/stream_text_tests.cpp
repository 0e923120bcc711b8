#include "lumi/agent/stream_text.hpp"

#include <gtest/gtest.h>

namespace lumi::agent {
namespace {

using json::Json;

const std::string kNs = std::string("ant") + "ml:";

TEST(StepLabel, EachToolReadsAsAStep) {
    struct Case {
        std::string tool;
        Json input;
        std::string label;
    };
    const std::string longCommand(100, 'x');
    const Case cases[] = {
        {"Read", {{"file_path", "C:\\회사\\매출\\2024.xlsx"}}, "읽는 중: 2024.xlsx"},
        {"Write", {{"file_path", "/home/u/out/report.md"}}, "작성 중: report.md"},
        {"MultiEdit", {{"file_path", "notes.txt"}}, "수정 중: notes.txt"},
        {"Bash", {{"command", "ls -la\n| head"}}, "명령 실행 중: ls -la | head"},
        {"Bash", {{"command", longCommand}}, "명령 실행 중: " + std::string(80, 'x') + "…"},
        {"Grep", {{"pattern", "매출"}}, "자료 검색 중: 매출"},
        {"Glob", {{"path", "/data/영업부/"}, {"pattern", "*.xlsx"}}, "폴더 살펴보는 중: "},
        {"Glob", {{"path", "/data/영업부"}}, "폴더 살펴보는 중: 영업부"},
        {"Glob", {{"pattern", "**/*매출*"}}, "파일 찾는 중: **/*매출*"},
        {"Glob", {{"pattern", "**/*"}}, "파일 목록 확인 중"},
        {"LS", {{"path", "/data"}}, "폴더 확인 중: /data"},
        {"WebFetch", {{"url", "https://example.com"}}, "웹 조회: https://example.com"},
        {"WebSearch", {{"query", "환율"}, {"n", 3}}, "웹 검색: 환율"},
        {"Task", Json::object(), "하위 작업 실행 중"},
        {"mcp__lumivern-db__DB_QUERY", Json::object(), "데이터 조회 중"},
        {"mcp__lumivern-db__find_data_objects", Json::object(), "필요한 데이터 찾는 중"},
        {"mcp__x__connector_read", Json::object(), "연결된 자료 조회 중"},
        {"mcp__lumivern-db__search_pages", Json::object(), "connector_lumivern-db__search_pages 사용 중"},
        {"Read", {{"file_path", 5}}, "읽는 중: "},
        {"Read", "not an object", "읽는 중: "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StepLabel(c.tool, c.input), c.label) << c.tool << " " << c.input.dump();

    EXPECT_EQ(WrittenFilePath("write", {{"file_path", "/a/b.md"}}), "/a/b.md");
    EXPECT_EQ(WrittenFilePath("NotebookEdit", {{"file_path", " "}, {"notebook_path", "/n.ipynb"}}),
              "/n.ipynb");
    EXPECT_EQ(WrittenFilePath("MultiEdit", {{"file_path", "/m.txt"}}), "/m.txt");
    EXPECT_EQ(WrittenFilePath("Read", {{"file_path", "/a/b.md"}}), "");
}

TEST(ProtocolText, MarkupIsNeverStreamedNorAnswered) {
    const std::string open = "<" + kNs + "function_calls>";
    const std::string close = "</" + kNs + "function_calls>";
    const std::string invoke = "<" + kNs + "invoke name=\"Read\"><" + kNs + "parameter name=\"p\">x</" + kNs +
                               "parameter></" + kNs + "invoke>";
    EXPECT_EQ(CleanProtocolText("결론입니다.\n" + open + invoke + close + "\n근거"), "결론입니다.\n\n근거");
    EXPECT_EQ(CleanProtocolText("  " + open + invoke + close + "  "), kMarkupOnlyText);
    EXPECT_EQ(CleanProtocolText("<thinking>hmm</thinking>"), kMarkupOnlyText);
    EXPECT_EQ(CleanProtocolText("  "), "");
    EXPECT_EQ(CleanProtocolText("", true), kMarkupOnlyText);
    EXPECT_EQ(CleanProtocolText("a < b and c > d"), "a < b and c > d");

    // The same text in pieces as the stream delivers it, markup split across them.
    ProtocolFilter filter;
    std::string streamed;
    const std::vector<std::string> pieces{"Hello",
                                          " world. ",
                                          "Now " + open.substr(0, 10) + open.substr(10) + "<" + kNs,
                                          "invoke name=\"Bash\">rm",
                                          " -rf</" + kNs + "invoke>",
                                          close + " done",
                                          " and more"};
    for (const std::string& piece : pieces)
        streamed += filter.Filter(piece);
    EXPECT_EQ(streamed, "Hello world. Now  done and more");
    EXPECT_TRUE(filter.LeakSeen());

    ProtocolFilter clean;
    EXPECT_EQ(clean.Filter("no markup "), "no markup ");
    EXPECT_FALSE(clean.LeakSeen());

    // Markers split between pieces at every point, and a lone "<" that only waits for the next piece.
    const std::string call = "앞 <function_calls><invoke name=\"x\"></invoke></function_calls> 뒤 a < b";
    for (std::size_t cut = 0; cut <= call.size(); ++cut) {
        if (cut < call.size() && (static_cast<unsigned char>(call[cut]) & 0xC0) == 0x80)
            continue;  // mid-character
        ProtocolFilter split;
        std::string shown = split.Filter(call.substr(0, cut));
        shown += split.Filter(call.substr(cut));
        shown += split.Filter(" .");
        EXPECT_EQ(shown, "앞  뒤 a < b .") << cut;
    }
    EXPECT_EQ(CleanProtocolText("<function<parameter>_calls>x", false), "x");
}

TEST(OneLine, CutsByCharactersWithAnEllipsis) {
    EXPECT_EQ(OneLine("  a\r\nb  ", 10), "a  b");
    EXPECT_EQ(OneLine("가나다라", 2), "가나…");
    EXPECT_EQ(OneLine("가나", 2), "가나");
}

}  // namespace
}  // namespace lumi::agent
