#include "lumi/regex/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <stdexcept>
#include <utility>

namespace lumi::regex {

namespace {

std::string ErrorText(int code) {
    PCRE2_UCHAR buffer[256];
    const int length = pcre2_get_error_message(code, buffer, sizeof buffer);
    if (length < 0) return "PCRE2 error " + std::to_string(code);
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

std::uint32_t CompileOptions(Option options) {
    // Ill-formed input is expected (tool output, cut streams); this mode keeps it from ever matching
    // instead of making pcre2_match refuse the whole subject.
    std::uint32_t flags = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
    if (HasOption(options, Option::kCaseless)) flags |= PCRE2_CASELESS;
    if (HasOption(options, Option::kMultiline)) flags |= PCRE2_MULTILINE;
    if (HasOption(options, Option::kDotAll)) flags |= PCRE2_DOTALL;
    if (HasOption(options, Option::kUnicodeClasses)) flags |= PCRE2_UCP;
    return flags;
}

struct MatchDataFree {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataFree>;

MatchData NewMatchData(const pcre2_code* code) {
    MatchData data(pcre2_match_data_create_from_pattern(code, nullptr));
    if (!data) throw std::bad_alloc();
    return data;
}

// pcre2_match wants a non-null subject even when it is empty.
PCRE2_SPTR Subject(std::string_view text) {
    static constexpr char kEmpty[] = "";
    return reinterpret_cast<PCRE2_SPTR>(text.empty() ? kEmpty : text.data());
}

std::optional<Match> Run(const pcre2_code* code, std::string_view text, std::size_t from,
                         std::uint32_t options, pcre2_match_data* data) {
    int rc = pcre2_match(code, Subject(text), text.size(), from, options, data, nullptr);
    // JIT's stack is small and fixed; the interpreter keeps its backtracking on the heap (up to PCRE2's
    // heap limit), so a long repetition that overflows the first still completes in the second.
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
        rc = pcre2_match(code, Subject(text), text.size(), from, options | PCRE2_NO_JIT, data, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) throw std::runtime_error("regular expression match failed: " + ErrorText(rc));
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    return Match{ovector[0], ovector[1] - ovector[0]};
}

// The byte after the character that starts at `at`; a stray byte counts as one character.
std::size_t NextCharacter(std::string_view text, std::size_t at) {
    std::size_t next = at + 1;
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80)
        ++next;
    return next;
}

}  // namespace

Regex::Regex(std::string_view pattern, Option options) {
    int error = 0;
    PCRE2_SIZE errorOffset = 0;
    _code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          CompileOptions(options), &error, &errorOffset, nullptr);
    if (_code == nullptr)
        throw std::invalid_argument("regular expression \"" + std::string(pattern) + "\" at " +
                                    std::to_string(errorOffset) + ": " + ErrorText(error));
    // Without JIT (unsupported CPU, or W^X memory refused) pcre2_match falls back to its interpreter.
    (void)pcre2_jit_compile(_code, PCRE2_JIT_COMPLETE);
}

Regex::~Regex() {
    pcre2_code_free(_code);
}

Regex::Regex(Regex&& other) noexcept : _code(std::exchange(other._code, nullptr)) {}

Regex& Regex::operator=(Regex&& other) noexcept {
    if (this != &other) {
        pcre2_code_free(_code);
        _code = std::exchange(other._code, nullptr);
    }
    return *this;
}

std::optional<Match> Regex::Search(std::string_view text, std::size_t from) const {
    if (from > text.size()) return std::nullopt;
    const MatchData data = NewMatchData(_code);
    return Run(_code, text, from, 0, data.get());
}

bool Regex::Matches(std::string_view text) const {
    const MatchData data = NewMatchData(_code);
    const auto match = Run(_code, text, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, data.get());
    // Ill-formed UTF-8 splits the subject into fragments, and the end of a fragment satisfies
    // PCRE2_ENDANCHORED: check that the match really spans everything.
    return match && match->offset == 0 && match->length == text.size();
}

std::string Regex::ReplaceAll(std::string_view text, std::string_view replacement) const {
    return ReplaceAll(text, [replacement](const Groups&) { return std::string(replacement); });
}

namespace {

Regex::Groups GroupsOf(std::string_view text, pcre2_match_data* data) {
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    const std::uint32_t count = pcre2_get_ovector_count(data);
    Regex::Groups groups;
    groups.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const PCRE2_SIZE start = ovector[2 * i];
        const PCRE2_SIZE end = ovector[2 * i + 1];
        groups.push_back(start == PCRE2_UNSET || end < start ? std::string_view()
                                                             : text.substr(start, end - start));
    }
    return groups;
}

}  // namespace

std::optional<Regex::Groups> Regex::SearchGroups(std::string_view text, std::size_t from) const {
    if (from > text.size()) return std::nullopt;
    const MatchData data = NewMatchData(_code);
    if (!Run(_code, text, from, 0, data.get())) return std::nullopt;
    return GroupsOf(text, data.get());
}

std::string Regex::ReplaceAll(std::string_view text,
                              const std::function<std::string(const Groups&)>& replace) const {
    const MatchData data = NewMatchData(_code);
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;  // text before this is already in `out`
    std::size_t from = 0;
    std::uint32_t options = 0;
    while (from <= text.size()) {
        const auto match = Run(_code, text, from, options, data.get());
        if (!match) {
            if (options == 0) break;
            // After an empty match, nothing non-empty starts there either: step over one character.
            options = 0;
            from = NextCharacter(text, from);
            continue;
        }
        out.append(text.substr(copied, match->offset - copied));
        out.append(replace(GroupsOf(text, data.get())));
        copied = from = match->offset + match->length;
        // An empty match may not repeat at the same place; the next try there must consume something.
        options = match->length == 0 ? PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED : 0;
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace lumi::regex
