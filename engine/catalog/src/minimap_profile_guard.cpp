#include "lumi/catalog/minimap_profile_guard.hpp"

#include "lumi/platform/os_crypto.hpp"
#include "lumi/regex/regex.hpp"
#include "lumi/text/strings.hpp"
#include "lumi/text/utf8.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <unordered_set>
#include <variant>
#include <vector>

namespace lumi::catalog {

namespace {

// Caseless, so a letter of either case next to the word keeps it from counting: "CustEmail" and
// "telephone" are ordinary names, "cust_email" and "phone_no" are not.
const regex::Regex& SensitiveAscii() {
    static const regex::Regex pattern(
        "(?<![a-z])(pw|pwd|passwd|password|ssn|rrn|jumin|resident|biz_?no|business_?no|corp_?no|acct_?no|"
        "account_?no|passbook|iban|swift|bic|routing_?no|cvc|cvv|card_?no|creditcard|phone|tel|mobile|email|"
        "e_?mail|addr|address|zipcode|postcode|salary|payroll|net_?pay|gross_?pay|bonus|passport|license|"
        "driver_?lic|birth|dob|birthday|national_?id|gender|race|religion|ip_?addr|secret|apikey|api_?key|"
        "private_?key|access_?token|expir|valid_?thru|lat|lng|latitude|longitude|geo_?coord)(?![a-z])",
        regex::Option::kCaseless);
    return pattern;
}

// Korean words count anywhere in a name: Hangul has no case and names run words together.
const regex::Regex& SensitiveKo() {
    static const regex::Regex pattern(
        "비밀번호|암호|주민|주민등록|사업자등록|법인등록|법인번호|외국인등록|여권|운전면허|면허번호|계좌|"
        "예금주|"
        "통장|카드번호|보안코드|유효기간|연락처|전화번호|휴대|이메일|메일주소|주소|우편번호|급여|연봉|상여|"
        "성과급|"
        "성명|실명|생년월일|생일|성별|종교|건강|질병|병명|진단|혈액형|장애|지문|생체|위도|경도|좌표");
    return pattern;
}

template <std::size_t N>
bool IsOneOf(std::string_view type, const std::string_view (&names)[N]) {
    return std::any_of(std::begin(names), std::end(names),
                       [type](std::string_view name) { return text::EqualsIgnoreCaseAscii(type, name); });
}

// The value as text; nullopt for null and binary values.
std::optional<std::string> InvariantText(const db::Cell& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    if (const auto* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
    if (const auto* real = std::get_if<double>(&value)) {
        std::array<char, 32> buffer{};
        const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), *real);
        if (ec != std::errc()) return std::nullopt;
        return std::string(buffer.data(), end);
    }
    return std::nullopt;
}

}  // namespace

MinimapProfileGuard MinimapProfileGuard::ForThisPc() {
    return MinimapProfileGuard(platform::OsCrypto::ProtectsAtRest());
}

bool MinimapProfileGuard::IsSensitive(std::string_view field, std::string_view type, std::int32_t length) {
    if (field.empty()) return true;
    if (SensitiveAscii().Search(field) || SensitiveKo().Search(field)) return true;
    const std::string_view trimmed = text::Trim(type);
    if (IsOneOf(trimmed, kLargeOrBinaryTypes)) return true;
    return IsOneOf(trimmed, kCharTypes) && (length == -1 || length > kLargeCharThreshold);
}

std::optional<std::string> MinimapProfileGuard::MaskSample(std::string_view field, std::string_view type,
                                                           std::int32_t length, const db::Cell& value) const {
    if (!_mayStoreValues || IsSensitive(field, type, length)) return std::nullopt;
    auto raw = InvariantText(value);
    if (!raw) return std::nullopt;
    std::replace_if(
        raw->begin(), raw->end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    const std::string_view line = text::Trim(*raw);
    if (line.empty()) return std::nullopt;
    if (text::CharCount(line) <= kSampleChars) return std::string(line);
    return std::string(text::FirstChars(line, kSampleChars)) + "…";
}

std::optional<std::string> MinimapProfileGuard::JoinSamples(std::string_view field, std::string_view type,
                                                            std::int32_t length,
                                                            std::span<const db::Cell> values,
                                                            std::size_t max) const {
    if (!_mayStoreValues || IsSensitive(field, type, length)) return std::nullopt;
    std::vector<std::string> samples;
    std::unordered_set<std::string> seen;
    for (const auto& value : values) {
        if (samples.size() >= max) break;
        auto sample = MaskSample(field, type, length, value);
        if (sample && seen.insert(*sample).second) samples.push_back(std::move(*sample));
    }
    if (samples.empty()) return std::nullopt;
    std::string joined = samples.front();
    for (std::size_t i = 1; i < samples.size(); ++i)
        joined += ", " + samples[i];
    return joined;
}

}  // namespace lumi::catalog
