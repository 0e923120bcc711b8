#include "lumi/commands/error_normalizer.hpp"
#include "lumi/db/lv_sqlite_driver.hpp"
#include "lumi/db/safe_file_name.hpp"
#include "lumi/db/scope_guards.hpp"
#include "lumi/db/sql_guard.hpp"
#include "lumi/log/log.hpp"
#include "lumi/text/strings.hpp"
#include "tool_support.hpp"

#include <algorithm>
#include <climits>
#include <filesystem>

namespace lumi::db::tools {

using json::Json;

namespace {

constexpr std::int64_t kDefaultLimit = 1000;

int LimitOf(const Json& args) {
    return static_cast<int>(
        std::clamp<std::int64_t>(Integer(args, "limit").value_or(kDefaultLimit), INT_MIN, INT_MAX));
}

std::string JoinSchemas(const std::vector<std::string>& schemas) {
    std::string joined;
    for (const std::string& schema : schemas) {
        if (!joined.empty()) joined += ", ";
        joined += schema;
    }
    return joined;
}

QueryResult FailedResult(std::string text) {
    QueryResult result;
    result.Error = std::move(text);
    return result;
}

// Enabled mirrors appear as the schema "mir_" + safe ref. A mirror that cannot be attached is left out: the
// query still runs on the native store.
void AttachMirrors(const ToolContext& ctx, LvSqliteConnection& conn) {
    if (!ctx.services.enabledMirrors) return;
    for (const MirrorFile& mirror : ctx.services.enabledMirrors(ctx.Org())) {
        try {
            if (!std::filesystem::is_regular_file(mirror.file)) continue;
            const auto key = ctx.services.existingStoreKey
                                 ? ctx.services.existingStoreKey(ctx.Org(), mirror.keyRef)
                                 : std::nullopt;
            if (!key) continue;
            LvSqliteDriver::Attach(conn, mirror.file, "mir_" + SafeFileName(mirror.connectionRef), *key);
        } catch (const std::exception& e) {
            log::Debug(std::string("a mirror was not attached: ") + e.what());
        }
    }
}

Json NativeQuery(const ToolContext& ctx, const DbContextEntry& entry, const std::string& sql, int limit) {
    const GuardResult guard = SqlGuard::Validate("sqlite", sql);
    if (!guard.Ok) {
        ctx.audit.Append({entry.connectionRef, "sqlite", 0, "denied", guard.Shape, guard.Reason});
        return ErrorPayload(guard.Reason);
    }
    QueryResult result;
    try {
        LvSqliteConnection conn = [&] {
            const crypto::SecretBytes key = ctx.services.storeKey(ctx.Org(), entry.connectionRef);
            return LvSqliteDriver::Open(ctx.NativeStorePath(entry.connectionRef), key);
        }();
        AttachMirrors(ctx, conn);
        // The guard's verdict is lexical; the store itself refuses any change for the rest of this read.
        LvSqliteDriver::Exec(conn, "PRAGMA query_only=1");
        result = LvSqliteDriver::ReadQuery(conn, sql, limit);
    } catch (const std::exception& e) {
        result = FailedResult(commands::ErrorNormalizer::Normalize(e.what()));
    }
    const std::string asOf = ctx.Now();
    if (result.Error) {
        ctx.audit.Append({entry.connectionRef, "sqlite", 0, "error", guard.Shape, result.Error});
    } else {
        ctx.audit.Append(
            {entry.connectionRef, "sqlite", result.RowCount, "allowed", guard.Shape, std::nullopt});
    }
    return QueryPayload(result, asOf, entry.fiscalBasis);
}

}  // namespace

Json DbQuery(const ToolContext& ctx, const Json& args) {
    const std::string ref = StrOrEmpty(args, "connection_ref");
    const std::string sql = StrOrEmpty(args, "sql");
    const int limit = LimitOf(args);
    if (text::IsBlank(ref)) return ErrorPayload(kRefRequired);

    const DbContextEntry* entry = ctx.Find(ref);
    if (!entry) {
        ctx.audit.Append({ref, "?", 0, "denied", "", "이 부서에 허가되지 않은 connection_ref"});
        return ErrorPayload("'" + ref + "' 는 이 부서에 허가되지 않은 데이터베이스입니다.");
    }
    const std::string& engine = entry->engine;
    const auto deny = [&](const std::string& reason, std::string_view payload,
                          const std::string& shape = {}) {
        ctx.audit.Append({ref, engine, 0, "denied", shape, reason});
        return ErrorPayload(payload);
    };
    if (ctx.GenerationMoved(*entry)) {
        return deny("connector reattached/detached mid-task (generation moved)",
                    "이 커넥터가 작업 도중 재연결되어 이번 조회는 취소됐습니다. 다시 시도해 주세요.");
    }
    if (!text::EqualsIgnoreCaseAscii(entry->location, "launcher")) {
        return deny("이 PC에서 직접 조회 불가(클라우드 경로 미지원)",
                    "이 PC에서 직접 조회할 수 없는 데이터베이스입니다(클라우드 경로는 추후 지원).");
    }
    if (CloudGuard::IsApiEngine(engine)) {
        return deny("cloudapi 커넥터는 connector_read 로 조회",
                    "'" + ref +
                        "' 는 API 커넥터입니다. db_query 가 아니라 "
                        "connector_read(resource=users|channels|messages)로 "
                        "조회하세요.");
    }
    if (text::EqualsIgnoreCaseAscii(engine, "sqlite")) return NativeQuery(ctx, *entry, sql, limit);

    const std::optional<Cred> cred = ctx.services.resolveCredential(ctx.Org(), ref);
    if (!cred) {
        return deny("이 PC에 저장된 자격 없음",
                    "이 PC에 해당 데이터베이스 접속 정보가 저장되어 있지 않아 직접 조회할 수 없습니다.");
    }
    const bool mongo = text::EqualsIgnoreCaseAscii(engine, "mongo");
    const GuardResult guard = mongo ? ValidateMongo(sql) : SqlGuard::Validate(engine, sql);
    if (!guard.Ok) return deny(guard.Reason, guard.Reason, guard.Shape);
    if (!mongo && !entry->allowSchemas.empty()) {
        if (const auto schema = FindDisallowedSchema(sql, DialectOf(engine), entry->allowSchemas)) {
            const std::string message = "이 커넥터는 지정된 스키마(" + JoinSchemas(entry->allowSchemas) +
                                        ")만 조회할 수 있습니다(요청: " + *schema + ").";
            return deny(message, message, guard.Shape);
        }
    }
    if (mongo) {
        const std::string message = "Mongo 조회는 아직 이 PC에서 지원되지 않습니다.";
        return deny(message, message, guard.Shape);
    }

    // The scope also bounds where the server looks up an unqualified name.
    const QueryResult result =
        ctx.services.executor->RunAsync(*cred, engine, sql, limit, ctx.cancel, entry->allowSchemas);
    const std::string asOf = ctx.Now();
    if (result.Error) {
        ctx.audit.Append({ref, engine, 0, "error", guard.Shape, result.Error});
    } else {
        ctx.audit.Append({ref, engine, result.RowCount, "allowed", guard.Shape, std::nullopt});
    }
    return QueryPayload(result, asOf, entry->fiscalBasis);
}

}  // namespace lumi::db::tools
