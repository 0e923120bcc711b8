#pragma once

#include "lumi/json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What an agent run tells the user and the cloud about the agent tool's failures: its error output decoded,
// classified and turned into fixed texts, and every diagnostic masked before it leaves the PC.
namespace lumi::agent {

inline constexpr std::string_view kEngineErrorText =
    "Tirval 로컬 엔진 오류 (자세한 내용은 _debug/last_run.log 확인)";

struct DecodedOutput {
    std::string text;     // the most readable decoding
    std::string signals;  // every distinct decoding, one per line, for classification
};

// The tool's error output as UTF-8, code page 949 and 51949 (Korean Windows); never throws.
DecodedOutput DecodeProcessOutput(std::string_view bytes);

bool IsRateLimit(std::string_view text);
bool IsPreconditionFailed(std::string_view text);
// Three bad characters (U+FFFD or control characters other than CR, LF, TAB) in a row, or a fifth of the
// text.
bool IsEncodingGarbled(std::string_view text);

// `retryAfterSeconds` is used when the raw text names no wait of its own.
std::string RateLimitMessage(std::string_view raw, std::optional<std::int64_t> retryAfterSeconds);
std::string PreconditionMessage(std::string_view raw);
// One line the user may see for a raw error: a fixed text for the known kinds, else its start, masked and
// brand-filtered.
std::string UserSafeError(std::string_view raw);
// `folder` is the working folder's name; `version` the Engine's.
std::string LocalVerificationFailedMessage(std::string_view folder, std::string_view version);
std::string LocalVerificationTimeoutMessage(std::string_view folder, std::string_view version);

// Credentials (bearer and basic values, authorization headers, API keys, key=value secrets, PEM blocks,
// passwords in URLs, JSON Web Tokens) masked.
std::string MaskSecrets(std::string_view text);
// Every value held under a secret's name (password, token, api_key, …) in a JSON document masked, whatever
// it holds (blanks, commas and quotes included), also in JSON carried inside its strings.
void MaskSecretMembers(json::Json& doc);
// MaskSecrets, then the last 1,500 characters kept.
std::string MaskTelemetry(std::string_view text);
// An answer for the user: the fixed engine-error text when two fifths of it is U+FFFD, else the display
// filter's form.
std::string SanitizeUserText(std::string_view text);

}  // namespace lumi::agent
