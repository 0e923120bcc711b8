#include "lumi/db/sql_guard.hpp"

#include "lumi/text/strings.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace lumi::db {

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

bool IsSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool IsTokenByte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || u >= 0x80 || c == '_' || c == '.' || c == '$' || c == '@' || c == '#';
}

GuardResult Refuse(std::string reason) {
    return {false, std::move(reason), {}};
}

template <std::size_t N>
bool Contains(const std::array<std::string_view, N>& set, std::string_view word) {
    return std::find(set.begin(), set.end(), word) != set.end();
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
    shape = std::string(text::Trim(shape));
    if (shape.size() > 120) shape = shape.substr(0, 120) + " ...";
    return shape;
}

GuardResult SqlGuard::Validate(std::string_view engine, std::string_view sql) {
    if (text::Trim(sql).empty()) return Refuse("빈 쿼리는 실행할 수 없습니다.");
    const auto stripped = StripCommentsAndStrings(sql, DialectOf(engine));
    if (!stripped) return Refuse("쿼리 구문을 해석할 수 없습니다.");
    std::string body = CollapseWs(*stripped);
    if (body.empty()) return Refuse("실행할 구문이 없습니다(주석만 존재).");
    while (!body.empty() && (body.back() == ';' || IsSpace(body.back())))
        body.pop_back();
    if (body.find(';') != std::string::npos)
        return Refuse("여러 개의 SQL 문은 허용되지 않습니다(한 번에 한 문장만).");
    const auto tokens = Tokenize(body);
    if (tokens.empty()) return Refuse("실행할 구문이 없습니다.");
    if (!Contains(kAllowedFirst, text::ToLowerAscii(tokens[0])))
        return Refuse("SELECT / SHOW / EXPLAIN / WITH 로 시작하는 읽기 전용 조회만 허용됩니다.");
    for (const auto& token : tokens) {
        const std::string lowered = text::ToLowerAscii(token);
        if (Contains(kBannedTokens, lowered))
            return Refuse("읽기 전용 조회만 가능합니다(금지된 키워드: " + lowered + ").");
    }
    if (tokens.size() > 1 && text::ToLowerAscii(tokens[0]) == "explain" &&
        text::ToLowerAscii(tokens[1]) == "analyze")
        return Refuse("EXPLAIN ANALYZE 는 실제 실행이 일어나 허용되지 않습니다.");
    return {true, {}, Shape(tokens)};
}

}  // namespace lumi::db
