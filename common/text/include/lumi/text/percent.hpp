#pragma once

#include <string>
#include <string_view>

namespace lumi::text {

// Keeps ASCII letters, digits and "-", ".", "_", "~"; every other byte becomes "%" and two upper-case
// hex digits.
std::string PercentEncode(std::string_view text);

// Decodes only "%XX" sequences ("+" stays a plus sign; a "%" not followed by two hex digits stays as is).
std::string PercentDecode(std::string_view text);

}  // namespace lumi::text
