#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

// Small text helpers on ASCII rules; protocol keywords and settings are ASCII.
namespace lumi::text {

inline constexpr std::string_view kWhitespace = " \t\r\n\v\f";

// `s` without leading and trailing whitespace.
std::string_view Trim(std::string_view s);
// True for an empty text or one of whitespace only.
bool IsBlank(std::string_view s);

std::string ToLowerAscii(std::string_view s);
bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b);
bool StartsWithIgnoreCaseAscii(std::string_view text, std::string_view prefix);
// True when `text` contains any of `parts` (exact bytes).
bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> parts);

}  // namespace lumi::text
