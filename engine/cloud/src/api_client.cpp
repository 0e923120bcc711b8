#include "lumi/cloud/api_client.hpp"

#include "lumi/host/app_config.hpp"
#include "lumi/host/session_store.hpp"
#include "lumi/http/http_client.hpp"
#include "lumi/http/status_name.hpp"
#include "lumi/text/base64.hpp"
#include "lumi/text/percent.hpp"
#include "lumi/text/strings.hpp"

#include <limits>

namespace lumi::cloud {

namespace {

using host::AppConfig;
using json::Json;

struct Answer {
    long status = 0;
    std::string body;
    bool ok() const { return status >= 200 && status < 300; }
};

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
    auto request = NewRequest(std::move(method), AppConfig::WorkerBaseUrl() + path, body);
    const auto session = host::SessionStore::Load();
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

Answer Exchange(http::HttpRequest request, std::stop_token stop) {
    request.stop = std::move(stop);
    auto result = http::Send(request);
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

// Member readers: a missing member or one of another kind reads as the empty text, false or absent.
std::string JStr(const Json& obj, std::string_view key) {
    return json::StrOrNull(obj, key).value_or("");
}

const Json* Member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

bool JFlag(const Json& obj, std::string_view key) {
    const Json* value = Member(obj, key);
    return value && value->is_boolean() && value->get<bool>();
}

// A JSON integer that fits in T.
template <class T>
std::optional<T> JInteger(const Json* value) {
    if (!value || !value->is_number_integer()) return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto v = value->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
        return static_cast<T>(v);
    }
    const auto v = value->get<std::int64_t>();
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(v);
}

std::string Escape(const std::string& value) {
    return text::PercentEncode(value);
}

std::string OrgQuery(const std::string& orgId) {
    return "?orgId=" + Escape(orgId);
}

// The "error" text of a failed answer; nullopt for an empty body, invalid JSON or no such string.
std::optional<std::string> ErrorField(const std::string& body) {
    if (body.empty()) return std::nullopt;
    auto doc = json::TryParse(body);
    return doc ? json::StrOrNull(*doc, "error") : std::nullopt;
}

// Runs one worker operation: a fresh worker token first (its failures propagate), then `call`, whose
// failures all become `failed(message)`.
template <class Result, class Call, class Failed>
Result WithWorkerToken(const std::string& orgId, std::stop_token stop, Result noToken, Call call,
                       Failed failed) {
    const auto token = ApiClient::FetchWorkerTokenAsync(orgId, stop);
    if (!token) return noToken;
    try {
        return call(token->Token, stop);
    } catch (const std::exception& e) {
        return failed(e.what());
    }
}

ChangeResult ChangeOutcome(const Answer& answer) {
    if (answer.ok()) return {true, std::nullopt};
    if (auto error = ErrorField(answer.body)) return {false, error};
    return {false, http::StatusName(answer.status)};
}

// The common shape of a cursor page; `readRow` returns nullopt for rows without their key fields.
template <class Row, class ReadRow>
std::optional<PullPage<Row>> PullPageFrom(const Answer& answer, std::int64_t after, ReadRow readRow) {
    if (!answer.ok()) return std::nullopt;
    const Json doc = ParseAnswer(answer.body);
    if (!doc.is_object()) return std::nullopt;
    PullPage<Row> page;
    page.NextCursor = after;
    if (const Json* rows = Member(doc, "rows"); rows && rows->is_array()) {
        for (const Json& element : *rows) {
            if (auto row = readRow(element)) page.Rows.push_back(std::move(*row));
        }
    }
    if (const Json* cursor = Member(doc, "nextCursor"); cursor && cursor->is_number()) {
        auto value = JInteger<std::int64_t>(cursor);
        if (!value) return std::nullopt;  // a fraction or a cursor beyond 64 bits cannot be followed
        page.NextCursor = *value;
    }
    page.Done = JFlag(doc, "done");
    return page;
}

std::string PagingQuery(std::int64_t after, std::int32_t limit) {
    return "&after=" + std::to_string(after) + "&limit=" + std::to_string(limit);
}

template <class Row, class ReadRow>
std::optional<PullPage<Row>> Pull(const std::string& orgId, const std::string& path, std::int64_t after,
                                  std::stop_token stop, ReadRow readRow) {
    return WithWorkerToken<std::optional<PullPage<Row>>>(
        orgId, stop, std::nullopt,
        [&](const std::string& token, std::stop_token s) {
            return PullPageFrom<Row>(Exchange(BuildWithToken("GET", path, nullptr, token), s), after,
                                     readRow);
        },
        [](const std::string&) { return std::nullopt; });
}

}  // namespace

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
    if (!answer.ok() || answer.body.empty()) return std::nullopt;
    return ParseAnswer(answer.body);
}

