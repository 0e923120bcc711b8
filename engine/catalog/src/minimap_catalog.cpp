#include "lumi/catalog/minimap_catalog.hpp"

#include "lumi/commands/error_normalizer.hpp"
#include "lumi/db/local_db_key_store.hpp"
#include "lumi/db/org_data_dir.hpp"
#include "lumi/log/log.hpp"
#include "lumi/sql/embedded_sql.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <utility>

namespace lumi::catalog {

namespace fs = std::filesystem;
using db::Cell;
using db::LvSqliteConnection;
using db::LvSqliteDriver;
using db::Params;

namespace {

constexpr std::string_view kCatalogWriteFailed = "minimap write 실패: ";
constexpr std::string_view kMarkDeletedFailed = "mark deleted 실패: ";
constexpr std::array<std::string_view, 6> kCatalogTables{
    "connectors", "source_objects", "source_fields", "source_relations", "object_profiles", "semantic_tags"};

Cell BoundText(std::string_view value) {
    return std::string(value);
}

Cell BoundOpt(const std::optional<std::string>& value) {
    return value ? Cell(*value) : Cell();
}

Cell BoundInt(std::optional<std::int64_t> value) {
    return value ? Cell(*value) : Cell();
}

std::int64_t CatalogWrite(LvSqliteConnection& conn, std::string_view sql, const Params& params,
                          std::string_view failure = kCatalogWriteFailed) {
    const db::QueryResult result = LvSqliteDriver::Write(conn, sql, params);
    if (!result.Ok()) throw MinimapWriteError(std::string(failure) + *result.Error);
    if (result.Rows.empty() || result.Rows[0].empty()) return 0;
    const auto* affected = std::get_if<std::int64_t>(&result.Rows[0][0]);
    return affected ? *affected : 0;
}

std::optional<std::string> CatalogText(const Cell& cell) {
    if (const auto* text = std::get_if<std::string>(&cell)) return *text;
    return std::nullopt;
}

Cell CatalogScalar(LvSqliteConnection& conn, std::string_view sql, const Params& params) {
    try {
        return LvSqliteDriver::Scalar(conn, sql, params);
    } catch (const std::exception& e) {
        throw MinimapReadError(commands::ErrorNormalizer::Normalize(e.what()));
    }
}

}  // namespace

std::string_view PhaseText(ScanPhase phase) {
    switch (phase) {
        case ScanPhase::Pending:
            return "pending";
        case ScanPhase::Discovering:
            return "discovering";
        case ScanPhase::Catalogued:
            return "catalogued";
        case ScanPhase::Partial:
            return "partial";
        case ScanPhase::Profiling:
            return "profiling";
        case ScanPhase::Error:
            return "error";
    }
    return "pending";
}

std::optional<ScanPhase> ParsePhase(std::string_view text) {
    for (ScanPhase phase : {ScanPhase::Pending, ScanPhase::Discovering, ScanPhase::Catalogued,
                            ScanPhase::Partial, ScanPhase::Profiling, ScanPhase::Error})
        if (PhaseText(phase) == text) return phase;
    return std::nullopt;
}

std::string_view StatusText(ObjectStatus status) {
    switch (status) {
        case ObjectStatus::Discovered:
            return "DISCOVERED";
        case ObjectStatus::Mapped:
            return "MAPPED";
        case ObjectStatus::Syncing:
            return "SYNCING";
        case ObjectStatus::Partial:
            return "PARTIAL";
        case ObjectStatus::Ready:
            return "READY";
        case ObjectStatus::Stale:
            return "STALE";
        case ObjectStatus::RemoteOnly:
            return "REMOTE_ONLY";
        case ObjectStatus::PermissionDenied:
            return "PERMISSION_DENIED";
        case ObjectStatus::Error:
            return "ERROR";
        case ObjectStatus::Deleted:
            return "DELETED";
    }
    return "DISCOVERED";
}

std::string ObjectEntry::QualifiedName() const {
    return Schema.empty() ? Name : Schema + "." + Name;
}

std::string RoundTripUtc(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{floor<seconds>(time - day)};
    const auto ticks =
        duration_cast<duration<std::int64_t, std::ratio<1, 10'000'000>>>(time - floor<seconds>(time)).count();
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%07lldZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()), static_cast<long long>(ticks));
    return text;
}

