#pragma once

#include <string>
#include <string_view>

namespace lumi::text {

// `bytes` decoded as UTF-8 the way a tolerant text reader does: every maximal ill-formed subsequence
// (stray continuation bytes, truncated or overlong sequences, surrogates, values past U+10FFFF) becomes one
// U+FFFD. Well-formed input comes back unchanged.
std::string ReplaceInvalidUtf8(std::string_view bytes);

}  // namespace lumi::text
