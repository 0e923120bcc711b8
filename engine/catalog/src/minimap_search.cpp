#include "lumi/catalog/minimap_catalog.hpp"

#include "lumi/commands/error_normalizer.hpp"
#include "lumi/log/log.hpp"
#include "lumi/text/strings.hpp"
#include "lumi/text/utf8.hpp"

#include <algorithm>
#include <array>
#include <map>

namespace lumi::catalog {

using db::Cell;
using db::LvSqliteConnection;
using db::LvSqliteDriver;

namespace {

constexpr int kMaxSearchLimit = 100;

// The driver binds parameters only in writes: each search fills temporary tables of this connection with
// bound writes (the allowed connections, the tokens, the scored ids) and reads them back with fixed SQL.
constexpr std::array<std::string_view, 6> kSearchPrepare{
    "CREATE TEMP TABLE IF NOT EXISTS minimap_scope(ref TEXT PRIMARY KEY)",
    "CREATE TEMP TABLE IF NOT EXISTS minimap_tokens(pos INTEGER PRIMARY KEY, token TEXT NOT NULL)",
    "CREATE TEMP TABLE IF NOT EXISTS minimap_hits(id TEXT NOT NULL, points INTEGER NOT NULL)",
    "DELETE FROM temp.minimap_scope",
    "DELETE FROM temp.minimap_tokens",
    "DELETE FROM temp.minimap_hits",
};

constexpr std::string_view kSearchInScope = "connection_ref IN (SELECT ref FROM temp.minimap_scope)";

// Per token: +5 name or meaning of the object, +2 a field, +2 a semantic tag, +3 a non-sensitive sample.
const std::array<std::string, 4> kSearchScoring{
    "INSERT INTO temp.minimap_hits(id, points) SELECT DISTINCT id, 5 FROM source_objects WHERE " +
        std::string(kSearchInScope) + " AND (object_name LIKE @t ESCAPE '\\' OR meaning LIKE @t ESCAPE '\\')",
    "INSERT INTO temp.minimap_hits(id, points) SELECT DISTINCT connection_ref || ':' || object_name, 2 "
    "FROM source_fields WHERE " +
        std::string(kSearchInScope) + " AND (field_name LIKE @t ESCAPE '\\' OR meaning LIKE @t ESCAPE '\\')",
    "INSERT INTO temp.minimap_hits(id, points) SELECT DISTINCT connection_ref || ':' || object_name, 2 "
    "FROM semantic_tags WHERE " +
        std::string(kSearchInScope) + " AND tag LIKE @t ESCAPE '\\'",
    "INSERT INTO temp.minimap_hits(id, points) SELECT DISTINCT connection_ref || ':' || object_name, 3 "
    "FROM object_profiles WHERE " +
        std::string(kSearchInScope) + " AND sensitive=0 AND sample_values LIKE @t ESCAPE '\\'",
};

// Ties keep the order in which ids were first scored (the insertion order of the hits).
constexpr std::string_view kSearchKeepBest =
    "DELETE FROM temp.minimap_hits WHERE id NOT IN (SELECT id FROM temp.minimap_hits GROUP BY id "
    "ORDER BY SUM(points) DESC, MIN(rowid) LIMIT @n)";

constexpr std::string_view kSearchCandidates =
    "SELECT o.id, o.connection_ref, o.schema_name, o.object_name, o.object_kind, o.row_count, o.pk_cols, "
    "o.status, o.sync_state, o.meaning, o.last_synced_at, COALESCE(cn.source_kind,'db'), o.note "
    "FROM (SELECT id, SUM(points) AS score, MIN(rowid) AS first FROM temp.minimap_hits GROUP BY id) h "
    "JOIN source_objects o ON o.id=h.id LEFT JOIN connectors cn ON cn.connection_ref=o.connection_ref "
    "WHERE o.status!='DELETED' AND o.connection_ref IN (SELECT ref FROM temp.minimap_scope) "
    "ORDER BY h.score DESC, h.first";

// Fields whose name contains a token, letter case ignored for ASCII as LIKE does.
constexpr std::string_view kSearchMatchedFields =
    "SELECT o.id, f.field_name FROM (SELECT DISTINCT id FROM temp.minimap_hits) h "
    "JOIN source_objects o ON o.id=h.id "
    "JOIN source_fields f ON f.connection_ref=o.connection_ref AND f.object_name=CASE WHEN o.schema_name='' "
    "THEN o.object_name ELSE o.schema_name || '.' || o.object_name END "
    "WHERE EXISTS (SELECT 1 FROM temp.minimap_tokens t WHERE instr(lower(f.field_name), lower(t.token)) > 0) "
    "ORDER BY o.id, f.ordinal, f.field_name";

void SearchExec(LvSqliteConnection& conn, std::string_view sql) {
    try {
        LvSqliteDriver::Exec(conn, sql);
    } catch (const std::exception& e) {
        throw MinimapReadError(commands::ErrorNormalizer::Normalize(e.what()));
    }
}

void SearchWrite(LvSqliteConnection& conn, std::string_view sql, const db::Params& params) {
    const db::QueryResult result = LvSqliteDriver::Write(conn, sql, params);
    if (!result.Ok()) throw MinimapReadError(*result.Error);
}

db::QueryResult SearchRead(LvSqliteConnection& conn, std::string_view sql, int cap) {
    db::QueryResult result = LvSqliteDriver::ReadQuery(conn, sql, cap);
    if (!result.Ok()) throw MinimapReadError(*result.Error);
    return result;
}

std::optional<std::string> SearchText(const Cell& cell) {
    if (const auto* text = std::get_if<std::string>(&cell)) return *text;
    return std::nullopt;
}

std::optional<std::int64_t> SearchInt(const Cell& cell) {
    if (const auto* number = std::get_if<std::int64_t>(&cell)) return *number;
    return std::nullopt;
}

bool IsTokenSeparator(char c) {
    switch (c) {
        case ' ':
        case ',':
        case '\t':
        case '\n':
        case '"':
        case '\'':
        case '(':
        case ')':
        case '?':
        case '.':
            return true;
        default:
            return false;
    }
}

std::vector<Candidate> ScoreAndRead(LvSqliteConnection& conn, const std::vector<std::string>& tokens,
                                    int limit, std::span<const std::string> allowedRefs) {
    std::vector<Candidate> candidates;
    for (std::string_view sql : kSearchPrepare)
        SearchExec(conn, sql);
    for (const std::string& ref : allowedRefs)
        SearchWrite(conn, "INSERT OR IGNORE INTO temp.minimap_scope(ref) VALUES(@r)", {{"r", ref}});
    std::int64_t position = 0;
    for (const std::string& token : tokens) {
        SearchWrite(conn, "INSERT INTO temp.minimap_tokens(pos, token) VALUES(@p, @t)",
                    {{"p", position++}, {"t", token}});
        const db::Params pattern{{"t", MinimapCatalog::LikePattern(token)}};
        for (const std::string& sql : kSearchScoring)
            SearchWrite(conn, sql, pattern);
    }
    SearchWrite(conn, kSearchKeepBest, {{"n", std::int64_t{limit} * 3}});

    const db::QueryResult objects = SearchRead(conn, kSearchCandidates, limit);
    std::map<std::string, std::size_t> byId;
    for (const db::Row& row : objects.Rows) {
        Candidate candidate;
        candidate.ConnRef = SearchText(row[1]).value_or("");
        const std::string schema = SearchText(row[2]).value_or("");
        const std::string name = SearchText(row[3]).value_or("");
        candidate.Object = schema.empty() ? name : schema + "." + name;
        candidate.Kind = SearchText(row[4]).value_or("table");
        candidate.RowCount = SearchInt(row[5]);
        candidate.PkCols = SearchText(row[6]);
        candidate.Status = SearchText(row[7]).value_or("DISCOVERED");
        candidate.SyncState = SearchText(row[8]).value_or("REMOTE_ONLY");
        candidate.Meaning = SearchText(row[9]);
        candidate.LastSyncedAt = SearchText(row[10]);
        candidate.SourceKind = SearchText(row[11]).value_or("db");
        candidate.Note = SearchText(row[12]);
        byId.emplace(SearchText(row[0]).value_or(""), candidates.size());
        candidates.push_back(std::move(candidate));
    }
    if (candidates.empty()) return candidates;

    const db::QueryResult fields = SearchRead(conn, kSearchMatchedFields, LvSqliteDriver::MaxRows);
    for (const db::Row& row : fields.Rows) {
        const auto found = byId.find(SearchText(row[0]).value_or(""));
        auto field = SearchText(row[1]);
        if (found != byId.end() && field)
            candidates[found->second].MatchedFields.push_back(std::move(*field));
    }
    return candidates;
}

}  // namespace

std::vector<std::string> MinimapCatalog::SearchTokens(std::string_view intent) {
    std::vector<std::string> tokens;
    std::vector<std::string> seen;
    std::size_t start = 0;
    for (std::size_t at = 0; at <= intent.size() && tokens.size() < MaxTokens; ++at) {
        if (at < intent.size() && !IsTokenSeparator(intent[at])) continue;
        const std::string_view token = text::Trim(intent.substr(start, at - start));
        start = at + 1;
        if (text::CharCount(token) < 2) continue;
        std::string folded = text::ToLowerAscii(token);
        if (std::find(seen.begin(), seen.end(), folded) != seen.end()) continue;
        seen.push_back(std::move(folded));
        tokens.emplace_back(token);
    }
    return tokens;
}

std::string MinimapCatalog::LikePattern(std::string_view token) {
    std::string pattern = "%";
    for (char c : token) {
        if (c == '\\' || c == '%' || c == '_') pattern += '\\';
        pattern += c;
    }
    pattern += '%';
    return pattern;
}

std::vector<Candidate> MinimapCatalog::Search(LvSqliteConnection& conn, std::string_view intent, int limit,
                                              std::span<const std::string> allowedRefs) const {
    std::vector<Candidate> candidates;
    const std::vector<std::string> tokens = SearchTokens(intent);
    if (tokens.empty() || allowedRefs.empty() || limit <= 0) return candidates;
    limit = std::min(limit, kMaxSearchLimit);

    // One read snapshot for every statement of the search, even while a scan writes.
    SearchExec(conn, "SAVEPOINT minimap_search");
    try {
        candidates = ScoreAndRead(conn, tokens, limit, allowedRefs);
    } catch (...) {
        try {
            LvSqliteDriver::Exec(conn, "ROLLBACK TO minimap_search");
            LvSqliteDriver::Exec(conn, "RELEASE minimap_search");
        } catch (...) {
            log::Swallowed("minimap: the search rollback");  // the failure below is the one to report
        }
        throw;
    }
    SearchExec(conn, "RELEASE minimap_search");
    return candidates;
}

}  // namespace lumi::catalog
