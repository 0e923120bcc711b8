#pragma once

#include "lumi/json/json.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lumi::launcher::signin {

inline constexpr const char* kTimedOut = "로그인 시간이 초과됐습니다.";
inline constexpr const char* kNoCode = "인증 코드를 받지 못했습니다.";
inline constexpr const char* kSignInFailed = "로그인 실패";

struct SignInConfig {
    std::string clientId;
    std::string serviceBaseUrl;
    // Google's OAuth authorization endpoint, or a stand-in for it.
    std::string authEndpoint;
    std::chrono::milliseconds waitLimit = std::chrono::minutes(5);
    std::optional<std::filesystem::path> caFile;
    // Shows a URL in the default browser; the error text on failure.
    std::function<std::optional<std::string>(const std::string& url)> openUrl;
};

struct SignInResult {
    std::string jwt;
    std::string name;
    std::string email;

    json::Json ToJson() const { return json::Json{{"jwt", jwt}, {"name", name}, {"email", email}}; }
};

// The result, or the one error text the sign-in ends with.
struct SignInOutcome {
    std::optional<SignInResult> result;
    std::string error;
};

// The whole sign-in: PKCE, loopback listener, browser, the wait for the redirect, and the exchange of the
// code at the web service. Blocks; each call has its own listener, verifier and wait.
SignInOutcome google_login(const SignInConfig& config);

// Pieces of the flow, on their own for tests.
std::string AuthorizationUrl(const SignInConfig& config, const std::string& redirectUri,
                             const std::string& challenge);
// The first "code" of a request target's query, percent-decoded (kept undecoded when that is not UTF-8);
// empty when there is none.
std::string ExtractCode(std::string_view target);
// The web service's answer to the exchange, whatever its status.
SignInOutcome InterpretExchangeResponse(std::string_view body);

}  // namespace lumi::launcher::signin