std::optional<std::chrono::system_clock::time_point> ParseRoundTripUtc(std::string_view text) {
    using namespace std::chrono;
    // yyyy-MM-ddTHH:mm:ss, an optional fraction of up to 7 digits, then Z or +00:00.
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != ' ') ||
        text[13] != ':' || text[16] != ':')
        return std::nullopt;
    const auto number = [&](std::size_t at, std::size_t length) -> std::optional<int> {
        int value = 0;
        const char* begin = text.data() + at;
        const auto [end, error] = std::from_chars(begin, begin + length, value);
        if (error != std::errc() || end != begin + length) return std::nullopt;
        return value;
    };
    const auto y = number(0, 4), mo = number(5, 2), d = number(8, 2), h = number(11, 2), mi = number(14, 2),
               s = number(17, 2);
    if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
    std::size_t at = 19;
    std::int64_t ticks = 0;
    if (text[at] == '.') {
        std::size_t digits = 0;
        for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits)
            if (digits < 7) ticks = ticks * 10 + (text[at] - '0');
        if (digits == 0) return std::nullopt;
        for (; digits < 7; ++digits)
            ticks *= 10;
    }
    const std::string_view zone = text.substr(at);
    if (zone != "Z" && zone != "+00:00") return std::nullopt;
    const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
    if (!date.ok()) return std::nullopt;
    return sys_days{date} + hours{*h} + minutes{*mi} + seconds{*s} +
           duration_cast<system_clock::duration>(duration<std::int64_t, std::ratio<1, 10'000'000>>{ticks});
}

MinimapCatalog::MinimapCatalog(fs::path dataDir, Clock now)
    : _dataDir(std::move(dataDir)), _now(std::move(now)) {}

std::string MinimapCatalog::Now() const {
    return RoundTripUtc(_now());
}

fs::path MinimapCatalog::PathFor(std::string_view orgId) const {
    return db::OrgDbDir(_dataDir, orgId) / "_catalog" / "minimap.db";
}

LvSqliteConnection MinimapCatalog::OpenWith(const fs::path& file, const crypto::SecretBytes& key) const {
    LvSqliteConnection conn = [&] {
        try {
            return LvSqliteDriver::Open(file, key);
        } catch (const db::StoreKeyMismatch& e) {
            log::Debug(std::string("minimap: ") + e.what());
            throw MinimapOpenError(commands::ErrorNormalizer::Normalize(e.what()), true);
        }
    }();
    try {
        const Cell version = LvSqliteDriver::Scalar(conn, "PRAGMA user_version");
        const auto* number = std::get_if<std::int64_t>(&version);
        const bool current = number && *number == SchemaVersion;
        LvSqliteDriver::Exec(conn, "BEGIN IMMEDIATE");
        try {
            // Any other version is rebuilt by the next scans rather than migrated.
            if (!current)
                for (std::string_view table : kCatalogTables)
                    LvSqliteDriver::Exec(conn, "DROP TABLE IF EXISTS " + LvSqliteDriver::QuoteIdent(table));
            LvSqliteDriver::EnsureSchema(conn, sql::EmbeddedSql("minimap_schema"));
            if (!current) LvSqliteDriver::Exec(conn, "PRAGMA user_version=" + std::to_string(SchemaVersion));
            LvSqliteDriver::Exec(conn, "COMMIT");
        } catch (...) {
            try {
                LvSqliteDriver::Exec(conn, "ROLLBACK");
            } catch (...) {
                log::Swallowed("minimap: the schema rollback");  // closing the connection rolls back too
            }
            throw;
        }
    } catch (const MinimapOpenError&) {
        throw;
    } catch (const std::exception& e) {
        log::Debug(std::string("minimap: ") + e.what());
        throw MinimapOpenError(commands::ErrorNormalizer::Normalize(e.what()), false);
    }
    return conn;
}

