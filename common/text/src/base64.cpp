/*
 * Turns bytes into Base64 text and back, in the standard alphabet with padding and in the URL
 * alphabet without it. Both encoders run through one routine that takes the alphabet and the
 * padding as arguments. Decoding has a single strict path: the URL decoder rewrites its text into
 * the standard padded form and hands it on, so both refuse bad characters and stray bits alike.
 */
#include "lumi/text/base64.hpp"

#include <array>

namespace lumi::text {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::span<const std::uint8_t> data, std::string_view alphabet, bool pad) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t n =
            (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    const std::size_t rest = data.size() - i;
    // One byte fills two characters, the second padded with zero bits: "f" is 0x66, giving the
    // indexes 25 and 32, so "Zg".
    if (rest == 1) {
        const std::uint32_t n = std::uint32_t{data[i]} << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

// Zero is the value of 'A', so characters outside the alphabet need -1 as their mark. '=' is among
// them, which is how padding in the wrong place gets refused.
constexpr std::array<std::int8_t, 256> MakeDecodeTable() {
    std::array<std::int8_t, 256> table{};
    for (auto& v : table)
        v = -1;
    for (std::size_t i = 0; i < kStandard.size(); ++i) {
        table[static_cast<unsigned char>(kStandard[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}
constexpr auto kDecode = MakeDecodeTable();

std::span<const std::uint8_t> AsBytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> data) {
    return Encode(data, kStandard, true);
}
std::string Base64Encode(std::string_view data) {
    return Base64Encode(AsBytes(data));
}
std::string Base64UrlEncode(std::span<const std::uint8_t> data) {
    return Encode(data, kUrl, false);
}
std::string Base64UrlEncode(std::string_view data) {
    return Base64UrlEncode(AsBytes(data));
}

std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
    // Empty text passes and yields an empty vector, not nullopt.
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=')
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t body = text.size() - padding;

    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < body; ++i) {
        const std::int8_t v = kDecode[static_cast<unsigned char>(text[i])];
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        // At most six bits wait here before a character adds six more, so one byte at a time is
        // enough. Older bits shifted out of the top of `acc` have already been written.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    // Bits left over must be zero, or two different texts would decode to the same bytes.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

std::optional<std::vector<std::uint8_t>> Base64UrlDecode(std::string_view text) {
    std::string standard(text);
    for (char& c : standard) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    // A single character left over holds six bits, too few for a byte.
    if (standard.size() % 4 == 1) return std::nullopt;
    // Text that already has a '=' is not topped up, so it must be padded in full: "Zg" becomes
    // "Zg==", but "Zg=" stays three long and is refused.
    if (standard.find('=') == std::string::npos) standard.append((4 - standard.size() % 4) % 4, '=');
    return Base64Decode(standard);
}

}  // namespace lumi::text
