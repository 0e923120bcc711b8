#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace lumi::json {

// Member order is part of several wire and file formats, so every document keeps insertion order.
using Json = nlohmann::ordered_json;

// Deep enough for every document this system reads; bounds what a hostile input can make us hold.
inline constexpr int kDefaultMaxDepth = 64;

// Parses `text` as one JSON document; nullopt for invalid JSON, ill-formed UTF-8 or nesting deeper than
// `maxDepth`. Never throws.
std::optional<Json> TryParse(std::string_view text, int maxDepth = kDefaultMaxDepth);

// As TryParse, and on failure `*error` says what was wrong and where.
std::optional<Json> TryParse(std::string_view text, std::string* error, int maxDepth = kDefaultMaxDepth);

// The member `key` of `obj` when it is a string; nullopt when `obj` is not an object, the member is
// missing, or it holds anything else (numbers, booleans and null count as absent).
std::optional<std::string> StrOrNull(const Json& obj, std::string_view key);

// A JSON string, or JSON null for an absent text.
Json NullableString(const std::optional<std::string>& value);

}  // namespace lumi::json