std::vector<WorkspaceInfo> ApiClient::GetWorkspacesAsync(std::stop_token stop) {
    std::vector<WorkspaceInfo> list;
    const auto doc = GetAsync("/api/me/organizations", stop);
    const Json* orgs = doc ? Member(*doc, "organizations") : nullptr;
    if (!orgs || !orgs->is_array()) return list;
    for (const Json& entry : *orgs) {
        auto id = json::StrOrNull(entry, "org_id");
        if (!id) continue;
        WorkspaceInfo info;
        info.WorkspaceId = *id;
        info.Name = json::StrOrNull(entry, "org_name").value_or(*id);
        info.Role = json::StrOrNull(entry, "role").value_or("member");
        info.Locale = json::StrOrNull(entry, "locale");
        list.push_back(std::move(info));
    }
    return list;
}

std::optional<WorkerToken> ApiClient::FetchWorkerTokenAsync(const std::string& orgId, std::stop_token stop) {
    const auto doc = PostAsync("/api/auth/worker-token", Json{{"orgId", orgId}}, stop);
    if (!doc) return std::nullopt;
    auto token = json::StrOrNull(*doc, "token");
    if (!token) return std::nullopt;
    // A lifetime that is missing, not a whole number or out of range reads as the usual 15 minutes.
    return WorkerToken{*token, JInteger<std::int32_t>(Member(*doc, "expiresIn")).value_or(900)};
}

std::string ApiClient::FetchWorkerRoleAsync(const std::string& orgId, std::stop_token stop) {
    const auto token = FetchWorkerTokenAsync(orgId, stop);
    return token ? DecodeJwtRole(token->Token) : std::string();
}

bool ApiClient::IsOwnerAdmin(const std::string& role) {
    return role == "owner" || role == "admin";
}

std::string ApiClient::DecodeJwtRole(const std::string& token) {
    const auto firstDot = token.find('.');
    if (firstDot == std::string::npos) return {};
    const auto secondDot = token.find('.', firstDot + 1);
    const auto payload = text::Base64UrlDecode(std::string_view(token).substr(
        firstDot + 1, secondDot == std::string::npos ? std::string::npos : secondDot - firstDot - 1));
    if (!payload) return {};
    auto doc =
        json::TryParse(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
    return doc ? json::StrOrNull(*doc, "role").value_or("") : std::string();
}

std::vector<DbConnectionInfo> ApiClient::ListDbConnectionsAsync(const std::string& orgId,
                                                                std::stop_token stop) {
    using List = std::vector<DbConnectionInfo>;
    return WithWorkerToken<List>(
        orgId, stop, List{},
        [&](const std::string& token, std::stop_token s) {
            const Answer answer =
                Exchange(BuildWithToken("GET", "/db-connections" + OrgQuery(orgId), nullptr, token), s);
            List list;
            if (!answer.ok()) return list;
            const Json doc = ParseAnswer(answer.body);
            const Json* connections = Member(doc, "connections");
            if (!connections || !connections->is_array()) return list;
            for (const Json& c : *connections) {
                if (!c.is_object()) continue;
                list.push_back({JStr(c, "connectionRef"), JStr(c, "engine"), JStr(c, "kind"),
                                JStr(c, "displayName"), JFlag(c, "readOnly"), JStr(c, "status")});
            }
            return list;
        },
        [](const std::string&) { return List{}; });
}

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
    return WithWorkerToken<ChangeResult>(
        orgId, stop, ChangeResult{false, "worker_token"},
        [&](const std::string& token, std::stop_token s) {
            return ChangeOutcome(
                Exchange(BuildWithToken("POST", "/db-connections" + OrgQuery(orgId), &body, token), s));
        },
        [](const std::string& message) {
            return ChangeResult{false, message};
        });
}

ChangeResult ApiClient::DisableDbConnectionAsync(const std::string& orgId, const std::string& connectionRef,
                                                 std::stop_token stop) {
    const std::string path = "/db-connections/" + Escape(connectionRef) + OrgQuery(orgId);
    return WithWorkerToken<ChangeResult>(
        orgId, stop, ChangeResult{false, "worker_token"},
        [&](const std::string& token, std::stop_token s) {
            return ChangeOutcome(Exchange(BuildWithToken("DELETE", path, nullptr, token), s));
        },
        [](const std::string& message) {
            return ChangeResult{false, message};
        });
}

std::optional<std::vector<std::string>> ApiClient::FetchActiveConnRefsAsync(const std::string& orgId,
                                                                            std::stop_token stop) {
    using Refs = std::optional<std::vector<std::string>>;
    return WithWorkerToken<Refs>(
        orgId, stop, std::nullopt,
        [&](const std::string& token, std::stop_token s) -> Refs {
            const Answer answer = Exchange(
                BuildWithToken("GET", "/connector-active-refs" + OrgQuery(orgId), nullptr, token), s);
            if (!answer.ok() || answer.body.empty()) return std::nullopt;
            const Json doc = ParseAnswer(answer.body);
            const Json* refs = Member(doc, "refs");
            if (!JFlag(doc, "ok") || !refs || !refs->is_array()) return std::nullopt;
            std::vector<std::string> list;
            for (const Json& ref : *refs) {
                if (ref.is_string() && !text::IsBlank(ref.get_ref<const std::string&>()))
                    list.push_back(ref.get<std::string>());
            }
            return list;
        },
        [](const std::string&) { return std::nullopt; });
}

