#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace lumi::regex {

// Compile options. Every pattern is UTF-8 and is matched by code points.
enum class Option : std::uint32_t {
    kNone = 0,
    kCaseless = 1u << 0,   // Unicode simple case folding, not only ASCII
    kMultiline = 1u << 1,  // ^ and $ also at line breaks
    kDotAll = 1u << 2,     // . also matches a line break
    // \w \d \s \b and the POSIX classes by Unicode properties: Hangul is a word character, U+3000 a space.
    kUnicodeClasses = 1u << 3,
};

constexpr Option operator|(Option a, Option b) {
    return static_cast<Option>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr bool HasOption(Option set, Option one) {
    return (static_cast<std::uint32_t>(set) & static_cast<std::uint32_t>(one)) != 0;
}

// Where a match lies in the subject, in bytes.
struct Match {
    std::size_t offset = 0;
    std::size_t length = 0;
};

// One compiled PCRE2 pattern (JIT-compiled where the platform has it). Compile once, typically as a
// function-local static; a Regex is read-only after construction, so many threads may use one at the same
// time (each call has its own match data).
//
// Subjects are untrusted UTF-8 and may be ill-formed: an ill-formed sequence never matches anything (it acts
// as a barrier no match crosses) and ReplaceAll copies it through unchanged.
//
// Errors: a pattern that does not compile throws std::invalid_argument (patterns are program constants, so
// this is a programming error); a match that hits PCRE2's resource limits throws std::runtime_error.
class Regex {
  public:
    explicit Regex(std::string_view pattern, Option options = Option::kNone);
    ~Regex();
    Regex(Regex&& other) noexcept;
    Regex& operator=(Regex&& other) noexcept;
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // The leftmost match at or after byte `from`.
    std::optional<Match> Search(std::string_view text, std::size_t from = 0) const;
    // True when the whole text matches.
    bool Matches(std::string_view text) const;
    // Every non-overlapping match, left to right, replaced by `replacement` taken literally: "$1" and "\n"
    // are copied as they stand. An empty match inserts the replacement and the scan moves on one character.
    std::string ReplaceAll(std::string_view text, std::string_view replacement) const;

    // One match's text and its groups: [0] the whole match, then each group in order (empty when the group
    // took no part).
    using Groups = std::vector<std::string_view>;
    std::optional<Groups> SearchGroups(std::string_view text, std::size_t from = 0) const;
    // As ReplaceAll, with each match replaced by what `replace` makes of its groups ("$1 [MASKED]").
    std::string ReplaceAll(std::string_view text,
                           const std::function<std::string(const Groups&)>& replace) const;

  private:
    pcre2_real_code_8* _code = nullptr;
};

}  // namespace lumi::regex
