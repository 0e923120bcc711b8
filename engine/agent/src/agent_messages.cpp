/*
 * Turns the raw output of the agent tool into text fit for a user or a log. Bytes are first
 * decoded by trying several encodings and keeping the least garbled reading. The text is then
 * classified as a rate limit, a failed precondition or garbage, each with its own fixed message,
 * and anything else is masked and shortened. Masking works by pattern on plain text and by member
 * name on JSON, and comes before any cut. The functions share no changing state.
 */
#include "lumi/agent/agent_messages.hpp"

#include "lumi/commands/safe_display.hpp"
#include "lumi/platform/code_pages.hpp"
#include "lumi/regex/regex.hpp"
#include "lumi/text/strings.hpp"
#include "lumi/text/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace lumi::agent {

using text::ContainsAny;

namespace {

using regex::Option;
using regex::Regex;

constexpr char32_t kReplacement = U'\uFFFD';

// Control characters count as damage, except the line breaks and tabs that normal output contains.
bool IsBad(char32_t c) {
    return c == kReplacement || ((c < 0x20 || c == 0x7F) && c != '\r' && c != '\n' && c != '\t');
}

// Lower is better. A replacement character weighs ten times a stray control character, because it
// means that bytes were lost in that encoding.
int GarbleScore(const std::u32string& points) {
    int score = 0;
    for (const char32_t c : points) {
        if (c == kReplacement)
            score += 100;
        else if (IsBad(c))
            score += 10;
    }
    return score;
}

// Counts the precomposed syllables U+AC00 to U+D7A3, the tie-breaker between readings that are
// equally free of damage.
int HangulSyllables(const std::u32string& points) {
    return static_cast<int>(
        std::count_if(points.begin(), points.end(), [](char32_t c) { return c >= 0xAC00 && c <= 0xD7A3; }));
}

std::string VerificationMessage(std::string_view first, std::string_view folder, std::string_view version) {
    return std::string(first) +
           " 그래서 PC 폴더나 연결된 자료를 확인한 결과로 답할 수 없습니다. 작업 위치는 " +
           std::string(folder) + "입니다. 현재 런처는 v" + std::string(version) +
           "입니다. 런처 업데이트와 로컬 엔진 로그인을 확인한 뒤 다시 시도해 주세요.";
}

}  // namespace

// No cut here: a secret cut in two could slip past its pattern.
std::string MaskSecrets(std::string_view text) {
    static const Regex scheme("\\b(bearer|basic)\\s+[A-Za-z0-9._~+/=\\-]+", Option::kCaseless);
    static const Regex header("(authorization|proxy-authorization)\\s*[:=]\\s*[^\\s,;]+", Option::kCaseless);
    static const Regex apiKey("\\b(?:sk|pk|rk|ak)[-_][A-Za-z0-9._\\-]{6,}", Option::kCaseless);
    // Matches a name that contains one of the words, with up to 24 word characters on either side,
    // then ':' or '=' and a value of at least three characters. Name and value are replaced
    // together.
    static const Regex assignment(
        "[\"']?\\w{0,24}(?:api[_-]?key|access[_-]?token|refresh[_-]?token|client[_-]?secret|private[_-]?key|"
        "secret|password|passwd|pwd|token|oauth)\\w{0,24}[\"']?\\s*[:=]\\s*[\"']?[^\\s\"',;]{3,}",
        Option::kCaseless);
    // A key block spans lines, so the dot must match line breaks; the lazy repeat stops at the
    // first END line instead of swallowing text up to a later block.
    static const Regex pem("-----BEGIN [A-Z0-9 ]+-----.*?-----END [A-Z0-9 ]+-----", Option::kDotAll);
    static const Regex urlLogin("\\b([a-z]+)://[^\\s:@/]+:[^\\s@/]+@", Option::kCaseless);
    static const Regex jwt("\\beyJ[A-Za-z0-9_\\-]{3,}\\.[A-Za-z0-9_\\-]{6,}\\.[A-Za-z0-9_\\-]{6,}");
    // The scheme pattern has to run before the header one. "Authorization: Bearer abc" first
    // becomes "Authorization: Bearer [MASKED]"; the other way round, the header pattern would take
    // only the word "Bearer" and leave "abc" standing without its scheme.
    std::string out =
        scheme.ReplaceAll(text, [](const Regex::Groups& g) { return std::string(g[1]) + " [MASKED]"; });
    out = header.ReplaceAll(out, [](const Regex::Groups& g) { return std::string(g[1]) + ": [MASKED]"; });
    out = apiKey.ReplaceAll(out, "[MASKED_KEY]");
    out = assignment.ReplaceAll(out, "[MASKED_CRED]");
    out = pem.ReplaceAll(out, "[MASKED_PEM]");
    out = urlLogin.ReplaceAll(out, [](const Regex::Groups& g) { return std::string(g[1]) + "://[MASKED]@"; });
    return jwt.ReplaceAll(out, "[MASKED_JWT]");
}

