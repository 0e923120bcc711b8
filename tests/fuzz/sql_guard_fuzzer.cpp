// The read guards on arbitrary text, as an agent may write it. Nothing may crash or throw, and:
// - a verdict is one thing or the other: accepted with a shape and no reason, or refused with a reason and
//   no shape; a shape is at most 124 bytes, well-formed when the text is, and starts with the verb the
//   guard admits;
// - what the guard accepts stays accepted with a line holding only ";" after it, as a script would end it;
// - whitespace collapsing is idempotent, and no token holds white space;
// - a schema named as outside the list is not in it, and the list's letter case changes nothing;
// - a connector read passes only for a known resource, with a well-formed channel exactly for messages.
#include "lumi/db/scope_guards.hpp"
#include "lumi/db/sql_guard.hpp"
#include "lumi/text/strings.hpp"
#include "lumi/text/utf8.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using lumi::db::CloudGuard;
using lumi::db::GuardResult;
using lumi::db::SqlDialect;
using lumi::db::SqlGuard;

constexpr std::string_view kEngines[] = {"postgres", "mysql", "mssql", "duckdb", "sqlite", "generic"};
constexpr SqlDialect kDialects[] = {SqlDialect::Postgres, SqlDialect::MySql,  SqlDialect::SqlServer,
                                    SqlDialect::DuckDb,   SqlDialect::Sqlite, SqlDialect::Generic};

void Require(bool holds) {
    if (!holds) std::abort();
}

bool IsWellFormed(std::string_view s) {
    return lumi::text::ReplaceInvalidUtf8(s) == s;
}

void CheckVerdict(const GuardResult& result, bool wellFormedInput) {
    Require(result.Ok == result.Reason.empty());
    Require(result.Ok != result.Shape.empty());
    Require(result.Shape.size() <= 124);
    if (wellFormedInput) Require(IsWellFormed(result.Shape));
}

void CheckSql(std::string_view sql, bool wellFormed) {
    for (const std::string_view engine : kEngines) {
        const GuardResult result = SqlGuard::Validate(engine, sql);
        CheckVerdict(result, wellFormed);
        if (!result.Ok) continue;
        const std::string verb = lumi::text::ToLowerAscii(result.Shape.substr(0, result.Shape.find(' ')));
        Require(verb == "select" || verb == "show" || verb == "explain" || verb == "with" || verb == "desc" ||
                verb == "describe");
        Require(SqlGuard::Validate(engine, std::string(sql) + "\n;").Ok);
    }
    for (const SqlDialect dialect : kDialects) {
        const auto stripped = SqlGuard::StripCommentsAndStrings(sql, dialect);
        if (!stripped) continue;
        const std::string collapsed = SqlGuard::CollapseWs(*stripped);
        Require(SqlGuard::CollapseWs(collapsed) == collapsed);
        const auto tokens = SqlGuard::Tokenize(collapsed);
        for (const auto& token : tokens) {
            Require(!token.empty());
            Require(std::none_of(token.begin(), token.end(),
                                 [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }));
        }
        Require(SqlGuard::Shape(tokens).size() <= 124);
        const auto schema = lumi::db::FindDisallowedSchema(sql, dialect, {"sales"});
        if (schema) Require(!schema->empty() && lumi::text::ToLowerAscii(*schema) != "sales");
        Require(lumi::db::FindDisallowedSchema(sql, dialect, {"SaLeS"}) == schema);
    }
}

void CheckConnector(std::string_view engine, std::string_view resource, std::string_view channel) {
    const auto result = CloudGuard::Validate(engine, resource, channel);
    Require(result.Ok == result.Reason.empty());
    if (!result.Ok) {
        Require(!result.Channel);
        return;
    }
    Require(CloudGuard::IsApiEngine(engine));
    Require(result.Resource == "users" || result.Resource == "channels" || result.Resource == "messages");
    Require(result.Channel.has_value() == (result.Resource == "messages"));
    if (result.Channel) {
        Require(result.Channel->size() >= 3 && result.Channel->size() <= 32);
        Require(std::all_of(result.Channel->begin(), result.Channel->end(),
                            [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool wellFormed = IsWellFormed(text);
    CheckSql(text, wellFormed);

    const GuardResult mongo = lumi::db::ValidateMongo(text);
    CheckVerdict(mongo, wellFormed);
    if (mongo.Ok)
        Require(mongo.Shape.starts_with("mongo find ") || mongo.Shape.starts_with("mongo aggregate "));

    // The same bytes as a connector read: engine, resource and channel split at the first two '|'.
    const auto first = text.find('|');
    const auto second = first == std::string_view::npos ? first : text.find('|', first + 1);
    if (second != std::string_view::npos)
        CheckConnector(text.substr(0, first), text.substr(first + 1, second - first - 1),
                       text.substr(second + 1));
    return 0;
}