LvSqliteConnection MinimapCatalog::Open(std::string_view orgId) const {
    const fs::path file = PathFor(orgId);
    crypto::SecretBytes key;
    try {
        key = db::LocalDbKeyStore(orgId).GetOrCreateCipherKey(KeyRef);
    } catch (const db::StoreKeyError& e) {
        log::Debug(std::string("minimap: ") + e.what());
        throw MinimapOpenError(commands::ErrorNormalizer::Normalize(e.what()), false);
    }
    return OpenWith(file, key);
}

std::optional<LvSqliteConnection> MinimapCatalog::OpenExisting(std::string_view orgId) const {
    if (orgId.empty()) return std::nullopt;
    const fs::path file = PathFor(orgId);
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    const auto key = db::LocalDbKeyStore(orgId).ResolveCipherKey(KeyRef);
    if (!key) return std::nullopt;
    return OpenWith(file, *key);
}

std::int64_t MinimapCatalog::NextScanGen(LvSqliteConnection& conn, std::string_view ref) const {
    const Cell gen = CatalogScalar(conn, "SELECT scan_gen FROM connectors WHERE connection_ref=@ref",
                                   {{"ref", BoundText(ref)}});
    const auto* number = std::get_if<std::int64_t>(&gen);
    return (number ? *number : 0) + 1;
}

std::optional<std::string> MinimapCatalog::ReadCheckpoint(LvSqliteConnection& conn,
                                                          std::string_view ref) const {
    return CatalogText(CatalogScalar(conn, "SELECT scan_checkpoint FROM connectors WHERE connection_ref=@ref",
                                     {{"ref", BoundText(ref)}}));
}

void MinimapCatalog::UpsertConnector(LvSqliteConnection& conn, const ConnectorScan& scan) const {
    // One statement (this SQLite has no UPSERT): the first-scan time comes from the row it replaces.
    CatalogWrite(
        conn,
        "INSERT OR REPLACE INTO connectors(connection_ref, source_kind, engine, discovered_at, last_scan_at, "
        "object_total, object_accessible, object_denied, scan_phase, scan_gen, scan_checkpoint, last_error) "
        "SELECT @ref, @kind, @engine, COALESCE(old.discovered_at, @now), @now, @total, @accessible, @denied, "
        "@phase, @gen, @checkpoint, @error FROM (SELECT 1) LEFT JOIN connectors old ON "
        "old.connection_ref=@ref",
        {{"ref", BoundText(scan.ConnRef)},
         {"kind", BoundText(scan.SourceKind)},
         {"engine", BoundOpt(scan.Engine)},
         {"now", BoundText(Now())},
         {"total", scan.ObjectTotal},
         {"accessible", scan.ObjectAccessible},
         {"denied", scan.ObjectDenied},
         {"phase", BoundText(PhaseText(scan.Phase))},
         {"gen", scan.ScanGen},
         {"checkpoint", BoundOpt(scan.Checkpoint)},
         {"error", BoundOpt(scan.LastError)}});
}

void MinimapCatalog::SetCheckpoint(LvSqliteConnection& conn, std::string_view ref,
                                   const std::optional<std::string>& checkpoint, ScanPhase phase) const {
    CatalogWrite(conn,
                 "UPDATE connectors SET scan_checkpoint=@checkpoint, scan_phase=@phase, last_scan_at=@now "
                 "WHERE connection_ref=@ref",
                 {{"ref", BoundText(ref)},
                  {"checkpoint", BoundOpt(checkpoint)},
                  {"phase", BoundText(PhaseText(phase))},
                  {"now", BoundText(Now())}});
}

