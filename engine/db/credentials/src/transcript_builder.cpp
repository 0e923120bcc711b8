/*
 * Derives the safety number by hashing tag and fingerprint, writing the digest as a decimal number
 * and cutting its leading digits into groups. The base64url helpers only forward to the text
 * library.
 */
#include "lumi/db/transcript_builder.hpp"

#include "lumi/crypto/sha256.hpp"
#include "lumi/state/deployment_settings.hpp"
#include "lumi/text/base64.hpp"

#include <algorithm>
#include <array>

namespace lumi::db {

namespace {

// The decimal digits of a big-endian unsigned integer, most significant first, without leading zeros.
std::string ToDecimal(crypto::ByteView bigEndian) {
    std::vector<std::uint8_t> n(bigEndian.begin(), bigEndian.end());
    std::string digits;
    while (std::any_of(n.begin(), n.end(), [](std::uint8_t b) { return b != 0; })) {
        unsigned remainder = 0;
        // One pass divides the whole number by 10 and leaves its last digit as the remainder. For
        // {1, 44}, which is 300, the passes give 0, 0, 3, reversed to "300". The value is at most
        // 9 * 256 + 255 = 2559, so each quotient fits a byte.
        for (std::uint8_t& b : n) {
            const unsigned value = (remainder << 8) | b;
            b = static_cast<std::uint8_t>(value / 10);
            remainder = value % 10;
        }
        digits += static_cast<char>('0' + remainder);
    }
    std::reverse(digits.begin(), digits.end());
    return digits;
}

}  // namespace

std::string TranscriptBuilder::SafetyNumber(std::string_view fingerprint) {
    return SafetyNumber(fingerprint, state::deployment::kSafetyNumberTag);
}

std::string TranscriptBuilder::SafetyNumber(std::string_view fingerprint, std::string_view tag) {
    const crypto::Sha256Digest digest = crypto::Sha256(std::string(tag) + std::string(fingerprint));
    std::string decimal = ToDecimal(digest);
    // A 256-bit number has at most 78 digits. Padding to that width keeps each group at a fixed
    // place; the first 60 digits are used.
    decimal.insert(0, 78 - std::min<std::size_t>(decimal.size(), 78), '0');
    std::string out;
    for (std::size_t group = 0; group < 12; ++group) {
        if (group > 0) out += ' ';
        out += decimal.substr(group * 5, 5);
    }
    return out;
}

std::string TranscriptBuilder::Base64Url(crypto::ByteView data) {
    return text::Base64UrlEncode(data);
}

std::optional<crypto::Bytes> TranscriptBuilder::FromBase64Url(std::string_view text) {
    return text::Base64UrlDecode(text);
}

}  // namespace lumi::db
