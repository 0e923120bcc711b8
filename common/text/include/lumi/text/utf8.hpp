#pragma once

#include <string>
#include <string_view>

namespace lumi::text {

// `bytes` decoded as UTF-8 the way a tolerant text reader does: every maximal ill-formed subsequence
// (stray continuation bytes, truncated or overlong sequences, surrogates, values past U+10FFFF) becomes one
// U+FFFD. Well-formed input comes back unchanged.
std::string ReplaceInvalidUtf8(std::string_view bytes);

// Character counts and cuts of UTF-8 text, a character being a lead byte and the continuation bytes after it
// (a code point in well-formed text), so a cut never splits a sequence.
std::size_t CharCount(std::string_view text);
std::string_view FirstChars(std::string_view text, std::size_t count);
std::string_view LastChars(std::string_view text, std::size_t count);
// The code points of `text` (an ill-formed byte as U+FFFD).
std::u32string CodePoints(std::string_view text);

}  // namespace lumi::text

namespace lumi::text {

// UTF-16 (as ODBC's and Windows' wide interfaces speak it) to UTF-8 and back; an unpaired surrogate, or an
// ill-formed UTF-8 sequence, becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view units);
std::u16string Utf8ToUtf16(std::string_view bytes);

}  // namespace lumi::text