void MinimapCatalog::MarkConnectorError(LvSqliteConnection& conn, std::string_view ref,
                                        std::string_view error) const {
    CatalogWrite(
        conn,
        "INSERT OR REPLACE INTO connectors(connection_ref, source_kind, engine, discovered_at, last_scan_at, "
        "object_total, object_accessible, object_denied, scan_phase, scan_gen, scan_checkpoint, last_error) "
        "SELECT @ref, COALESCE(old.source_kind, 'db'), old.engine, COALESCE(old.discovered_at, @now), @now, "
        "COALESCE(old.object_total, 0), COALESCE(old.object_accessible, 0), COALESCE(old.object_denied, 0), "
        "'error', COALESCE(old.scan_gen, 0), old.scan_checkpoint, @error "
        "FROM (SELECT 1) LEFT JOIN connectors old ON old.connection_ref=@ref",
        {{"ref", BoundText(ref)}, {"now", BoundText(Now())}, {"error", BoundText(error)}});
}

void MinimapCatalog::UpsertObject(LvSqliteConnection& conn, const ObjectEntry& object) const {
    // Meaning, local sync state and first-discovery time belong to others and survive a rescan.
    CatalogWrite(
        conn,
        "INSERT OR REPLACE INTO source_objects(id, connection_ref, schema_name, object_name, object_kind, "
        "row_count, byte_estimate, pk_cols, meaning, status, sync_state, last_synced_at, note, "
        "last_seen_gen, "
        "discovered_at, updated_at) "
        "SELECT @id, @ref, @schema, @name, @kind, @rows, old.byte_estimate, @pk, old.meaning, @status, "
        "COALESCE(old.sync_state, @sync), old.last_synced_at, @note, @gen, COALESCE(old.discovered_at, "
        "@now), "
        "@now FROM (SELECT 1) LEFT JOIN source_objects old ON old.id=@id",
        {{"id", BoundText(object.ConnRef + ":" + object.QualifiedName())},
         {"ref", BoundText(object.ConnRef)},
         {"schema", BoundText(object.Schema)},
         {"name", BoundText(object.Name)},
         {"kind", BoundText(object.Kind)},
         {"rows", BoundInt(object.RowCount)},
         {"pk", BoundOpt(object.PkCols)},
         {"status", BoundText(StatusText(object.Status))},
         {"sync", BoundText(object.SyncState)},
         {"note", BoundOpt(object.Note)},
         {"gen", object.LastSeenGen},
         {"now", BoundText(Now())}});
}

void MinimapCatalog::ReplaceFields(LvSqliteConnection& conn, std::string_view ref,
                                   std::string_view qualifiedObject,
                                   std::span<const FieldEntry> fields) const {
    const std::string prefix = std::string(ref) + ":" + std::string(qualifiedObject) + ":";
    std::vector<db::Row> rows;
    rows.reserve(fields.size());
    for (const FieldEntry& field : fields)
        rows.push_back({BoundText(prefix + field.Name), BoundText(ref), BoundText(qualifiedObject),
                        BoundText(field.Name), BoundOpt(field.DataType), std::int64_t{field.Nullable ? 1 : 0},
                        std::int64_t{field.IsPk ? 1 : 0}, field.Ordinal});
    try {
        LvSqliteDriver::Exec(conn, "SAVEPOINT minimap_fields");
    } catch (const std::exception& e) {
        throw MinimapWriteError(std::string(kCatalogWriteFailed) +
                                commands::ErrorNormalizer::Normalize(e.what()));
    }
    try {
        CatalogWrite(conn, "DELETE FROM source_fields WHERE connection_ref=@ref AND object_name=@object",
                     {{"ref", BoundText(ref)}, {"object", BoundText(qualifiedObject)}});
        try {
            LvSqliteDriver::BulkUpsert(conn, "source_fields",
                                       {"id", "connection_ref", "object_name", "field_name", "data_type",
                                        "nullable", "is_pk", "ordinal"},
                                       rows);
        } catch (const std::exception& e) {
            throw MinimapWriteError(std::string(kCatalogWriteFailed) +
                                    commands::ErrorNormalizer::Normalize(e.what()));
        }
        LvSqliteDriver::Exec(conn, "RELEASE minimap_fields");
    } catch (...) {
        try {
            LvSqliteDriver::Exec(conn, "ROLLBACK TO minimap_fields");
            LvSqliteDriver::Exec(conn, "RELEASE minimap_fields");
        } catch (...) {
            log::Swallowed("minimap: the field rollback");  // the failure below is the one to report
        }
        throw;
    }
}

