#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumi::db {

// How an engine reads comments, literals and quoted names: the guard must see a statement end exactly where
// the server sees it, or a second statement could pass hidden in what the guard took for a comment or string.
enum class SqlDialect { Generic, Postgres, MySql, SqlServer, DuckDb, Sqlite };

SqlDialect DialectOf(std::string_view engine);

struct GuardResult {
    bool Ok = false;
    std::string Reason;  // empty when accepted
    std::string Shape;   // a value-free summary for the audit; empty when rejected
};

// Accepts one read-only statement and refuses everything else, by lexical rules (no parser). Pure.
class SqlGuard {
  public:
    // Where the same text can be read more than one way (a server setting, a server version, the client
    // program in between), it must pass every reading.
    static GuardResult Validate(std::string_view engine, std::string_view sql);

    // Comments become a blank, string literals the placeholder 'x' and quoted names their words alone, as
    // `dialect` reads them; nullopt when the text cannot be read the same way by the guard, the server and
    // its client, or holds PostgreSQL's Unicode escapes (U&'…', U&"…"), which the guard does not decode.
    static std::optional<std::string> StripCommentsAndStrings(std::string_view sql, SqlDialect dialect);
    static std::string CollapseWs(std::string_view text);
    static std::vector<std::string> Tokenize(std::string_view text);
    static std::string Shape(const std::vector<std::string>& tokens);
};

}  // namespace lumi::db
