#include "lumi/db/sql_guard.hpp"

#include "guard_detail.hpp"
#include "lumi/text/strings.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace lumi::db {

using detail::Refuse;

namespace {

constexpr std::array<std::string_view, 6> kAllowedFirst{"select", "show", "explain",
                                                        "with",   "desc", "describe"};

constexpr std::array<std::string_view, 52> kBannedTokens{
    "insert",       "update",        "delete",       "drop",           "alter",     "create",   "truncate",
    "merge",        "replace",       "grant",        "revoke",         "rename",    "call",     "exec",
    "execute",      "into",          "outfile",      "dumpfile",       "load_file", "load",     "xp_cmdshell",
    "sp_configure", "sp_executesql", "openrowset",   "opendatasource", "openquery", "shutdown", "kill",
    "bulk",         "use",           "set",          "begin",          "commit",    "rollback", "savepoint",
    "lock",         "unlock",        "pg_read_file", "pg_sleep",       "pg_ls_dir", "copy",     "vacuum",
    "reindex",      "attach",        "detach",       "pragma",         "waitfor",   "dblink",   "dblink_exec",
    "lo_import",    "lo_export",     "dbcc"};

// SQL Server runs every statement of a batch, and needs no ";" between them: "SELECT 1 BACKUP DATABASE …" is
// two statements. The words that start a statement there which changes data, rights or the server, and
// which the list above does not already hold.
constexpr std::array<std::string_view, 12> kBannedSqlServerStatements{
    "backup",     "restore", "deny", "enable",  "disable",     "writetext",
    "updatetext", "receive", "send", "setuser", "reconfigure", "checkpoint"};

// PostgreSQL functions that act whatever the session: SET as a function, the siblings of the banned file and
// sleep functions, large-object writes (which a read-only transaction lets through) and the ends of other
// sessions.
constexpr std::array<std::string_view, 15> kBannedCalls{
    "set_config",   "pg_read_binary_file",  "pg_stat_file",
    "pg_sleep_for", "pg_sleep_until",       "lo_create",
    "lo_creat",     "lo_from_bytea",        "lo_put",
    "lo_unlink",    "lo_truncate",          "lo_truncate64",
    "lowrite",      "pg_terminate_backend", "pg_cancel_backend"};

const std::string_view kMultiple = "여러 개의 SQL 문은 허용되지 않습니다(한 번에 한 문장만).";

bool IsSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool IsTokenByte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || u >= 0x80 || c == '_' || c == '.' || c == '$' || c == '@' || c == '#';
}

template <std::size_t N>
bool Contains(const std::array<std::string_view, N>& set, std::string_view word) {
    return std::find(set.begin(), set.end(), word) != set.end();
}

// The word a token names, schema and dots left off: pg_catalog.pg_sleep calls pg_sleep.
std::string_view LastPart(std::string_view token) {
    const auto dot = token.find_last_of('.');
    return dot == std::string_view::npos ? token : token.substr(dot + 1);
}

// Whether EXPLAIN (or MySQL's DESCRIBE) is asked to run the statement: ANALYZE/ANALYSE right after it or in
// its parenthesised options.
bool ExplainRuns(const std::vector<std::string>& lowered) {
    if (lowered.size() < 2 || (lowered[0] != "explain" && lowered[0] != "desc" && lowered[0] != "describe"))
        return false;
    const auto runs = [](const std::string& word) { return word == "analyze" || word == "analyse"; };
    if (runs(lowered[1])) return true;
    if (lowered[1] != "(") return false;
    for (std::size_t i = 2; i < lowered.size() && lowered[i] != ")"; ++i)
        if (runs(lowered[i])) return true;
    return false;
}

// FOR SHARE / FOR KEY SHARE: a locking read holds row locks that stall the company's own writers (FOR UPDATE
// and LOCK IN SHARE MODE are refused by their words already).
bool LocksRows(const std::vector<std::string>& lowered, std::size_t at) {
    if (lowered[at] != "share" || at == 0) return false;
    return lowered[at - 1] == "for" || (at >= 2 && lowered[at - 1] == "key" && lowered[at - 2] == "for");
}

// The verdict on one reading of the text: comments blanked and literals replaced, or nullopt.
GuardResult Judge(const std::optional<std::string>& stripped, SqlDialect dialect) {
    if (!stripped) return Refuse("쿼리 구문을 해석할 수 없습니다.");
    std::string body = SqlGuard::CollapseWs(*stripped);
    if (body.empty()) return Refuse("실행할 구문이 없습니다(주석만 존재).");
    while (!body.empty() && (body.back() == ';' || IsSpace(body.back())))
        body.pop_back();
    if (body.find(';') != std::string::npos) return Refuse(std::string(kMultiple));
    const auto tokens = SqlGuard::Tokenize(body);
    if (tokens.empty()) return Refuse("실행할 구문이 없습니다.");
    std::vector<std::string> lowered;
    lowered.reserve(tokens.size());
    for (const auto& token : tokens)
        lowered.push_back(text::ToLowerAscii(token));
    if (!Contains(kAllowedFirst, lowered[0]))
        return Refuse("SELECT / SHOW / EXPLAIN / WITH 로 시작하는 읽기 전용 조회만 허용됩니다.");
    for (std::size_t i = 0; i < lowered.size(); ++i) {
        const std::string& word = lowered[i];
        if (Contains(kBannedTokens, word) ||
            (dialect == SqlDialect::SqlServer && Contains(kBannedSqlServerStatements, word)))
            return Refuse("읽기 전용 조회만 가능합니다(금지된 키워드: " + word + ").");
        const std::string_view named = LastPart(word);
        if ((named != word && Contains(kBannedTokens, named)) || Contains(kBannedCalls, named) ||
            named.starts_with("dblink"))
            return Refuse("읽기 전용 조회만 가능합니다(금지된 키워드: " + std::string(named) + ").");
        if (LocksRows(lowered, i)) return Refuse("읽기 전용 조회만 가능합니다(금지된 키워드: for share).");
    }
    if (ExplainRuns(lowered)) return Refuse("EXPLAIN ANALYZE 는 실제 실행이 일어나 허용되지 않습니다.");
    return {true, {}, SqlGuard::Shape(tokens)};
}

