#include "lumi/catalog/minimap_discovery.hpp"
#include "lumi/db/db_executor.hpp"
#include "lumi/text/strings.hpp"

#include <map>
#include <vector>

namespace lumi::catalog {

namespace {

// System schemas stay out of the statement itself: their hundreds of columns would otherwise use up the
// row cap before the user's tables. Ordered, so that what a bound leaves out is always the same.
constexpr std::string_view kSqlListingStatement =
    "SELECT TABLE_SCHEMA, TABLE_NAME, COLUMN_NAME FROM INFORMATION_SCHEMA.COLUMNS WHERE LOWER(TABLE_SCHEMA) "
    "NOT IN ('information_schema','pg_catalog','pg_toast','mysql','performance_schema','sys') ORDER BY "
    "TABLE_SCHEMA, TABLE_NAME, ORDINAL_POSITION";

std::string SqlListingText(const db::Cell& cell) {
    if (const auto* text = std::get_if<std::string>(&cell)) return *text;
    return "";
}

// As the executor's listing names a table: the default schemas leave no prefix.
std::string SqlListingDisplayName(const std::string& schema, const std::string& table) {
    const std::string lowered = text::ToLowerAscii(schema);
    if (lowered.empty() || lowered == "dbo" || lowered == "public") return table;
    return schema + "." + table;
}

struct SqlListingTable {
    std::string Name;
    std::vector<FieldEntry> Fields;
};

}  // namespace

void ScanSqlListing(ScanRun& run, const db::Cred& cred, const MinimapDiscovery::QueryRunner& query) {
    const db::QueryResult listing =
        query(cred, run.Engine, kSqlListingStatement, db::DbExecutor::kMaxRowCap, run.Stop);
    if (!run.StillCurrent()) return;
    if (!listing.Ok()) throw MinimapScanError(*listing.Error);

    bool bounded = listing.Truncated;
    std::vector<SqlListingTable> tables;
    std::map<std::string, std::size_t> byKey;
    for (const db::Row& row : listing.Rows) {
        if (row.size() < 3) continue;
        const std::string schema = SqlListingText(row[0]);
        const std::string table = SqlListingText(row[1]);
        const std::string column = SqlListingText(row[2]);
        if (table.empty() || column.empty()) continue;
        auto found = byKey.find(schema + '\x1f' + table);
        if (found == byKey.end()) {
            if (static_cast<int>(tables.size()) >= db::DbExecutor::kIntrospectMaxTables) {
                bounded = true;
                continue;
            }
            found = byKey.emplace(schema + '\x1f' + table, tables.size()).first;
            tables.push_back({SqlListingDisplayName(schema, table), {}});
        }
        auto& fields = tables[found->second].Fields;
        if (static_cast<int>(fields.size()) >= db::DbExecutor::kIntrospectMaxColumns) {
            bounded = true;
            continue;
        }
        FieldEntry field;
        field.Name = column;
        field.Ordinal = static_cast<std::int64_t>(fields.size());
        fields.push_back(std::move(field));
    }

    std::int64_t written = 0;
    bool cut = false;
    for (const SqlListingTable& table : tables) {
        if (!run.StillCurrent()) return;
        if (run.Stop.stop_requested()) {
            cut = true;
            break;
        }
        ObjectEntry object;
        object.ConnRef = run.Ref;
        object.Name = table.Name;
        object.Status = ObjectStatus::Mapped;
        object.LastSeenGen = run.Gen;
        run.Catalog.UpsertObject(run.Conn, object);
        run.Catalog.ReplaceFields(run.Conn, run.Ref, object.QualifiedName(), table.Fields);
        ++written;
    }
    if (!run.StillCurrent()) return;
    const ScanPhase phase = bounded || cut ? ScanPhase::Partial : ScanPhase::Catalogued;
    run.Catalog.UpsertConnector(run.Conn,
                                run.Connector(phase, static_cast<std::int64_t>(tables.size()), written, 0,
                                              std::string(MinimapDiscovery::SqlListingNote)));
}

}  // namespace lumi::catalog