void MinimapCatalog::UpsertRelation(LvSqliteConnection& conn, const RelationEntry& relation) const {
    const std::string id = relation.ConnRef + ":" + relation.FromObject + "." + relation.FromField + "->" +
                           relation.ToObject + "." + relation.ToField;
    CatalogWrite(conn,
                 "INSERT OR REPLACE INTO source_relations(id, connection_ref, from_object, from_field, "
                 "to_object, to_field) "
                 "VALUES(@id, @ref, @from, @fromField, @to, @toField)",
                 {{"id", BoundText(id)},
                  {"ref", BoundText(relation.ConnRef)},
                  {"from", BoundText(relation.FromObject)},
                  {"fromField", BoundText(relation.FromField)},
                  {"to", BoundText(relation.ToObject)},
                  {"toField", BoundText(relation.ToField)}});
}

void MinimapCatalog::UpsertProfile(LvSqliteConnection& conn, const ProfileEntry& profile) const {
    CatalogWrite(
        conn,
        "INSERT OR REPLACE INTO object_profiles(id, connection_ref, object_name, field_name, null_ratio, "
        "distinct_count, sample_values, min_val, max_val, sensitive, profiled_at) "
        "VALUES(@id, @ref, @object, @field, @nulls, @distinct, @samples, NULL, NULL, @sensitive, @now)",
        {{"id", BoundText(profile.ConnRef + ":" + profile.Object + ":" + profile.Field)},
         {"ref", BoundText(profile.ConnRef)},
         {"object", BoundText(profile.Object)},
         {"field", BoundText(profile.Field)},
         {"nulls", profile.NullRatio ? Cell(*profile.NullRatio) : Cell()},
         {"distinct", BoundInt(profile.DistinctCount)},
         {"samples", profile.Sensitive ? Cell() : BoundOpt(profile.Samples)},
         {"sensitive", std::int64_t{profile.Sensitive ? 1 : 0}},
         {"now", BoundText(Now())}});
}

std::int64_t MinimapCatalog::MarkDeletedObjects(LvSqliteConnection& conn, std::string_view ref,
                                                std::int64_t gen) const {
    return CatalogWrite(conn,
                        "UPDATE source_objects SET status='DELETED', updated_at=@now "
                        "WHERE connection_ref=@ref AND last_seen_gen<@gen AND status!='DELETED'",
                        {{"ref", BoundText(ref)}, {"gen", gen}, {"now", BoundText(Now())}},
                        kMarkDeletedFailed);
}

void MinimapCatalog::SetSyncState(LvSqliteConnection& conn, std::string_view ref, std::string_view object,
                                  std::string_view state) const {
    CatalogWrite(conn,
                 "UPDATE source_objects SET sync_state=@state, last_synced_at=@now, updated_at=@now "
                 "WHERE id=@id AND connection_ref=@ref",
                 {{"id", BoundText(std::string(ref) + ":" + std::string(object))},
                  {"ref", BoundText(ref)},
                  {"state", BoundText(state)},
                  {"now", BoundText(Now())}});
}

void MinimapCatalog::PurgeConnector(LvSqliteConnection& conn, std::string_view ref) const {
    for (std::string_view table : kCatalogTables) {
        const db::QueryResult result = LvSqliteDriver::Write(
            conn, "DELETE FROM " + LvSqliteDriver::QuoteIdent(table) + " WHERE connection_ref=@ref",
            {{"ref", BoundText(ref)}});
        if (!result.Ok()) log::Debug("minimap: a table was not purged: " + std::string(table));
    }
}

