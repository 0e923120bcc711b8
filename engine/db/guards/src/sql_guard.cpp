#include "lumi/db/sql_guard.hpp"

#include "guard_detail.hpp"
#include "lumi/text/strings.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace lumi::db {

using detail::Contains;
using detail::IsTokenByte;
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
// sleep functions, large-object writes (which a read-only transaction lets through), the ends of other
// sessions, and functions that run a statement written in a string, where no word of it is seen here.
constexpr std::array<std::string_view, 18> kBannedCalls{
    "set_config",   "pg_read_binary_file",  "pg_stat_file",
    "pg_sleep_for", "pg_sleep_until",       "lo_create",
    "lo_creat",     "lo_from_bytea",        "lo_put",
    "lo_unlink",    "lo_truncate",          "lo_truncate64",
    "lowrite",      "pg_terminate_backend", "pg_cancel_backend",
    "ts_stat",      "ts_rewrite",           "connectby"};

// Families of PostgreSQL functions, named by how their names start: dblink's connections elsewhere; the XML
// exports, which run a statement in a string (query_to_xml) or read whole tables, schemas and databases;
// crosstab, which runs one too; advisory locks, which wait on and stall the company's own sessions.
constexpr std::array<std::string_view, 9> kBannedCallFamilies{
    "dblink",          "query_to_xml", "cursor_to_xml", "table_to_xml",   "schema_to_xml",
    "database_to_xml", "crosstab",     "pg_advisory",   "pg_try_advisory"};

// MySQL/MariaDB named locks, which wait on and stall other sessions, and functions that only burn time.
constexpr std::array<std::string_view, 7> kBannedMySqlCalls{
    "get_lock", "release_lock", "release_all_locks", "is_free_lock", "is_used_lock", "sleep", "benchmark"};

// SQL Server table hints that lock more, or longer, than a plain read: the company's writers wait on them.
// They are refused wherever they stand, in WITH (…), in the old form without WITH and in OPTION (TABLE HINT).
constexpr std::array<std::string_view, 9> kBannedSqlServerHints{"tablock", "tablockx",     "holdlock",
                                                                "updlock", "xlock",        "paglock",
                                                                "rowlock", "serializable", "repeatableread"};

const std::string_view kMultiple = "여러 개의 SQL 문은 허용되지 않습니다(한 번에 한 문장만).";

bool IsSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

template <std::size_t N>
bool InFamily(const std::array<std::string_view, N>& families, std::string_view word) {
    return std::any_of(families.begin(), families.end(),
                       [word](std::string_view family) { return word.starts_with(family); });
}

std::string Banned(std::string_view word) {
    return "읽기 전용 조회만 가능합니다(금지된 키워드: " + std::string(word) + ").";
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

// NEXT VALUE FOR uses up a number of a sequence for good; a read-only SQL Server session does not stop it.
bool TakesSequenceNumber(const std::vector<std::string>& lowered, std::size_t at) {
    return at + 2 < lowered.size() && lowered[at] == "next" && lowered[at + 1] == "value" &&
           lowered[at + 2] == "for";
}

// A word as the server compares it with a function or keyword name: PostgreSQL folds only unquoted names to
// lower case and takes a quoted one as written; the others ignore case in quoted names as well. MySQL's
// "…" counts as the string it most often is.
std::string Compared(const detail::Word& word, SqlDialect dialect) {
    switch (word.kind) {
        case detail::WordKind::Plain:
            return text::ToLowerAscii(word.text);
        case detail::WordKind::Quoted:
            return dialect == SqlDialect::Postgres ? word.text : text::ToLowerAscii(word.text);
        case detail::WordKind::MaybeQuoted:
            break;
    }
    return "'x'";
}

// The banned word `word` is, or the banned function it names (pg_catalog.pg_sleep calls pg_sleep); nullopt
// when neither. A quoted name is one name, dots and all.
std::optional<std::string> BannedName(std::string_view word, bool quoted, SqlDialect dialect) {
    if (Contains(kBannedTokens, word) ||
        (dialect == SqlDialect::SqlServer &&
         (Contains(kBannedSqlServerStatements, word) || Contains(kBannedSqlServerHints, word))))
        return std::string(word);
    const std::string_view named = quoted ? word : LastPart(word);
    if ((named != word && Contains(kBannedTokens, named)) || Contains(kBannedCalls, named) ||
        InFamily(kBannedCallFamilies, named) ||
        (dialect == SqlDialect::MySql && Contains(kBannedMySqlCalls, named)))
        return std::string(named);
    return std::nullopt;
}

// The verdict on one reading of the text: comments blanked, literals replaced and quoted names known, or
// nullopt.
GuardResult Judge(const std::optional<detail::Reading>& reading, SqlDialect dialect) {
    if (!reading) return Refuse("쿼리 구문을 해석할 수 없습니다.");
    std::string body = SqlGuard::CollapseWs(reading->text);
    if (body.empty()) return Refuse("실행할 구문이 없습니다(주석만 존재).");
    while (!body.empty() && (body.back() == ';' || IsSpace(body.back())))
        body.pop_back();
    if (body.find(';') != std::string::npos) return Refuse(std::string(kMultiple));
    const auto tokens = SqlGuard::Tokenize(body);
    if (tokens.empty()) return Refuse("실행할 구문이 없습니다.");
    auto words = detail::Words(*reading);
    while (!words.empty() && words.back().kind == detail::WordKind::Plain && words.back().text == ";")
        words.pop_back();
    std::vector<std::string> lowered;
    lowered.reserve(words.size());
    for (const auto& word : words)
        lowered.push_back(Compared(word, dialect));
    if (words.empty() || words[0].kind != detail::WordKind::Plain || !Contains(kAllowedFirst, lowered[0]))
        return Refuse("SELECT / SHOW / EXPLAIN / WITH 로 시작하는 읽기 전용 조회만 허용됩니다.");
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::optional<std::string> banned;
        if (words[i].kind != detail::WordKind::MaybeQuoted) {
            banned = BannedName(lowered[i], words[i].kind == detail::WordKind::Quoted, dialect);
        } else if (i + 1 < words.size() && lowered[i + 1] == "(") {
            banned = BannedName(text::ToLowerAscii(words[i].text), true, dialect);  // "sleep"(5)
        }
        if (banned) return Refuse(Banned(*banned));
        if (LocksRows(lowered, i)) return Refuse(Banned("for share"));
        if (TakesSequenceNumber(lowered, i)) return Refuse(Banned("next value for"));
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
    GuardResult result = Judge(detail::Read(sql, dialect), dialect);
    if (!result.Ok) return result;
    // Passing one reading is not enough where the same text has another one.
    if (dialect == SqlDialect::Postgres) {
        GuardResult legacy = Judge(detail::ReadWithBackslashStrings(sql), dialect);
        if (!legacy.Ok) return legacy;
    }
    if (dialect == SqlDialect::DuckDb && EndsEarlyInTheShell(sql)) return Refuse(std::string(kMultiple));
    return result;
}

}  // namespace lumi::db
