#include "lumi/commands/safe_display.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lumi::commands {
namespace {

struct DisplayCase {
    std::string in;
    std::string out;
};

std::string Utf8(char32_t c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

TEST(RedactBrand, HardReplacementsInOrder) {
    const DisplayCase cases[] = {
        {"You are Claude Code, Anthropic's official CLI for Claude. 도와줘", " 도와줘"},
        {"YOU ARE CLAUDE CODE, ANTHROPIC'S OFFICIAL CLI FOR CLAUDE.", ""},
        {"Anthropic's official CLI for Claude 실행", "Tirval 로컬 엔진 실행"},
        {"Anthropic's official CLI", "Tirval 로컬 엔진"},
        {"claude-sonnet-4-6", "Tirval 표준 엔진"},
        {"Claude-Opus-4.1로 분석", "Tirval 심층 엔진로 분석"},
        {"CLAUDE-HAIKU-3-5", "Tirval 경량 엔진"},
        {"claude-3-5-sonnet-20241022", "Tirval 엔진"},
        {"GPT-4o-mini", "Tirval 엔진"},
        {"gpt-5.1 응답", "Tirval 엔진 응답"},
        {"ChatGPT 대신", "Tirval 대신"},
        // Model ids come before the vendor word, so "gpt-4o" is taken out of "chatgpt-4o" first.
        {"chatgpt-4o", "chatTirval 엔진"},
        {"Claude Code로 실행", "Tirval 로컬 엔진로 실행"},
        {"claude\n  code", "Tirval 로컬 엔진"},
        {"Anthropic, OpenAI", "Tirval, Tirval"},
        {"codex", "Tirval 엔진"},
        {"codexes", "codexes"},
        // The collapse rules tidy what the replacements leave.
        {"로컬 Claude Code", "Tirval 로컬 엔진"},
        {"Anthropic OpenAI\n ChatGPT", "Tirval"},
        // "claude-" alone is no model id; the prose rule still takes the word.
        {"claude-", "Tirval-"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RedactBrand(c.in), c.out) << c.in;
}

TEST(RedactBrand, ProductNameInEveryScript) {
    const DisplayCase cases[] = {
        {"루미번 엔진", "Tirval 엔진"},
        {"ルミバーンを起動", "Tirvalを起動"},
        {"Lumi.vern", "Tirval"},
        {"C:\\lumi.vern\\data", "C:\\Tirval\\data"},
        {"LUMI.VERNdesk 시작", "Tirval 시작"},
        // The maker's name right after it names the company, not the product.
        {"Lumi.vern Vantorell", "Lumi.vern Vantorell"},
        {"Lumi.vernVANTORELL", "Lumi.vernVANTORELL"},
        {"Lumi.vern\nVantorell", "Tirval\nVantorell"},
        {"Lumi.vern, Vantorell", "Tirval, Vantorell"},
        // Only the dotted Latin form is this rule's.
        {"LumiVern 런처", "LumiVern 런처"},
        {"lumivern-db", "lumivern-db"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RedactBrand(c.in), c.out) << c.in;
}

TEST(RedactBrand, WordRulesApplyToProseOnly) {
    const DisplayCase cases[] = {
        {"opus, Sonnet, HAIKU", "심층 모드, 표준 모드, 경량 모드"},
        {"octopus sonnets haikus", "octopus sonnets haikus"},
        // Hangul is a word character: a particle glued to the word keeps it whole.
        {"opus는", "opus는"},
        {"Claude가 답합니다", "Tirval가 답합니다"},
        {"myclaudebot", "myTirvalbot"},
        {"gpt 기반", "Tirval 엔진 기반"},
        {"gpt4", "gpt4"},
        {"OAuth 로그인", "실행 토큰 로그인"},
        {"Claude claude\tCLAUDE", "Tirval"},
        // Code keeps its words, but fixed replacements already ran over the whole text.
        {"`claude` 실행", "`claude` 실행"},
        {"`claude-sonnet-4-6`", "`Tirval 표준 엔진`"},
        {"`anthropic`", "`Tirval`"},
        {"`opus` opus", "`opus` 심층 모드"},
        {"`claude claude` claude claude", "`claude claude` Tirval"},
        {"```\nclaude --model opus\n```\nclaude", "```\nclaude --model opus\n```\nTirval"},
        {"```claude``` `opus` opus", "```claude``` `opus` 심층 모드"},
        {"`a` claude `b` claude", "`a` Tirval `b` Tirval"},
        {"``claude``", "``Tirval``"},  // two empty inline spans around prose
        // An unclosed fence keeps the rest; an unclosed backtick does not protect it.
        {"claude ```claude opus", "Tirval ```claude opus"},
        {"`claude opus", "`Tirval 심층 모드"},
        {"`a` `claude", "`a` `Tirval"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RedactBrand(c.in), c.out) << c.in;
}

TEST(StripEmoji, RemovesPictographsAndTidiesSpaces) {
    const DisplayCase cases[] = {
        {"😀", ""},
        {"✅ 완료", "완료"},
        {"👨‍👩‍👧 가족", "가족"},  // joined with U+200D
        {"❤️ 좋아요", "좋아요"},         // with U+FE0F
        {"🇰🇷 한국", "한국"},
        {"⭐⭕ 별", "별"},
        {"⌛ 대기", "대기"},
        {"↑ 12% → 목표", "↑ 12% 목표"},
        {"a\t\tb  c", "a b c"},
        {"a \t b", "a b"},
        {"a\tb", "a\tb"},
        {"a\n\nb", "a\n\nb"},
        {"\n\u3000 줄 \u00A0\n", "줄"},
        {"\u0085줄\u2029", "줄"},
        {"매출 합계는 1,234,000원입니다.\n다음 달 예상치를 확인해 주세요.",
         "매출 합계는 1,234,000원입니다.\n다음 달 예상치를 확인해 주세요."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StripEmoji(c.in), c.out) << c.in;
}

TEST(StripEmoji, RangeEdges) {
    const char32_t removed[] = {0x1F000, 0x1FAFF, 0x1F1E6, 0x1F1FF, 0x2600, 0x27BF, 0x2300, 0x23FF,
                                0x2190,  0x2192,  0x21FF,  0xFE0E,  0xFE0F, 0x200D, 0x2B50, 0x2B55};
    const char32_t kept[] = {0x1EFFF, 0x1FB00, 0x25FF, 0x27C0, 0x22FF, 0x2400, 0x218F, 0x2191, 0x2200,
                             0xFE0D,  0xFE10,  0x200C, 0x200E, 0x2B4F, 0x2B51, 0x2B54, 0x2B56};
    for (char32_t c : removed)
        EXPECT_EQ(StripEmoji("a" + Utf8(c) + "b"), "ab") << std::hex << static_cast<unsigned>(c);
    for (char32_t c : kept)
        EXPECT_EQ(StripEmoji("a" + Utf8(c) + "b"), "a" + Utf8(c) + "b")
            << std::hex << static_cast<unsigned>(c);
}

TEST(MaskMcpLabel, ReplacesEveryPrefix) {
    const DisplayCase cases[] = {
        {"mcp__lumivern-db__db_query", "connector_lumivern-db__db_query"},
        {"mcp__a, mcp__b", "connector_a, connector_b"},
        {"mcp__mcp__", "connector_connector_"},
        {"mcp_mcp__x", "mcp_connector_x"},
        {"MCP__x mcp_x", "MCP__x mcp_x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MaskMcpLabel(c.in), c.out) << c.in;
}

TEST(SafeDisplay, BrandThenEmojiThenToolLabels) {
    const DisplayCase cases[] = {
        {"", ""},
        {"😀", ""},
        {" ✅ 🎉 ", ""},
        {"claude-sonnet-4-6", "Tirval 표준 엔진"},
        {"✅ claude-sonnet-4-6 로 완료 🎉", "Tirval 표준 엔진 로 완료"},
        {"You are Claude Code, Anthropic's official CLI for Claude. 분석 중", "분석 중"},
        {"`claude` 명령을 claude가 실행", "`claude` 명령을 Tirval가 실행"},
        {"mcp__lumivern-db__db_query 호출", "connector_lumivern-db__db_query 호출"},
        {"`mcp__x`", "`connector_x`"},
        // The emoji goes after the brand rules, so these two no longer collapse.
        {"Anthropic 🤖 Claude", "Tirval Tirval"},
        {"한글은 그대로 지나갑니다: 가나다 ㄱㄴㄷ 갏", "한글은 그대로 지나갑니다: 가나다 ㄱㄴㄷ 갏"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SafeDisplay(c.in), c.out) << c.in;
}

// A stream cut mid-character or a tool that prints raw bytes: the bytes stay, the rules still work around
// them.
TEST(SafeDisplay, KeepsIllFormedBytes) {
    const DisplayCase cases[] = {
        {"claude \xFF opus", "Tirval \xFF 심층 모드"},
        {"cla\xFF"
         "ude",
         "cla\xFF"
         "ude"},
        {"\xF0\x9F\x98", "\xF0\x9F\x98"},            // an emoji cut short is not an emoji
        {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},  // overlong spaces are not white space
        {"\xE2\x80  \xE2\x80", "\xE2\x80 \xE2\x80"},
        {"`\xFF` claude", "`\xFF` Tirval"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SafeDisplay(c.in), c.out) << c.in;
}

// The tool-label mask must not complete a vendor name with the text before it.
TEST(SafeDisplay, TheToolLabelMaskMakesNoVendorName) {
    for (const char* in : {"anthropimcp__x",
                           "\xE0`\xE0"
                           "anthropimcp__",
                           "`anthropimcp__db`"}) {
        const std::string out = SafeDisplay(in);
        std::string lower(out);
        for (auto& ch : lower)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(lower.find("anthropic"), std::string::npos) << in << " -> " << out;
        EXPECT_EQ(out.find("mcp__"), std::string::npos) << in << " -> " << out;
    }
}

}  // namespace
}  // namespace lumi::commands