namespace {

// Counters such as "output_tokens" are not secrets.
bool IsSecretName(std::string_view key) {
    const std::string name = text::ToLowerAscii(key);
    // Has to come before the word list, since "output_tokens" also contains "token".
    if (name.ends_with("tokens")) return false;
    return ContainsAny(name, {"password", "passwd", "pwd", "secret", "token", "api_key", "apikey", "api-key",
                              "private_key", "privatekey", "oauth", "credential"});
}

void MaskMembers(json::Json& value, int depth) {
    // Bounds the recursion; JSON held inside a string uses up a level as well.
    if (depth > 64) return;
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            // Only a string or a number is replaced as a whole. An object or array under such a
            // name is searched member by member instead.
            if (IsSecretName(it.key()) && (it->is_string() || it->is_number())) {
                *it = "[MASKED_CRED]";
            } else {
                MaskMembers(*it, depth + 1);
            }
        }
    } else if (value.is_array()) {
        for (json::Json& item : value)
            MaskMembers(item, depth + 1);
    } else if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        // A cheap look at the first character spares plain text a parse; only what could be an
        // object or array goes on.
        if (text.empty() || (text.front() != '{' && text.front() != '[')) return;
        auto inner = json::TryParse(text);
        if (!inner || !(inner->is_object() || inner->is_array())) return;
        MaskMembers(*inner, depth + 1);
        // The string is written back as compact JSON, so its spacing may change. Invalid UTF-8 is
        // replaced because the default handler would throw.
        value = inner->dump(-1, ' ', false, json::Json::error_handler_t::replace);
    }
}

}  // namespace

void MaskSecretMembers(json::Json& doc) {
    MaskMembers(doc, 0);
}

// Returns the best reading in text and all distinct readings, one per line, in signals, so that a
// search for an error phrase does not depend on the choice of encoding.
DecodedOutput DecodeProcessOutput(std::string_view bytes) {
    std::vector<std::string> candidates;
    const auto add = [&](std::optional<std::string> text) {
        // Failed, blank and repeated readings are dropped; plain ASCII therefore usually leaves a
        // single candidate.
        if (!text || text::IsBlank(*text)) return;
        if (std::find(candidates.begin(), candidates.end(), *text) == candidates.end()) {
            candidates.push_back(std::move(*text));
        }
    };
    add(text::ReplaceInvalidUtf8(bytes));
    add(platform::DecodeCodePage(bytes, 949));
    add(platform::DecodeCodePage(bytes, 51949));
    DecodedOutput out;
    int bestScore = 0;
    int bestHangul = 0;
    for (const std::string& candidate : candidates) {
        const std::u32string points = text::CodePoints(candidate);
        const int score = GarbleScore(points);
        const int hangul = HangulSyllables(points);
        // The first candidate is taken as it is, and a later one must be strictly better, so ties
        // go to UTF-8. For the bytes c7 d1 b5 b5 the UTF-8 reading contains replacement characters
        // and scores at least 100, while code page 949 gives two clean syllables and wins with 0.
        if (out.text.empty() || score < bestScore || (score == bestScore && hangul > bestHangul)) {
            out.text = candidate;
            bestScore = score;
            bestHangul = hangul;
        }
        if (!out.signals.empty()) out.signals += '\n';
        out.signals += candidate;
    }
    return out;
}

// Whether `number` stands in `text` as a number of its own, not as digits of a longer one ("cli.js:1412").
bool HasNumber(std::string_view text, std::string_view number) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // Goes on after a rejected hit: in "1429 then 429" the first match has a digit before it, and
    // the second one decides.
    for (auto at = text.find(number); at != std::string_view::npos; at = text.find(number, at + 1)) {
        const bool before = at > 0 && digit(text[at - 1]);
        const bool after = at + number.size() < text.size() && digit(text[at + number.size()]);
        if (!before && !after) return true;
    }
    return false;
}

bool IsRateLimit(std::string_view text) {
    const std::string lowered = text::ToLowerAscii(text);
    if (HasNumber(lowered, "429") || ContainsAny(lowered, {"rate_limit", "rate limit", "too many requests"}))
        return true;
    // "usage limit" alone is not enough, as ordinary text may mention one; it must also be said to
    // be reached or to reset.
    return lowered.find("usage limit") != std::string::npos && ContainsAny(lowered, {"reached", "reset"});
}

