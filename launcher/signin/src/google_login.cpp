#include "lumi/launcher/signin/google_login.hpp"

#include "lumi/crypto/bytes.hpp"
#include "lumi/http/http_client.hpp"
#include "lumi/launcher/signin/loopback_listener.hpp"
#include "lumi/launcher/signin/pkce.hpp"
#include "lumi/launcher/signin/sign_in_page.hpp"
#include "lumi/text/percent.hpp"
#include "lumi/text/utf8.hpp"

#include <future>
#include <limits>
#include <thread>

namespace lumi::launcher::signin {

using json::Json;
using text::PercentDecode;
using text::PercentEncode;

namespace {

std::string TextMember(const Json& doc, const char* key) {
    return json::StrOrNull(doc, key).value_or("");
}

std::int64_t StatusMember(const Json& doc) {
    if (!doc.is_object()) return 0;
    auto it = doc.find("google_status");
    if (it == doc.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? 0
                   : static_cast<std::int64_t>(v);
    }
    return it->get<std::int64_t>();
}

// Wipes a text that held a secret before its memory is released.
void Wipe(std::string& s) {
    crypto::SecureZero(s.data(), s.size());
}

}  // namespace

std::string AuthorizationUrl(const SignInConfig& config, const std::string& redirectUri,
                             const std::string& challenge) {
    return config.authEndpoint + "?client_id=" + config.clientId +
           "&redirect_uri=" + PercentEncode(redirectUri) +
           "&response_type=code&scope=" + PercentEncode("openid email profile") +
           "&code_challenge=" + challenge +
           "&code_challenge_method=S256&access_type=offline&prompt=select_account";
}

std::string ExtractCode(std::string_view target) {
    const auto question = target.find('?');
    if (question == std::string_view::npos) return {};
    std::string_view query = target.substr(question + 1);
    for (;;) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        const auto eq = piece.find('=');
        if (piece.substr(0, eq) == "code") {
            const std::string_view raw =
                eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
            std::string decoded = PercentDecode(raw);
            if (text::ReplaceInvalidUtf8(decoded) != decoded) return std::string(raw);
            return decoded;
        }
        if (amp == std::string_view::npos) return {};
        query.remove_prefix(amp + 1);
    }
}

SignInOutcome InterpretExchangeResponse(std::string_view body) {
    std::string parseError;
    auto doc = json::TryParse(body, &parseError);
    if (!doc) return {std::nullopt, "error decoding response body: " + parseError};
    if (auto jwt = json::StrOrNull(*doc, "jwt")) {
        SignInResult result{*jwt, {}, {}};
        if (doc->is_object() && doc->contains("user")) {
            result.name = TextMember((*doc)["user"], "name");
            result.email = TextMember((*doc)["user"], "email");
        }
        return {std::move(result), {}};
    }
    const std::string message = json::StrOrNull(*doc, "error").value_or(kSignInFailed);
    const std::string gError = TextMember(*doc, "google_error");
    const std::string gDesc = TextMember(*doc, "google_error_description");
    const std::int64_t gStatus = StatusMember(*doc);
    const std::string gRaw = TextMember(*doc, "google_raw");
    // An empty `error` with nothing else would reject the sign-in with no text at all.
    if (gError.empty() && gRaw.empty()) return {std::nullopt, message.empty() ? kSignInFailed : message};
    return {std::nullopt,
            message + " [" + std::to_string(gStatus) + "] " + gError + ":" + gDesc + " " + gRaw};
}

SignInOutcome google_login(const SignInConfig& config) {
    PkcePair pkce = MakePkce();
    auto [bound, bindError] = LoopbackListener::Bind();
    if (!bound) return {std::nullopt, bindError};
    const std::shared_ptr<LoopbackListener> listener(std::move(bound));
    const std::string redirectUri = "http://127.0.0.1:" + std::to_string(listener->port()) + "/";

    // The loopback thread and this call share only the listener and a one-shot channel.
    auto channel = std::make_shared<std::promise<std::string>>();
    std::future<std::string> code = channel->get_future();
    try {
        std::thread([listener, channel]() mutable {
            auto request = listener->ServeOne(
                [](const LoopbackRequest& r) {
                    return sign_in_page(r.Header("accept-language").value_or(""));
                },
                "text/html; charset=utf-8");
            if (request) channel->set_value(ExtractCode(request->target));
            channel.reset();  // without a value the waiting side sees the channel closed
        }).detach();
    } catch (const std::exception& e) {
        return {std::nullopt, e.what()};
    }

    if (auto error = config.openUrl(AuthorizationUrl(config, redirectUri, pkce.challenge))) {
        listener->Close();
        return {std::nullopt, *error};
    }

    if (code.wait_for(config.waitLimit) != std::future_status::ready) {
        listener->Close();  // nobody is waiting for a late redirect any more
        return {std::nullopt, kTimedOut};
    }
    std::string authorizationCode;
    try {
        authorizationCode = code.get();
    } catch (const std::future_error&) {
        return {std::nullopt, kTimedOut};
    }
    if (authorizationCode.empty()) return {std::nullopt, kNoCode};

    std::string body =
        Json{{"code", authorizationCode}, {"code_verifier", pkce.verifier}, {"redirect_uri", redirectUri}}
            .dump();
    const auto answer =
        http::PostJson(config.serviceBaseUrl + "/api/auth/google/desktop", body, config.caFile);
    Wipe(body);
    Wipe(authorizationCode);
    Wipe(pkce.verifier);
    if (!answer.response) return {std::nullopt, answer.error};
    return InterpretExchangeResponse(answer.response->body);
}

}  // namespace lumi::launcher::signin