// The duckdb shell reads its input a line at a time and hands a statement over where SQLite's own reading
// (no dollar quotes, no nested comments) sees it end: at a line ending in ";", or at a line holding only "go"
// or "/". Whatever follows starts afresh, dot commands included (.shell, .open). True when that happens
// anywhere before the end of the text.
bool EndsEarlyInTheShell(std::string_view sql) {
    const auto shell = SqlGuard::StripCommentsAndStrings(sql, SqlDialect::Sqlite);
    if (!shell) return true;
    std::string body = SqlGuard::CollapseWs(*shell);
    while (!body.empty() && (body.back() == ';' || IsSpace(body.back())))
        body.pop_back();
    if (body.find(';') != std::string::npos) return true;
    for (std::size_t start = 0; start < sql.size();) {
        const auto end = std::min(sql.find('\n', start), sql.size());
        const auto line =
            SqlGuard::StripCommentsAndStrings(sql.substr(start, end - start), SqlDialect::Sqlite);
        const std::string word = text::ToLowerAscii(SqlGuard::CollapseWs(line.value_or("")));
        if (word == "/" || word == "go") return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

SqlDialect DialectOf(std::string_view engine) {
    const std::string lowered = text::ToLowerAscii(engine);
    if (lowered == "postgres" || lowered == "postgresql") return SqlDialect::Postgres;
    if (lowered == "mysql" || lowered == "mariadb") return SqlDialect::MySql;
    if (lowered == "mssql") return SqlDialect::SqlServer;
    if (lowered == "duckdb") return SqlDialect::DuckDb;
    if (lowered == "sqlite") return SqlDialect::Sqlite;
    return SqlDialect::Generic;
}

std::string SqlGuard::CollapseWs(std::string_view text) {
    std::string out;
    bool pendingBlank = false;
    for (const char c : text) {
        if (IsSpace(c)) {
            pendingBlank = !out.empty();
            continue;
        }
        if (pendingBlank) out.push_back(' ');
        pendingBlank = false;
        out.push_back(c);
    }
    return out;
}

std::vector<std::string> SqlGuard::Tokenize(std::string_view text) {
    std::vector<std::string> tokens;
    for (std::size_t i = 0; i < text.size();) {
        if (IsSpace(text[i])) {
            ++i;
        } else if (IsTokenByte(text[i])) {
            const std::size_t start = i;
            while (i < text.size() && IsTokenByte(text[i]))
                ++i;
            tokens.emplace_back(text.substr(start, i - start));
        } else {
            tokens.emplace_back(1, text[i]);
            ++i;
        }
    }
    return tokens;
}

std::string SqlGuard::Shape(const std::vector<std::string>& tokens) {
    std::string shape;
    std::size_t taken = 0;
    for (std::size_t i = 0; i < tokens.size() && taken < 12; ++i) {
        if (tokens[i] == "'" && i + 2 < tokens.size() && tokens[i + 1] == "x" && tokens[i + 2] == "'") {
            i += 2;
            continue;
        }
        if (!shape.empty()) shape.push_back(' ');
        shape += tokens[i];
        ++taken;
    }
    return detail::BoundedShape(std::string(text::Trim(shape)));
}

std::string detail::BoundedShape(std::string shape) {
    if (shape.size() <= 120) return shape;
    // The shape goes into a UTF-8 audit line.
    std::size_t cut = 120;
    while (cut > 0 && (static_cast<unsigned char>(shape[cut]) & 0xC0) == 0x80)
        --cut;
    return shape.substr(0, cut) + " ...";
}

GuardResult SqlGuard::Validate(std::string_view engine, std::string_view sql) {
    if (text::Trim(sql).empty()) return Refuse("빈 쿼리는 실행할 수 없습니다.");
    const SqlDialect dialect = DialectOf(engine);
    GuardResult result = Judge(StripCommentsAndStrings(sql, dialect), dialect);
    if (!result.Ok) return result;
    // Passing one reading is not enough where the same text has another one.
    if (dialect == SqlDialect::Postgres) {
        GuardResult legacy = Judge(detail::StripWithBackslashStrings(sql), dialect);
        if (!legacy.Ok) return legacy;
    }
    if (dialect == SqlDialect::DuckDb && EndsEarlyInTheShell(sql)) return Refuse(std::string(kMultiple));
    return result;
}

}  // namespace lumi::db
