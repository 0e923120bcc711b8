#include "lumi/db/db_executor.hpp"

#include "executor_common.hpp"
#include "lumi/commands/error_normalizer.hpp"
#include "lumi/db/client_invocations.hpp"
#include "lumi/db/client_runner.hpp"
#include "lumi/db/mssql_settings.hpp"
#include "lumi/db/statement_shape.hpp"
#include "lumi/log/log.hpp"
#include "lumi/text/strings.hpp"
#include "mssql_odbc.hpp"

#include <algorithm>
#include <map>

namespace lumi::db {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

QueryResult Err(Clock::time_point start, std::string message) {
    QueryResult result;
    result.Error = std::move(message);
    result.ElapsedMs = MillisecondsSince(start);
    return result;
}

std::string NotFound(std::string_view client) {
    return "이 PC에서 직접 조회할 수 있는 도구(" + std::string(client) + ")를 찾지 못했습니다.";
}

// A schema of the scope that cannot go into the session's search path whole: nothing is run rather than a
// session that might look elsewhere.
constexpr std::string_view kUnsafeSchemaText =
    "이 커넥터의 허용 스키마 이름을 안전하게 전달할 수 없어 조회하지 않았습니다. 연결 설정의 스키마 이름을 "
    "확인해 "
    "주세요.";

enum class Path { Mssql, Psql, Mysql, Duckdb, Unknown };

Path PathFor(std::string_view engine) {
    const std::string lowered = text::ToLowerAscii(engine);
    if (lowered == "mssql") return Path::Mssql;
    if (lowered == "postgres" || lowered == "postgresql") return Path::Psql;
    if (lowered == "mysql" || lowered == "mariadb") return Path::Mysql;
    if (lowered == "duckdb") return Path::Duckdb;
    return Path::Unknown;
}

bool SameTextIgnoringCase(std::string_view a, std::string_view b) {
    return text::ToLowerAscii(a) == text::ToLowerAscii(b);
}

bool IsSystemSchema(std::string_view schema) {
    static constexpr std::array<std::string_view, 6> kSystemSchemas{
        "information_schema", "pg_catalog", "mysql", "performance_schema", "sys", "pg_toast"};
    return std::any_of(kSystemSchemas.begin(), kSystemSchemas.end(),
                       [&](std::string_view system) { return SameTextIgnoringCase(system, schema); });
}

std::string DisplayName(const std::string& schema, const std::string& table) {
    if (schema.empty() || SameTextIgnoringCase(schema, "dbo") || SameTextIgnoringCase(schema, "public"))
        return table;
    return schema + "." + table;
}

std::string TextOf(const Cell& cell) {
    if (const auto* text = std::get_if<std::string>(&cell)) return *text;
    return "";
}

}  // namespace

