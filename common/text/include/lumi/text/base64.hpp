#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// RFC 4648 base64 (section 4) and base64url (section 5).
namespace lumi::text {

std::string Base64Encode(std::span<const std::uint8_t> data);
std::string Base64Encode(std::string_view data);

// Base64url is always written without padding.
std::string Base64UrlEncode(std::span<const std::uint8_t> data);
std::string Base64UrlEncode(std::string_view data);

// Strict standard base64: the standard alphabet only, padded to a multiple of four, no blanks, and no
// stray bits in the last group. nullopt for anything else.
std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

// Base64url as peers write it: "-" and "_" are read as "+" and "/" (so the standard alphabet is read too)
// and missing padding is restored before strict decoding.
std::optional<std::vector<std::uint8_t>> Base64UrlDecode(std::string_view text);

}  // namespace lumi::text
