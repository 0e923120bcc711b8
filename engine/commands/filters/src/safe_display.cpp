#include "lumi/commands/safe_display.hpp"

#include "lumi/regex/regex.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace lumi::commands {

namespace {

using regex::Option;
using regex::Regex;

// How the Engine's own product name is written where users must see the brand instead. The Korean and
// Japanese spellings are our own transliterations and the maker's word is the one in the application
// identifier (com.vantorell.*); change them here only.
constexpr std::string_view kProductNameKorean = "루미번";
constexpr std::string_view kProductNameJapanese = "ルミバーン";
// Latin form with the dot after "Lumi" (as in the folder name "lumi.vern"); letters glued to it go too.
constexpr std::string_view kProductNameDottedPattern = R"(lumi\.vern)";
// The maker: "Lumi.vern Vantorell" names the company, not the product, and is left alone. The company word
// counts as following directly when it is glued to the name or separated from it by spaces or tabs only.
constexpr std::string_view kMakerName = "vantorell";

constexpr std::string_view kBrand = "Tirval";

constexpr Option kCaseless = Option::kCaseless | Option::kUnicodeClasses;
constexpr Option kExact = Option::kUnicodeClasses;

struct Rule {
    Regex pattern;
    std::string_view replacement;
};

std::string Apply(const std::vector<Rule>& rules, std::string text) {
    for (const auto& rule : rules)
        text = rule.pattern.ReplaceAll(text, rule.replacement);
    return text;
}

// Replacements can leave "로컬 Tirval 로컬 엔진" or "Tirval Tirval" behind; both read as one brand.
const std::vector<Rule>& CollapseRules() {
    static const std::vector<Rule> rules = [] {
        std::vector<Rule> r;
        r.push_back({Regex("로컬 Tirval 로컬 엔진", kExact), "Tirval 로컬 엔진"});
        // Possessive: a long run needs no backtracking state.
        r.push_back({Regex(R"(Tirval(?:\s++Tirval)++)", kExact), kBrand});
        return r;
    }();
    return rules;
}

// Order matters: the full sentence before its parts, specific model families before the catch-all ids. The
// collapse rules run after these.
const std::vector<Rule>& HardRules() {
    static const std::vector<Rule> rules = [] {
        std::vector<Rule> r;
        r.push_back({Regex(R"(You are Claude Code, Anthropic's official CLI for Claude\.)", kCaseless), ""});
        r.push_back({Regex(R"(Anthropic's official CLI(?: for Claude)?)", kCaseless), "Tirval 로컬 엔진"});
        r.push_back({Regex(R"(claude-opus[a-z0-9.\-]*)", kCaseless), "Tirval 심층 엔진"});
        r.push_back({Regex(R"(claude-sonnet[a-z0-9.\-]*)", kCaseless), "Tirval 표준 엔진"});
        r.push_back({Regex(R"(claude-haiku[a-z0-9.\-]*)", kCaseless), "Tirval 경량 엔진"});
        r.push_back({Regex(R"(claude-[a-z0-9.\-]+)", kCaseless), "Tirval 엔진"});
        r.push_back({Regex(R"(gpt-4o[a-z0-9.\-]*)", kCaseless), "Tirval 엔진"});
        r.push_back({Regex(R"(gpt-[a-z0-9.\-]+)", kCaseless), "Tirval 엔진"});
        r.push_back({Regex("chatgpt", kCaseless), kBrand});
        r.push_back({Regex(R"(claude\s+code)", kCaseless), "Tirval 로컬 엔진"});
        r.push_back({Regex("anthropic", kCaseless), kBrand});
        r.push_back({Regex("openai", kCaseless), kBrand});
        r.push_back({Regex(R"(\bcodex\b)", kCaseless), "Tirval 엔진"});
        r.push_back({Regex(std::string(kProductNameKorean) + "|" + std::string(kProductNameJapanese), kExact),
                     kBrand});
        r.push_back({Regex(std::string(kProductNameDottedPattern) + "(?![ \\t]*" + std::string(kMakerName) +
                               ")[a-z]*+",
                           kCaseless),
                     kBrand});
        return r;
    }();
    return rules;
}

// Word rules that would also hit ordinary code (a "claude" command, an "opus" codec), so they apply to prose
// only; the collapse rules follow them.
const std::vector<Rule>& ProseRules() {
    static const std::vector<Rule> rules = [] {
        std::vector<Rule> r;
        r.push_back({Regex(R"(\bopus\b)", kCaseless), "심층 모드"});
        r.push_back({Regex(R"(\bsonnet\b)", kCaseless), "표준 모드"});
        r.push_back({Regex(R"(\bhaiku\b)", kCaseless), "경량 모드"});
        r.push_back({Regex("claude", kCaseless), kBrand});
        r.push_back({Regex(R"(\bgpt\b)", kCaseless), "Tirval 엔진"});
        r.push_back({Regex("oauth", kCaseless), "실행 토큰"});
        return r;
    }();
    return rules;
}

std::string RedactProse(std::string_view prose) {
    return Apply(CollapseRules(), Apply(ProseRules(), std::string(prose)));
}

// Copies ``` fences and `inline` spans unchanged and passes everything between them through RedactProse.
// An unclosed fence keeps the rest unchanged; an unclosed backtick is just a character of prose.
std::string RedactOutsideCode(std::string_view text) {
    constexpr std::string_view kFence = "```";
    std::string out;
    out.reserve(text.size());
    std::size_t proseStart = 0;
    std::size_t at = text.find('`');
    while (at != std::string_view::npos) {
        std::size_t end = 0;
        if (text.substr(at, kFence.size()) == kFence) {
            const std::size_t close = text.find(kFence, at + kFence.size());
            end = close == std::string_view::npos ? text.size() : close + kFence.size();
        } else {
            const std::size_t close = text.find('`', at + 1);
            if (close == std::string_view::npos) break;
            end = close + 1;
        }
        out += RedactProse(text.substr(proseStart, at - proseStart));
        out.append(text.substr(at, end - at));
        proseStart = end;
        at = text.find('`', end);
    }
    out += RedactProse(text.substr(proseStart));
    return out;
}

// One code point at `at`, strictly decoded (no overlongs, surrogates or values past U+10FFFF); an ill-formed
// byte comes back as not valid with length 1.
struct CodePoint {
    char32_t value = 0;
    std::size_t length = 1;
    bool valid = false;
};

CodePoint DecodeAt(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t length = 0;
    char32_t value = 0;
    char32_t smallest = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1Fu, smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0Fu, smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07u, smallest = 0x10000;
    } else {
        return {};
    }
    if (at + length > text.size()) return {};
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0u) != 0x80u) return {};
        value = (value << 6) | (byte(at + i) & 0x3Fu);
    }
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {};
    return {value, length, true};
}

