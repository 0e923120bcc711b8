/*
 * Trims, compares and searches text without regard to locale: case folding touches only A to Z, so
 * bytes of multi-byte UTF-8 characters must match exactly.
 */
#include "lumi/text/strings.hpp"

#include <algorithm>

namespace lumi::text {

namespace {

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

// The result points into the storage of `s` and is valid only as long as that is. Text of nothing
// but whitespace gives an empty view.
std::string_view Trim(std::string_view s) {
    const auto first = s.find_first_not_of(kWhitespace);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kWhitespace) - first + 1);
}

bool IsBlank(std::string_view s) {
    return s.find_first_not_of(kWhitespace) == std::string_view::npos;
}

std::string ToLowerAscii(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), LowerAscii);
    return out;
}

bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters from `b` as `a`
    // has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

bool StartsWithIgnoreCaseAscii(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsIgnoreCaseAscii(text.substr(0, prefix.size()), prefix);
}

// An empty list gives false, while an empty part is found in every text.
bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(),
                       [&](std::string_view part) { return text.find(part) != std::string_view::npos; });
}

}  // namespace lumi::text