std::optional<std::string> ApiClient::FetchConnectorCatalogRawAsync(const std::string& orgId,
                                                                    std::stop_token stop) {
    using Raw = std::optional<std::string>;
    return WithWorkerToken<Raw>(
        orgId, stop, std::nullopt,
        [&](const std::string& token, std::stop_token s) -> Raw {
            Answer answer =
                Exchange(BuildWithToken("GET", "/connector-catalog" + OrgQuery(orgId), nullptr, token), s);
            if (!answer.ok()) return std::nullopt;
            return std::move(answer.body);
        },
        [](const std::string&) { return std::nullopt; });
}

bool ApiClient::ReportConnectorSchemaAsync(const std::string& orgId, const std::string& connectionRef,
                                           const Json& schema, std::stop_token stop) {
    const Json body{{"connectionRef", connectionRef}, {"schema", schema}};
    return WithWorkerToken<bool>(
        orgId, stop, false,
        [&](const std::string& token, std::stop_token s) {
            return Exchange(BuildWithToken("POST", "/connector-schema" + OrgQuery(orgId), &body, token), s)
                .ok();
        },
        [](const std::string&) { return false; });
}

MirrorPushResult ApiClient::PushDbMirrorAsync(const std::string& orgId, const std::string& sourceDb,
                                              const Json& rows, std::stop_token stop) {
    const Json body{{"sourceDb", sourceDb}, {"rows", rows}};
    return WithWorkerToken<MirrorPushResult>(
        orgId, stop, MirrorPushResult{},
        [&](const std::string& token, std::stop_token s) {
            const Answer answer =
                Exchange(BuildWithToken("POST", "/db-mirror-sync" + OrgQuery(orgId), &body, token), s);
            if (!answer.ok()) return MirrorPushResult{};
            // The rows were taken; an unreadable answer only loses the quota flag.
            const auto doc = json::TryParse(answer.body);
            return MirrorPushResult{true, doc && JFlag(*doc, "over")};
        },
        [](const std::string&) { return MirrorPushResult{}; });
}

std::optional<PullPage<MirrorRestoreRow>> ApiClient::PullDbMirrorAsync(const std::string& orgId,
                                                                       const std::string& sourceDb,
                                                                       std::int64_t after, std::int32_t limit,
                                                                       std::stop_token stop) {
    const std::string path =
        "/db-mirror-restore" + OrgQuery(orgId) + "&sourceDb=" + Escape(sourceDb) + PagingQuery(after, limit);
    return Pull<MirrorRestoreRow>(
        orgId, path, after, stop, [](const Json& r) -> std::optional<MirrorRestoreRow> {
            MirrorRestoreRow row{JStr(r, "db"), JStr(r, "table"), JStr(r, "pk"), {}, 0};
            if (const Json* value = Member(r, "json"); value && !value->is_null())
                row.Json = value->is_string() ? value->get<std::string>() : value->dump();
            if (const Json* deleted = Member(r, "deleted"))
                row.Deleted = (deleted->is_boolean() && deleted->get<bool>()) ||
                                      (deleted->is_number() && deleted->get<double>() != 0)
                                  ? 1
                                  : 0;
            if (row.Table.empty() || row.Pk.empty()) return std::nullopt;
            return row;
        });
}

std::optional<PullPage<ChatMirrorRow>> ApiClient::PullChatMirrorAsync(const std::string& orgId,
                                                                      std::int64_t after, std::int32_t limit,
                                                                      std::stop_token stop) {
    const std::string path = "/chat-mirror-pull" + OrgQuery(orgId) + PagingQuery(after, limit);
    return Pull<ChatMirrorRow>(orgId, path, after, stop, [](const Json& r) -> std::optional<ChatMirrorRow> {
        ChatMirrorRow row{JStr(r, "id"),   JStr(r, "conversationId"), JStr(r, "role"),
                          JStr(r, "text"), JStr(r, "fromLabel"),      JStr(r, "createdAt")};
        if (row.Id.empty()) return std::nullopt;
        return row;
    });
}

std::optional<PullPage<ConvMetaRow>> ApiClient::PullConvMetaAsync(const std::string& orgId,
                                                                  std::int64_t after, std::int32_t limit,
                                                                  std::stop_token stop) {
    const std::string path = "/conv-meta-pull" + OrgQuery(orgId) + PagingQuery(after, limit);
    return Pull<ConvMetaRow>(orgId, path, after, stop, [](const Json& r) -> std::optional<ConvMetaRow> {
        ConvMetaRow row{JStr(r, "id"), JStr(r, "userId"), JStr(r, "title"), JStr(r, "updatedAt")};
        if (row.Id.empty()) return std::nullopt;
        return row;
    });
}

}  // namespace lumi::cloud
