#include "lumi/catalog/minimap_catalog.hpp"
#include "lumi/db/activation_names.hpp"
#include "lumi/db/scope_guards.hpp"
#include "lumi/log/log.hpp"
#include "lumi/platform/file_io.hpp"
#include "lumi/text/percent.hpp"
#include "lumi/text/strings.hpp"
#include "tool_support.hpp"

#include <algorithm>
#include <climits>

namespace lumi::db {

std::string ActivationEngine(std::string_view connectorKey) {
    const std::string key = text::ToLowerAscii(connectorKey);
    const auto has = [&](std::string_view part) { return key.find(part) != std::string::npos; };
    if (has("oracle")) return "oracle";
    if (has("mysql") || has("maria")) return "mysql";
    if (has("postgres") || has("pg")) return "postgres";
    if (has("slack")) return "slack";
    return "mssql";
}

std::string ActivationRef(const std::optional<std::string>& connectorKey) {
    std::string ref;
    for (const char c : connectorKey.value_or("conn")) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') ref += c;
        if (c >= 'A' && c <= 'Z') ref += static_cast<char>(c - 'A' + 'a');
    }
    return ref.empty() || ref == "native" ? "conn" : ref;
}

}  // namespace lumi::db

namespace lumi::db::tools {

using json::Json;

namespace {

constexpr std::string_view kGenerationMoved = "connector reattached/detached mid-task (generation moved)";

Json Activation(bool ok, const std::string& ref, std::string_view test, const Json& detail,
                const std::string& server) {
    Json payload;
    payload["ok"] = ok;
    payload["connection_ref"] = ref;
    payload["connection_test"] = std::string(test);
    payload["test_detail"] = detail;
    payload["server"] = server;
    return payload;
}

// A field given by the agent, name without regard to case; numbers (a port) as their text.
std::optional<std::string> Field(const Json& args, std::string_view name) {
    const Json* value = MemberIgnoreCase(args, name);
    if (!value) return std::nullopt;
    if (value->is_string()) return value->get<std::string>();
    if (value->is_number()) return value->dump();
    return std::nullopt;
}

}  // namespace

Json ConnectorRead(const ToolContext& ctx, const Json& args) {
    const std::string ref = StrOrEmpty(args, "connection_ref");
    const std::string resource = StrOrEmpty(args, "resource");
    const std::string channel = StrOrEmpty(args, "channel");
    if (text::IsBlank(ref)) return ErrorPayload(kRefRequired);

    const DbContextEntry* entry = ctx.Find(ref);
    if (!entry) {
        ctx.audit.Append({ref, "?", 0, "denied", "", "이 부서에 허가되지 않은 connection_ref"});
        return ErrorPayload("'" + ref + "' 는 이 부서에 허가되지 않은 커넥터입니다.");
    }
    const auto deny = [&](std::string_view reason, std::string_view payload) {
        ctx.audit.Append({ref, entry->engine, 0, "denied", resource, std::string(reason)});
        return ErrorPayload(payload);
    };
    if (ctx.GenerationMoved(*entry)) {
        return deny(kGenerationMoved,
                    "이 커넥터가 작업 도중 재연결되어 이번 조회는 취소됐습니다. 다시 시도해 주세요.");
    }
    if (!text::EqualsIgnoreCaseAscii(entry->location, "launcher")) {
        return deny("이 PC에서 직접 조회 불가(클라우드 경로 미지원)",
                    "이 PC에서 직접 조회할 수 없는 커넥터입니다.");
    }
    const CloudGuardResult guard = CloudGuard::Validate(entry->engine, resource, channel);
    if (!guard.Ok) return deny(guard.Reason, guard.Reason);
    const std::optional<Cred> cred = ctx.services.resolveCredential(ctx.Org(), ref);
    if (!cred || !cred->AccessToken || text::IsBlank(*cred->AccessToken)) {
        return deny("이 PC에 저장된 커넥터 토큰 없음",
                    "이 PC에 해당 커넥터 접속 토큰이 저장되어 있지 않아 직접 조회할 수 없습니다.");
    }
    // The API reader is not on this PC yet: an error, never a made-up answer.
    QueryResult result;
    result.Error = std::string(kApiReadUnavailable);
    ctx.audit.Append({ref, entry->engine, 0, "error", resource, result.Error});
    return ConnectorReadPayload(result, ctx.Now());
}

Json ConnectorActivate(const ToolContext& ctx, const Json& args) {
    Json payload;
    const std::optional<std::string> org =
        ctx.services.signedInOrg ? ctx.services.signedInOrg() : std::nullopt;
    const std::optional<std::string> server = Field(args, "server");
    const std::optional<std::string> user = Field(args, "user");
    const std::optional<std::string> password = Field(args, "password");
    if (!org || text::IsBlank(*org)) {
        payload = Activation(false, "", "n/a", "워크스페이스 세션이 없습니다.", "");
    } else if (!server || text::IsBlank(*server) || !user || text::IsBlank(*user) || !password ||
               text::IsBlank(*password)) {
        payload = Activation(false, "", "n/a", "연결에 필요한 값(서버/계정/비밀번호)이 부족합니다.", "");
    } else {
        const std::optional<std::string> key = Field(args, "connector_key");
        const std::optional<std::string> database = Field(args, "database");
        const std::string display = database && !database->empty() ? *server + " / " + *database : *server;
        payload = Activation(false, ActivationRef(key), "n/a", std::string(kActivationUnavailable), display);
    }
    if (!ctx.activationFile.empty()) {
        try {
            platform::WriteFileAtomic(ctx.activationFile, crypto::AsBytes(payload.dump()));
        } catch (...) {
            // The agent still gets the outcome; only the set-up chat's copy is missing.
            log::Swallowed("the activation result file");
        }
    }
    return payload;
}

namespace {

// At most this many objects answer an intent, each with at most this many relations.
constexpr int kMaxCandidates = 8;
constexpr int kMaxRelations = 10;

// Where the agent reads an object from.
std::string RouteOf(const catalog::Candidate& candidate) {
    if (candidate.Status == "PERMISSION_DENIED") return "DENIED";
    if (!text::EqualsIgnoreCaseAscii(candidate.SourceKind, "db")) return "REMOTE_API";
    if (candidate.SyncState == "READY") return "LOCAL";
    if (candidate.SyncState == "PARTIAL") return "HYBRID";
    return "REMOTE";
}

Json CandidateJson(const catalog::Candidate& c, const std::vector<std::string>& relations) {
    Json item;
    item["connection_ref"] = c.ConnRef;
    item["source_kind"] = c.SourceKind;
    item["object"] = c.Object;
    item["kind"] = c.Kind;
    item["row_count"] = c.RowCount ? Json(*c.RowCount) : Json(nullptr);
    item["pk"] = json::NullableString(c.PkCols);
    item["matched_fields"] = c.MatchedFields;
    item["relations"] = relations;
    item["meaning"] = json::NullableString(c.Meaning);
    item["note"] = json::NullableString(c.Note);
    item["status"] = c.Status;
    item["sync_state"] = c.SyncState;
    item["last_synced_at"] = json::NullableString(c.LastSyncedAt);
    item["route"] = RouteOf(c);
    return item;
}

}  // namespace

Json FindDataObjects(const ToolContext& ctx, const Json& args) {
    const std::string intent = StrOrEmpty(args, "intent");
    if (text::IsBlank(intent)) return ErrorPayload(catalog::MinimapCatalog::IntentRequired);
    // Only the run's connections at their generation are searched, before the limit: objects of connections
    // the run may not use never crowd out those it may.
    std::vector<std::string> allowed;
    if (ctx.OrgKnown()) {
        for (const DbContextEntry& entry : ctx.session->connections) {
            if (ctx.GenerationMoved(entry)) continue;
            if (std::find(allowed.begin(), allowed.end(), entry.connectionRef) == allowed.end())
                allowed.push_back(entry.connectionRef);
        }
    }
    Json candidates = Json::array();
    bool anyApi = false;
    try {
        const catalog::MinimapCatalog minimap(ctx.services.dataDir);
        std::optional<LvSqliteConnection> conn;
        if (!allowed.empty()) conn = minimap.OpenExisting(ctx.Org());
        if (conn) {
            for (const catalog::Candidate& c : minimap.Search(*conn, intent, kMaxCandidates, allowed)) {
                anyApi = anyApi || !text::EqualsIgnoreCaseAscii(c.SourceKind, "db");
                candidates.push_back(
                    CandidateJson(c, minimap.RelationsFor(*conn, c.ConnRef, c.Object, kMaxRelations)));
            }
        }
    } catch (const std::exception& e) {
        // The catalog's own errors carry the normalised text already.
        const std::string error = e.what();
        ctx.audit.Append({"*", "minimap", 0, "error", "find_data_objects(0->0)", error});
        return ErrorPayload(error);
    }
    const auto kept = static_cast<std::int64_t>(candidates.size());
    const std::string shape = "find_data_objects(" + std::to_string(kept) + "->" + std::to_string(kept) + ")";
    if (kept > 0) {
        ctx.audit.Append({"*", "minimap", kept, "allowed", shape, std::nullopt});
    } else {
        ctx.audit.Append({"*", "minimap", 0, "denied", shape, std::string("no_allowed_candidate")});
    }
    Json payload;
    payload["candidates"] = std::move(candidates);
    payload["note"] =
        kept == 0 ? "미니맵에 매칭 객체 없음(탐색 미완료거나 다른 표현). db_query 로 원본 스키마를 직접 "
                    "확인하라."
        : anyApi  ? "route=REMOTE_API 면 db_query 가 아니라 connector_read(resource/channel)로 조회. "
                    "REMOTE/HYBRID 면 db_query. LOCAL 이면 로컬 조회."
                 : "route 가 REMOTE/HYBRID 면 해당 connection_ref 로 db_query 원격 조회. LOCAL 이면 "
                   "로컬 조회 가능.";
    return payload;
}

Json MirrorControl(const ToolContext& ctx, const Json& args) {
    const std::string ref = StrOrEmpty(args, "connection_ref");
    if (text::IsBlank(ref)) return ErrorPayload(kRefRequired);
    const DbContextEntry* entry = ctx.Find(ref);
    if (!entry) return ErrorPayload("'" + ref + "' 는 이 부서에 허가되지 않은 데이터베이스입니다.");
    if (ctx.GenerationMoved(*entry)) {
        return ErrorPayload("이 커넥터가 작업 도중 재연결되어 미러 제어를 취소했습니다. 다시 시도해 주세요.");
    }
    Json payload;
    payload["ok"] = false;
    payload["reason"] = std::string(kMirrorUnavailable);
    return payload;
}

Json SearchPages(const ToolContext& ctx, const Json& args) {
    const std::string query = StrOrEmpty(args, "query");
    if (text::IsBlank(query)) return ErrorPayload("query 가 필요합니다.");
    const auto asked = Integer(args, "limit");
    const std::int64_t limit = asked ? std::clamp<std::int64_t>(*asked, 1, 12) : 6;

    std::optional<std::string> org;
    if (ctx.session && !text::IsBlank(ctx.session->orgId)) org = ctx.session->orgId;
    if (!org && ctx.services.signedInOrg) org = ctx.services.signedInOrg();
    if (!org || text::IsBlank(*org)) return ErrorPayload("워크스페이스 세션이 없습니다.");

    const std::string path =
        "/api/gw/pages?q=" + text::PercentEncode(query) + "&limit=" + std::to_string(limit);
    try {
        auto answer = ctx.services.workspaceGet(path, *org, ctx.cancel);
        if (!answer) return ErrorPayload("페이지 검색에 실패했습니다(네트워크/권한).");
        return std::move(*answer);
    } catch (...) {
        if (ctx.cancel.stop_requested()) throw;
        log::Swallowed("a page search");
        return ErrorPayload("페이지 검색 오류(네트워크). 잠시 후 다시 시도해 주세요.");
    }
}

}  // namespace lumi::db::tools