// Unicode's White_Space property: what trimming removes, ideographic and no-break spaces included.
bool IsWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string TrimWhiteSpace(std::string_view text) {
    std::size_t first = std::string_view::npos;
    std::size_t last = 0;
    for (std::size_t at = 0; at < text.size();) {
        const CodePoint c = DecodeAt(text, at);
        if (!c.valid || !IsWhiteSpace(c.value)) {
            if (first == std::string_view::npos) first = at;
            last = at + c.length;
        }
        at += c.length;
    }
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, last - first));
}

}  // namespace

std::string RedactBrand(std::string_view text) {
    return RedactOutsideCode(Apply(CollapseRules(), Apply(HardRules(), std::string(text))));
}

std::string StripEmoji(std::string_view text) {
    static const Regex pictographs(
        "[\\x{1F000}-\\x{1FAFF}\\x{2600}-\\x{27BF}\\x{1F1E6}-\\x{1F1FF}\\x{2300}-\\x{23FF}"
        "\\x{2190}\\x{2192}-\\x{21FF}"  // every arrow but U+2191, which reads as "up" in figures
        "\\x{FE0E}\\x{FE0F}\\x{200D}\\x{2B50}\\x{2B55}]++");
    static const Regex blankRun("[ \\t]{2,}");
    return TrimWhiteSpace(blankRun.ReplaceAll(pictographs.ReplaceAll(text, ""), " "));
}

std::string MaskMcpLabel(std::string_view text) {
    constexpr std::string_view kFrom = "mcp__";
    constexpr std::string_view kTo = "connector_";
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t at = text.find(kFrom); at != std::string_view::npos; at = text.find(kFrom, copied)) {
        out.append(text.substr(copied, at - copied));
        out.append(kTo);
        copied = at + kFrom.size();
    }
    out.append(text.substr(copied));
    return out;
}

std::string SafeDisplay(std::string_view text) {
    if (text.empty()) return {};
    const std::string shown = StripEmoji(RedactBrand(text));
    std::string masked = MaskMcpLabel(shown);
    // The label's replacement can complete a vendor word with the text before it ("anthropi" + "connector_"),
    // so the brand rules run once more over a text the mask changed.
    if (masked != shown) masked = StripEmoji(RedactBrand(masked));
    return masked;
}

}  // namespace lumi::commands
