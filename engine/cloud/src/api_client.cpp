/*
 * Sends the application's HTTP calls to two servers, the web service and the worker, and turns the
 * answers into results. Web-service calls carry the user's session JWT. Worker calls first post to
 * the web service for a worker token and then use that as their bearer. Requests pass through
 * Exchange, which throws on cancellation and transport errors, while the answers namespace reads
 * the bodies. Web-service methods let those exceptions out; worker methods turn failures after the
 * token step into a result value. Despite the Async names, methods block until they have their
 * result.
 */
#include "lumi/cloud/api_client.hpp"

#include "lumi/cloud/api_answers.hpp"

#include "lumi/http/http_client.hpp"
#include "lumi/http/status_name.hpp"
#include "lumi/state/app_config.hpp"
#include "lumi/state/session_store.hpp"
#include "lumi/text/percent.hpp"

namespace lumi::cloud {

namespace {

using json::Json;
using state::AppConfig;

// Whatever status the server sent, success or not. Only 200 to 299 counts as ok, so 204 does and
// 304 does not.
struct Answer {
    long status = 0;
    std::string body;
    bool ok() const { return status >= 200 && status < 300; }
};

// A null body means that none is sent and no Content-Type is set. The pointer is read only during
// this call, so the caller's object need not live longer.
http::HttpRequest NewRequest(std::string method, std::string url, const Json* body) {
    http::HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.timeout = ApiClient::kTimeout;
    if (body) {
        request.body = body->dump();
        request.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    }
    return request;
}

// A web-service request, with the signed-in user's JWT when there is one.
http::HttpRequest Build(std::string method, const std::string& path, const Json* body) {
    // WorkerBaseUrl is the base for the web service; the worker itself is reached through
    // WorkerHttpOrigin in BuildWithToken.
    auto request = NewRequest(std::move(method), AppConfig::WorkerBaseUrl() + path, body);
    // Loaded again for each request, so signing in or out applies from the next call. With no
    // session the request still goes out, only without the Authorization header.
    const auto session = state::SessionStore::Load();
    if (session && session->Jwt && !session->Jwt->empty())
        request.headers.emplace_back("Authorization", "Bearer " + *session->Jwt);
    return request;
}

// A worker request, always with the given token.
http::HttpRequest BuildWithToken(std::string method, const std::string& path, const Json* body,
                                 const std::string& bearer) {
    auto request = NewRequest(std::move(method), AppConfig::WorkerHttpOrigin() + path, body);
    request.headers.emplace_back("Authorization", "Bearer " + bearer);
    return request;
}

// An error status is not an exception here: a 500 comes back as an Answer, and the caller decides
// what it means.
Answer Exchange(http::HttpRequest request, std::stop_token stop) {
    request.stop = std::move(stop);
    auto result = http::Send(request);
    // Checked before the missing response, so that a call the user stopped is not reported as a
    // transport error.
    if (result.cancelled) throw ApiCancelled();
    if (!result.response) throw ApiError(result.error);
    return {result.response->status, std::move(result.response->body)};
}

Json ParseAnswer(const std::string& body) {
    std::string error;
    auto doc = json::TryParse(body, &error);
    if (!doc) throw ApiError("the answer is not valid JSON: " + error);
    return std::move(*doc);
}

// For values placed in a URL, so that a character such as "&" inside an id does not start a new
// parameter.
std::string Escape(const std::string& value) {
    return text::PercentEncode(value);
}

// Starts the query with "?", so it has to come directly after the path, with further parameters
// appended behind it.
std::string OrgQuery(const std::string& orgId) {
    return "?orgId=" + Escape(orgId);
}

// Starts with "&", so it can only follow OrgQuery: for org "o1", after 40 and limit 100, the two
// give "?orgId=o1&after=40&limit=100".
std::string PagingQuery(std::int64_t after, std::int32_t limit) {
    return "&after=" + std::to_string(after) + "&limit=" + std::to_string(limit);
}

// Runs one worker operation: a fresh worker token first (its failures propagate), then `call`, whose
// failures all become `failed(message)`.
template <class Result, class Call, class Failed>
Result WithWorkerToken(const std::string& orgId, std::stop_token stop, Result noToken, Call call,
                       Failed failed) {
    // Stands outside the try on purpose: a cancelled or failed token request reaches the caller as
    // an exception, even from methods that otherwise report failure by value.
    const auto token = ApiClient::FetchWorkerTokenAsync(orgId, stop);
    // No token without an exception means that the web service refused, sent an empty body, or
    // gave an answer from which no token could be read.
    if (!token) return noToken;
    try {
        return call(token->Token, stop);
    } catch (const std::exception& e) {
        return failed(e.what());
    }
}

// A worker GET whose 2xx body `read` turns into the result; any other answer or failure gives `failure`.
template <class Result, class Read>
Result WorkerRead(const std::string& orgId, const std::string& path, std::stop_token stop, Result failure,
                  Read read) {
    // Result is named explicitly because callers pass values such as nullopt, from which it could
    // not be deduced. The lambdas capture by reference, which holds because they run before this
    // function returns.
    return WithWorkerToken<Result>(
        orgId, stop, failure,
        [&](const std::string& token, std::stop_token s) -> Result {
            const Answer answer = Exchange(BuildWithToken("GET", path, nullptr, token), s);
            if (!answer.ok()) return failure;
            // Runs inside the try of WithWorkerToken, so an exception thrown while reading the
            // body also ends as `failure`.
            return read(answer.body);
        },
        [&](const std::string&) { return failure; });
}

// Success carries no error text. Otherwise the text is, in order of preference, the error field of
// the answer, the name of the status, or the message of the exception; "worker_token" marks a
// change that was never sent for lack of a token.
ChangeResult WorkerChange(const std::string& orgId, const std::string& method, const std::string& path,
                          const Json* body, std::stop_token stop) {
    return WithWorkerToken<ChangeResult>(
        orgId, stop, ChangeResult{false, "worker_token"},
        [&](const std::string& token, std::stop_token s) -> ChangeResult {
            const Answer answer = Exchange(BuildWithToken(method, path, body, token), s);
            if (answer.ok()) return {true, std::nullopt};
            if (auto error = answers::ErrorField(answer.body)) return {false, error};
            return {false, http::StatusName(answer.status)};
        },
        [](const std::string& message) {
            return ChangeResult{false, message};
        });
}

}  // namespace

// Returns nothing when the server answers outside 2xx. Transport errors, cancellation and a body
// that is not JSON throw instead, so callers have to handle both.
std::optional<Json> ApiClient::GetAsync(const std::string& path, std::stop_token stop) {
    const Answer answer = Exchange(Build("GET", path, nullptr), stop);
    if (!answer.ok()) return std::nullopt;
    return ParseAnswer(answer.body);
}

std::optional<Json> ApiClient::GetWithWorkspaceAsync(const std::string& path, const std::string& workspaceId,
                                                     std::stop_token stop) {
    auto request = Build("GET", path, nullptr);
    request.headers.emplace_back("X-Workspace-Id", workspaceId);
    const Answer answer = Exchange(std::move(request), stop);
    if (!answer.ok()) return std::nullopt;
    return ParseAnswer(answer.body);
}

std::optional<Json> ApiClient::PostAsync(const std::string& path, const Json& body, std::stop_token stop) {
    const Answer answer = Exchange(Build("POST", path, &body), stop);
    // An empty 2xx body counts as no answer here, while the GET methods hand it to the parser.
    if (!answer.ok() || answer.body.empty()) return std::nullopt;
    return ParseAnswer(answer.body);
}

std::vector<WorkspaceInfo> ApiClient::GetWorkspacesAsync(std::stop_token stop) {
    const auto doc = GetAsync("/api/me/organizations", stop);
    // A refused request gives the same empty list as a user without workspaces; only failures that
    // throw can be told apart.
    return doc ? answers::Workspaces(*doc) : std::vector<WorkspaceInfo>{};
}

// Sent through PostAsync, so the user's session JWT is what the worker token is exchanged for.
// Nothing is cached: each worker operation costs this extra round trip.
std::optional<WorkerToken> ApiClient::FetchWorkerTokenAsync(const std::string& orgId, std::stop_token stop) {
    const auto doc = PostAsync("/api/auth/worker-token", Json{{"orgId", orgId}}, stop);
    return doc ? answers::WorkerTokenFrom(*doc) : std::nullopt;
}

std::string ApiClient::FetchWorkerRoleAsync(const std::string& orgId, std::stop_token stop) {
    const auto token = FetchWorkerTokenAsync(orgId, stop);
    // An empty role also stands for a missing token, and IsOwnerAdmin then answers false.
    return token ? DecodeJwtRole(token->Token) : std::string();
}

// Compares exactly, so "Owner" with a capital does not match.
bool ApiClient::IsOwnerAdmin(const std::string& role) {
    return role == "owner" || role == "admin";
}

std::string ApiClient::DecodeJwtRole(const std::string& token) {
    return answers::JwtRole(token);
}

std::vector<DbConnectionInfo> ApiClient::ListDbConnectionsAsync(const std::string& orgId,
                                                                std::stop_token stop) {
    using List = std::vector<DbConnectionInfo>;
    return WorkerRead<List>(
        orgId, "/db-connections" + OrgQuery(orgId), stop, List{},
        [](const std::string& body) { return answers::DbConnections(body).value_or(List{}); });
}

// Optional members are left out of the body altogether, not sent as empty: an empty connectorKey
// or location is treated like an absent one.
ChangeResult ApiClient::RegisterDbConnectionAsync(const std::string& orgId, const std::string& connectionRef,
                                                  const std::string& engine, const std::string& displayName,
                                                  const std::optional<std::string>& connectorKey,
                                                  const std::map<std::string, std::string>* location,
                                                  std::stop_token stop) {
    Json body = Json::object();
    body["connectionRef"] = connectionRef;
    body["engine"] = engine;
    body["displayName"] = displayName;
    if (connectorKey && !connectorKey->empty()) body["connectorKey"] = *connectorKey;
    if (location && !location->empty()) {
        Json map = Json::object();
        for (const auto& [key, value] : *location)
            map[key] = value;
        body["location"] = std::move(map);
    }
    // Passing the address of a local is fine because the whole exchange ends before this call
    // returns.
    return WorkerChange(orgId, "POST", "/db-connections" + OrgQuery(orgId), &body, stop);
}

ChangeResult ApiClient::DisableDbConnectionAsync(const std::string& orgId, const std::string& connectionRef,
                                                 std::stop_token stop) {
    // The reference is part of the path here and not of the query: for "r1" and org "o1" the
    // target is "/db-connections/r1?orgId=o1". The null body also means no Content-Type header.
    return WorkerChange(orgId, "DELETE", "/db-connections/" + Escape(connectionRef) + OrgQuery(orgId),
                        nullptr, stop);
}

// Unlike ListDbConnectionsAsync, this keeps failure apart from an empty answer: nullopt means the
// references are unknown, so it must not be taken for "none active".
std::optional<std::vector<std::string>> ApiClient::FetchActiveConnRefsAsync(const std::string& orgId,
                                                                            std::stop_token stop) {
    return WorkerRead<std::optional<std::vector<std::string>>>(
        orgId, "/connector-active-refs" + OrgQuery(orgId), stop, std::nullopt, answers::ActiveConnRefs);
}

std::optional<std::string> ApiClient::FetchConnectorCatalogRawAsync(const std::string& orgId,
                                                                    std::stop_token stop) {
    // The body is returned as received, without parsing, so a value here does not promise valid
    // JSON.
    return WorkerRead<std::optional<std::string>>(orgId, "/connector-catalog" + OrgQuery(orgId), stop,
                                                  std::nullopt, [](const std::string& body) { return body; });
}

bool ApiClient::ReportConnectorSchemaAsync(const std::string& orgId, const std::string& connectionRef,
                                           const Json& schema, std::stop_token stop) {
    const Json body{{"connectionRef", connectionRef}, {"schema", schema}};
    return WithWorkerToken<bool>(
        orgId, stop, false,
        [&](const std::string& token, std::stop_token s) {
            // Any 2xx is success and the answer's body is ignored. False covers a refusal, a
            // failed exchange and a missing token alike, but a token request that throws still
            // reaches the caller.
            return Exchange(BuildWithToken("POST", "/connector-schema" + OrgQuery(orgId), &body, token), s)
                .ok();
        },
        [](const std::string&) { return false; });
}

MirrorPushResult ApiClient::PushDbMirrorAsync(const std::string& orgId, const std::string& sourceDb,
                                              const Json& rows, std::stop_token stop) {
    const Json body{{"sourceDb", sourceDb}, {"rows", rows}};
    // A default result stands for rows that were not taken, whether the token was missing, the
    // worker refused or the exchange failed.
    return WithWorkerToken<MirrorPushResult>(
        orgId, stop, MirrorPushResult{},
        [&](const std::string& token, std::stop_token s) {
            const Answer answer =
                Exchange(BuildWithToken("POST", "/db-mirror-sync" + OrgQuery(orgId), &body, token), s);
            if (!answer.ok()) return MirrorPushResult{};
            // The rows were taken; an unreadable answer only loses the quota flag.
            return MirrorPushResult{true, answers::OverFlag(answer.body)};
        },
        [](const std::string&) { return MirrorPushResult{}; });
}

std::optional<PullPage<MirrorRestoreRow>> ApiClient::PullDbMirrorAsync(const std::string& orgId,
                                                                       const std::string& sourceDb,
                                                                       std::int64_t after, std::int32_t limit,
                                                                       std::stop_token stop) {
    const std::string path =
        "/db-mirror-restore" + OrgQuery(orgId) + "&sourceDb=" + Escape(sourceDb) + PagingQuery(after, limit);
    return WorkerRead<std::optional<PullPage<MirrorRestoreRow>>>(
        orgId, path, stop, std::nullopt,
        [after](const std::string& body) { return answers::MirrorRestorePage(body, after); });
}

std::optional<PullPage<ChatMirrorRow>> ApiClient::PullChatMirrorAsync(const std::string& orgId,
                                                                      std::int64_t after, std::int32_t limit,
                                                                      std::stop_token stop) {
    // The lambda copies `after`, so the page is read with the same position that was asked for in
    // the query.
    return WorkerRead<std::optional<PullPage<ChatMirrorRow>>>(
        orgId, "/chat-mirror-pull" + OrgQuery(orgId) + PagingQuery(after, limit), stop, std::nullopt,
        [after](const std::string& body) { return answers::ChatMirrorPage(body, after); });
}

std::optional<PullPage<ConvMetaRow>> ApiClient::PullConvMetaAsync(const std::string& orgId,
                                                                  std::int64_t after, std::int32_t limit,
                                                                  std::stop_token stop) {
    // nullopt means that the page could not be fetched or read, so a caller that pages through the
    // rows should not take it for the end of the data.
    return WorkerRead<std::optional<PullPage<ConvMetaRow>>>(
        orgId, "/conv-meta-pull" + OrgQuery(orgId) + PagingQuery(after, limit), stop, std::nullopt,
        [after](const std::string& body) { return answers::ConvMetaPage(body, after); });
}

}  // namespace lumi::cloud
