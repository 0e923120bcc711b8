/*
 * Checks the text handed to the agent's command line. FlattenForCmd turns text into one line
 * without characters cmd.exe would act on, CompactForCommandLine shortens search results to a
 * character limit, and BuildLauncherPrompt joins the cloud's prompt, the fixed guidelines and the
 * compacted results, in that order.
 */
#include "lumi/agent/launcher_prompt.hpp"

#include "lumi/text/utf8.hpp"

#include <gtest/gtest.h>

namespace lumi::agent {
namespace {

TEST(FlattenForCmd, NothingTheCommandInterpreterReadsSurvives) {
    struct Case {
        std::string text;
        std::string flat;
    };
    // A line break with the blanks after it becomes one blank, while blanks inside a line stay.
    // "&" turns into " and " between the blanks already there, hence the double ones, and "^"
    // simply goes. Quotes and percent signs become their full-width forms, which still read the
    // same.
    const Case cases[] = {
        {"a\r\n\r\n  b", "a b"},
        {"a  \t b", "a  \t b"},
        {"x > out.txt & del *.* | more ^ \"q\" %PATH%", "x ) out.txt  and  del *.* / more  ＂q＂ ％PATH％"},
        {"<script>", "(script)"},
        {"한글 그대로", "한글 그대로"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FlattenForCmd(c.text), c.flat) << c.text;
}

TEST(CompactForCommandLine, WholeLinesWithinTheLimitThenANote) {
    // Ten characters but 24 bytes: it fits a limit of 20 only because characters are counted.
    EXPECT_EQ(CompactForCommandLine("짧은 결과\n둘째 줄", 20), "짧은 결과\n둘째 줄");
    const std::string text = "첫째 줄 결과\n둘째 줄 결과\n셋째 줄은 아주 길어서 넘칩니다";
    // The first two lines take 7 + 1 + 7 = 15 characters; the third would pass 16 and is left out
    // whole.
    const std::string compact = CompactForCommandLine(text, 16);
    EXPECT_EQ(compact,
              "첫째 줄 결과\n둘째 줄 결과\n... 생략됨: 런처 사전 검색 결과가 길어 CLI 명령줄 한도를 넘지 "
              "않도록 16자 안으로 "
              "줄였습니다.\n필요하면 Claude 도구로 실제 파일을 다시 좁혀 읽거나, 런처 fallback 분석 경로의 "
              "전체 사전 검색 "
              "결과를 사용합니다.");
    // A first line that is too long is not cut, so nothing but the note remains.
    EXPECT_TRUE(CompactForCommandLine(std::string(50, 'x'), 10).starts_with("... 생략됨"));
}

TEST(BuildLauncherPrompt, TheGuidelinesFollowTheCloudsPromptAndThePreSearchIsCompacted) {
    const std::string prompt = BuildLauncherPrompt("회사 비서입니다.", std::nullopt, false);
    EXPECT_TRUE(prompt.starts_with("회사 비서입니다.\n\n[Working guidelines]\n- ")) << prompt;
    for (const char* phrase : {"Do not use emoji or pictographs.", "mcp__lumivern-db__db_query",
                               "\"_memory/notes.md\"", "'Data connection'", "\"curl -L -o\"", "\"C:\\\""}) {
        EXPECT_NE(prompt.find(phrase), std::string::npos) << phrase;
    }
    EXPECT_EQ(prompt.find("[Launcher's direct local pre-search results]"), std::string::npos);

    std::string summary;
    // 400 lines make 3490 characters, above both the Windows limit of 1400 and the other of 2400.
    for (int i = 0; i < 400; ++i)
        summary += "결과 줄 " + std::to_string(i) + "\n";
    const std::string windows = BuildLauncherPrompt("", summary, true);
    const std::string linux = BuildLauncherPrompt("", summary, false);
    // An empty cloud prompt still leaves the blank line before the guidelines.
    EXPECT_TRUE(windows.starts_with("\n\n[Working guidelines]"));
    ASSERT_NE(windows.find("[Launcher's direct local pre-search results]\n결과 줄 0\n"), std::string::npos);
    EXPECT_NE(windows.find("1400자 안으로"), std::string::npos);
    EXPECT_NE(linux.find("2400자 안으로"), std::string::npos);
    EXPECT_LT(text::CharCount(windows), text::CharCount(linux));
}

}  // namespace
}  // namespace lumi::agent