bool IsPreconditionFailed(std::string_view text) {
    return HasNumber(text, "412") || ContainsAny(text::ToLowerAscii(text), {"precondition"});
}

// Garbled means three bad characters in a row, or at least a fifth of the whole: 2 bad out of 10
// qualify, 1 out of 10 does not. Empty text is not garbled.
bool IsEncodingGarbled(std::string_view text) {
    const std::u32string points = text::CodePoints(text);
    if (points.empty()) return false;
    std::size_t bad = 0;
    std::size_t run = 0;
    for (const char32_t c : points) {
        if (!IsBad(c)) {
            run = 0;
            continue;
        }
        ++bad;
        if (++run >= 3) return true;
    }
    return bad * 5 >= points.size();
}

std::string RateLimitMessage(std::string_view raw, std::optional<std::int64_t> retryAfterSeconds) {
    static const Regex wait("(?:retry-after|retry after|try again in)[^0-9]{0,20}(\\d+)", Option::kCaseless);
    std::optional<std::int64_t> seconds = retryAfterSeconds;
    // A wait named in the text overrides the one passed in. A number that overflows, or a zero, is
    // ignored and the passed value stays.
    if (const auto groups = wait.SearchGroups(raw)) {
        std::int64_t found = 0;
        const std::string_view digits = (*groups)[1];
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), found);
        if (error == std::errc() && found > 0) seconds = found;
    }
    std::string text = "Tirval 429: 사용량 제한으로 로컬 작업을 이어가지 못했어요.";
    if (seconds && *seconds > 0) {
        // Rounds up to whole minutes so that the user is not sent back too early: 120 seconds
        // gives 2, 121 gives 3.
        text += " 약 " + std::to_string(std::max<std::int64_t>(1, (*seconds + 59) / 60)) +
                "분 뒤 다시 시도해 주세요.";
    } else {
        text += " 잠시 후 다시 시도해 주세요.";
    }
    return text +
           " 같은 실행 토큰으로 여러 작업이 동시에 돌고 있거나, 큰 폴더 검색으로 입력 한도를 넘긴 상태일 수 "
           "있어요. 지금은 "
           "반복 재시도하지 말고 잠깐 쉬었다가 더 좁은 폴더/파일명으로 다시 요청해 주세요.";
}

std::string PreconditionMessage(std::string_view) {
    return "Tirval 412: 로컬 실행 엔진의 인증 조건이 맞지 않아 작업을 이어가지 못했어요. PC 런처에서 Tirval "
           "로컬 엔진 "
           "로그인을 다시 확인하거나 실행 토큰을 갱신한 뒤 다시 시도해 주세요.";
}

// The order of the tests decides the message: a text naming both 429 and 412 is reported as a rate
// limit. What matches none is masked first and only then cut to 300 characters, so no credential
// is split before its pattern has seen it.
std::string UserSafeError(std::string_view raw) {
    if (text::IsBlank(raw)) return "Tirval 로컬 실행 오류";
    if (IsRateLimit(raw)) return RateLimitMessage(raw, std::nullopt);
    if (IsPreconditionFailed(raw)) return PreconditionMessage(raw);
    if (IsEncodingGarbled(raw)) return std::string(kEngineErrorText);
    return commands::RedactBrand(text::FirstChars(MaskSecrets(raw), 300));
}

std::string LocalVerificationFailedMessage(std::string_view folder, std::string_view version) {
    return VerificationMessage("Tirval 로컬 작업이 실제 파일 검색/읽기 도구를 실행하지 못하고 끝났어요.",
                               folder, version);
}

// The 120 seconds are part of the text and not a parameter; a change to the time limit has to be
// made here too.
std::string LocalVerificationTimeoutMessage(std::string_view folder, std::string_view version) {
    return VerificationMessage("Tirval 로컬 엔진이 120초 안에 파일 검색/읽기 도구를 시작하지 못했어요.",
                               folder, version);
}

// Keeps the end of the text, where the last thing a tool printed stands, and masks before cutting.
std::string MaskTelemetry(std::string_view text) {
    return std::string(text::LastChars(MaskSecrets(text), 1500));
}

std::string SanitizeUserText(std::string_view text) {
    if (text.empty()) return {};
    const std::u32string points = text::CodePoints(text);
    const auto replaced = static_cast<std::size_t>(std::count(points.begin(), points.end(), kReplacement));
    // Two fifths or more replacement characters make the text useless to a reader: 4 of 10
    // qualify, 3 of 10 do not. Control characters do not count here, unlike in IsEncodingGarbled.
    if (replaced * 5 >= points.size() * 2) return std::string(kEngineErrorText);
    return commands::SafeDisplay(text);
}

}  // namespace lumi::agent