void MinimapCatalog::PurgeConnector(std::string_view orgId, std::string_view ref) const {
    try {
        auto conn = OpenExisting(orgId);
        if (conn) PurgeConnector(*conn, ref);
    } catch (const std::exception& e) {
        log::Debug(std::string("minimap: the catalog was not purged: ") + e.what());
    }
}

std::vector<std::string> MinimapCatalog::ListConnectorRefs(LvSqliteConnection& conn) const {
    const db::QueryResult result =
        LvSqliteDriver::ReadQuery(conn,
                                  "SELECT DISTINCT connection_ref FROM connectors WHERE connection_ref IS "
                                  "NOT NULL AND connection_ref!='' "
                                  "ORDER BY connection_ref",
                                  LvSqliteDriver::MaxRows);
    std::vector<std::string> refs;
    for (const db::Row& row : result.Rows)
        if (auto ref = CatalogText(row.at(0))) refs.push_back(std::move(*ref));
    return refs;
}

std::vector<std::string> MinimapCatalog::ListConnectorRefs(std::string_view orgId) const {
    try {
        auto conn = OpenExisting(orgId);
        return conn ? ListConnectorRefs(*conn) : std::vector<std::string>{};
    } catch (const std::exception& e) {
        log::Debug(std::string("minimap: the connectors were not listed: ") + e.what());
        return {};
    }
}

bool MinimapCatalog::NeedsScan(LvSqliteConnection& conn, std::string_view ref, int maxAgeHours) const {
    try {
        const Params params{{"ref", BoundText(ref)}};
        const auto phase = CatalogText(LvSqliteDriver::Scalar(
            conn, "SELECT scan_phase FROM connectors WHERE connection_ref=@ref", params));
        if (!phase || phase->empty()) return true;
        const auto lastScan = CatalogText(LvSqliteDriver::Scalar(
            conn, "SELECT last_scan_at FROM connectors WHERE connection_ref=@ref", params));
        const auto last = lastScan ? ParseRoundTripUtc(*lastScan) : std::nullopt;
        if (!last) return true;
        const auto age = _now() - *last;
        if (age >= std::chrono::hours(maxAgeHours)) return true;
        return *phase == PhaseText(ScanPhase::Discovering) && age > ScanTimeLimit;
    } catch (const std::exception& e) {
        log::Debug(std::string("minimap: the scan state was not read: ") + e.what());
        return true;
    }
}

bool MinimapCatalog::NeedsScan(std::string_view orgId, std::string_view ref, int maxAgeHours) const {
    try {
        auto conn = OpenExisting(orgId);
        return !conn || NeedsScan(*conn, ref, maxAgeHours);
    } catch (const std::exception& e) {
        log::Debug(std::string("minimap: the catalog was not read: ") + e.what());
        return true;
    }
}

std::vector<std::string> MinimapCatalog::RelationsFor(LvSqliteConnection& conn, std::string_view ref,
                                                      std::string_view object, int limit) const {
    std::vector<std::string> relations;
    if (limit <= 0) return relations;
    // Reads bind no parameters in the driver: the SQL text concatenates the columns and Scalar returns
    // them one row at a time by offset.
    for (int offset = 0; offset < limit; ++offset) {
        const Cell line = CatalogScalar(
            conn,
            "SELECT from_object || '.' || from_field || ' -> ' || to_object || '.' || to_field FROM "
            "source_relations "
            "WHERE connection_ref=@ref AND (from_object=@object OR to_object=@object) ORDER BY rowid "
            "LIMIT 1 OFFSET @offset",
            {{"ref", BoundText(ref)}, {"object", BoundText(object)}, {"offset", std::int64_t{offset}}});
        auto text = CatalogText(line);
        if (!text) break;
        relations.push_back(std::move(*text));
    }
    return relations;
}

}  // namespace lumi::catalog