QueryResult DbExecutor::RunAsync(const Cred& cred, std::string_view engine, std::string_view sql, int limit,
                                 std::stop_token cancel, const std::vector<std::string>& allowSchemas) const {
    const auto start = Clock::now();
    const int cap = std::clamp(limit, 1, kMaxRowCap);
    const Path path = PathFor(engine);
    if (path == Path::Unknown) return Err(start, "지원하지 않는 DB 엔진입니다: " + std::string(engine));
    try {
        QueryResult result;
        if (path == Path::Mssql) {
            // Sent as written and capped while reading: as a derived table SQL Server would refuse a
            // statement with an unnamed or repeated column, ORDER BY or WITH.
            MssqlSettings settings = MssqlQuerySettings(cred);
            settings.loginTimeout = _options.loginTimeout;
            result = detail::RunMssqlQuery(settings, detail::TrimmedStatement(sql), cap, cancel,
                                           _options.execTimeout);
        } else {
            const char* client = path == Path::Psql ? "psql" : path == Path::Mysql ? "mysql" : "duckdb";
            const auto program = FindCli(client);
            if (!program) return Err(start, NotFound(client));
            // MariaDB drops the order of a derived table's rows: a statement that sorts its own rows goes
            // as written, its rows capped while reading.
            std::string statement;
            if (path == Path::Mysql && OrdersRowsAtTopLevel(sql)) {
                statement = detail::TrimmedStatement(sql);
            } else {
                statement = WrapLimit(sql, cap + 1, engine);
            }
            SessionLimits limits;
            limits.statementTimeout = ServerStatementTimeout(_options.execTimeout);
            if (path == Path::Psql) {
                if (!allowSchemas.empty() && !PgSearchPathOption(allowSchemas))
                    return Err(start, std::string(kUnsafeSchemaText));
                // The scope is compared without case; a name also stands for its folded form, as an
                // unquoted name in a statement would.
                for (const auto& schema : allowSchemas) {
                    limits.searchPath.push_back(schema);
                    const std::string folded = text::ToLowerAscii(schema);
                    if (folded != schema) limits.searchPath.push_back(folded);
                }
            }
            const ClientInvocation invocation =
                path == Path::Psql    ? PsqlInvocation(*program, cred, statement, limits)
                : path == Path::Mysql ? MysqlInvocation(*program, cred, statement, limits)
                                      : DuckdbInvocation(*program, cred, statement);
            result = ReadDelimitedProcess(invocation, true, cap, cancel, _options.execTimeout,
                                          _options.maxResultBytes);
        }
        if (!result.Ok()) return Err(start, std::move(*result.Error));
        result.ElapsedMs = MillisecondsSince(start);
        return result;
    } catch (const std::exception& e) {
        if (cancel.stop_requested()) return Err(start, std::string(detail::kTimedOutText));
        return Err(start, commands::ErrorNormalizer::Normalize(e.what()));
    }
}

std::vector<SchemaTable> DbExecutor::IntrospectAsync(const Cred& cred, std::string_view engine,
                                                     const std::vector<std::string>& allowSchemas,
                                                     std::stop_token cancel) const {
    const Path path = PathFor(engine);
    if (path != Path::Mssql && path != Path::Psql && path != Path::Mysql) return {};
    const QueryResult listing =
        RunAsync(cred, engine, "SELECT TABLE_SCHEMA, TABLE_NAME, COLUMN_NAME FROM INFORMATION_SCHEMA.COLUMNS",
                 kMaxRowCap, cancel);
    if (!listing.Ok() || listing.Columns.size() < 3) return {};

    auto indexOf = [&](std::string_view name) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < listing.Columns.size(); ++i)
            if (SameTextIgnoringCase(listing.Columns[i], name)) return i;
        return std::nullopt;
    };
    auto schemaAt = indexOf("TABLE_SCHEMA");
    auto tableAt = indexOf("TABLE_NAME");
    auto columnAt = indexOf("COLUMN_NAME");
    if (!schemaAt || !tableAt || !columnAt) {
        schemaAt = 0;
        tableAt = 1;
        columnAt = 2;
    }

    std::vector<SchemaTable> tables;
    std::map<std::string, std::size_t> byKey;
    for (const auto& row : listing.Rows) {
        const std::string schema = TextOf(row[*schemaAt]);
        const std::string table = TextOf(row[*tableAt]);
        const std::string column = TextOf(row[*columnAt]);
        if (table.empty() || column.empty() || IsSystemSchema(schema)) continue;
        if (!allowSchemas.empty() &&
            std::none_of(allowSchemas.begin(), allowSchemas.end(),
                         [&](const std::string& allowed) { return SameTextIgnoringCase(allowed, schema); }))
            continue;
        const std::string key = schema + '\x1f' + table;
        auto found = byKey.find(key);
        if (found == byKey.end()) {
            if (static_cast<int>(tables.size()) >= kIntrospectMaxTables) continue;
            found = byKey.emplace(key, tables.size()).first;
            tables.push_back(SchemaTable{DisplayName(schema, table), {}});
        }
        auto& columns = tables[found->second].columns;
        if (static_cast<int>(columns.size()) < kIntrospectMaxColumns) columns.push_back(column);
    }
    return tables;
}

}  // namespace lumi::db
