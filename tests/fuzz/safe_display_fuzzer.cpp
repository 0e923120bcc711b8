// The display filter on arbitrary bytes (agent output, cut streams). Nothing may crash or throw, and:
// - no "mcp__" ever survives, nor a run of spaces or tabs, nor white space at either end;
// - well-formed input gives well-formed output without pictographs (in ill-formed input, removing one can
//   join stray bytes around it into a new one);
// - unless the input holds a character the emoji step removes (which can join the letters around it only
//   after the brand rules ran), no "anthropic" or "openai" anywhere and no "claude" outside code spans.
#include "lumi/commands/safe_display.hpp"
#include "lumi/text/strings.hpp"
#include "lumi/text/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool IsWellFormed(std::string_view s) {
    return lumi::text::ReplaceInvalidUtf8(s) == s;
}

bool IsRemovedByEmojiStep(char32_t c) {
    return (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x27BF) || (c >= 0x2300 && c <= 0x23FF) ||
           (c >= 0x2190 && c <= 0x21FF && c != 0x2191) || c == 0xFE0E || c == 0xFE0F || c == 0x200D ||
           c == 0x2B50 || c == 0x2B55;
}

// True when some well-formed sequence in `s` encodes a character the emoji step removes. Only 3- and 4-byte
// sequences can; ill-formed ones are skipped a byte at a time.
bool HoldsRemovedCharacter(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
        const auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
        char32_t c = 0;
        if (b(0) >= 0xE0 && b(0) <= 0xEF && cont(1) && cont(2)) {
            c = (char32_t{b(0)} & 0x0F) << 12 | (char32_t{b(1)} & 0x3F) << 6 | (char32_t{b(2)} & 0x3F);
            if (c < 0x800) continue;
        } else if (b(0) >= 0xF0 && b(0) <= 0xF4 && cont(1) && cont(2) && cont(3)) {
            c = (char32_t{b(0)} & 0x07) << 18 | (char32_t{b(1)} & 0x3F) << 12 | (char32_t{b(2)} & 0x3F) << 6 |
                (char32_t{b(3)} & 0x3F);
            if (c < 0x10000) continue;
        } else {
            continue;
        }
        if (IsRemovedByEmojiStep(c)) return true;
    }
    return false;
}

bool Contains(std::string_view haystack, std::string_view needle) {
    return lumi::text::ToLowerAscii(haystack).find(needle) != std::string::npos;
}

// The text outside ``` fences and `inline` spans, joined with a separator that matches nothing.
std::string Prose(std::string_view text) {
    std::string prose;
    std::size_t start = 0;
    std::size_t at = text.find('`');
    while (at != std::string_view::npos) {
        std::size_t end = 0;
        if (text.substr(at, 3) == "```") {
            const std::size_t close = text.find("```", at + 3);
            end = close == std::string_view::npos ? text.size() : close + 3;
        } else {
            const std::size_t close = text.find('`', at + 1);
            if (close == std::string_view::npos) break;
            end = close + 1;
        }
        prose.append(text.substr(start, at - start)).push_back('\n');
        start = end;
        at = text.find('`', end);
    }
    return prose.append(text.substr(start));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::string out = lumi::commands::SafeDisplay(in);

    if (out.find("mcp__") != std::string::npos) std::abort();
    if (out.find("  ") != std::string::npos || out.find("\t\t") != std::string::npos ||
        out.find(" \t") != std::string::npos || out.find("\t ") != std::string::npos)
        std::abort();
    if (!out.empty() && (lumi::text::kWhitespace.find(out.front()) != std::string_view::npos ||
                         lumi::text::kWhitespace.find(out.back()) != std::string_view::npos))
        std::abort();
    if (IsWellFormed(in) && (!IsWellFormed(out) || HoldsRemovedCharacter(out))) std::abort();

    if (!HoldsRemovedCharacter(in)) {
        if (Contains(out, "anthropic") || Contains(out, "openai")) std::abort();
        if (Contains(Prose(out), "claude")) std::abort();
    }
    return 0;
}
