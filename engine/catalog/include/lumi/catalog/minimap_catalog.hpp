#pragma once

#include "lumi/db/lv_sqlite_driver.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lumi::catalog {

// Where a connection's scan stands: pending → discovering → catalogued / partial → profiling → catalogued;
// error when a scan failed. Partial: the scan did not see everything (cut by the time limit, a database
// skipped, a listing bound reached), so nothing may be marked deleted on its word.
enum class ScanPhase { Pending, Discovering, Catalogued, Partial, Profiling, Error };
std::string_view PhaseText(ScanPhase phase);
std::optional<ScanPhase> ParsePhase(std::string_view text);

enum class ObjectStatus {
    Discovered,
    Mapped,
    Syncing,
    Partial,
    Ready,
    Stale,
    RemoteOnly,
    PermissionDenied,
    Error,
    Deleted
};
std::string_view StatusText(ObjectStatus status);

// A catalog write failed; what() is "minimap write 실패: " (or "mark deleted 실패: ") + the normalised text.
class MinimapWriteError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A catalog read (a search, the relations, the scan's own reads) failed; what() is the normalised text.
class MinimapReadError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The catalog could not be opened; what() is the normalised text. KeyMismatch: the organisation's catalog
// key does not open the file, which is left as it was.
class MinimapOpenError : public std::runtime_error {
  public:
    MinimapOpenError(const std::string& text, bool keyMismatch)
        : std::runtime_error(text), _keyMismatch(keyMismatch) {}
    bool KeyMismatch() const noexcept { return _keyMismatch; }

  private:
    bool _keyMismatch;
};

// The connector row a scan step writes. The first-scan time is kept from an existing row.
struct ConnectorScan {
    std::string ConnRef;
    std::string SourceKind = "db";
    std::optional<std::string> Engine;
    std::int64_t ObjectTotal = 0;
    std::int64_t ObjectAccessible = 0;
    std::int64_t ObjectDenied = 0;
    ScanPhase Phase = ScanPhase::Pending;
    std::int64_t ScanGen = 0;
    std::optional<std::string> Checkpoint;
    std::optional<std::string> LastError;
};

struct ObjectEntry {
    std::string ConnRef;
    std::string Schema;  // may carry a database prefix ("Db1.dbo")
    std::string Name;
    std::string Kind = "table";
    std::optional<std::int64_t> RowCount;
    std::optional<std::string> PkCols;
    ObjectStatus Status = ObjectStatus::Mapped;
    // Written for a new object only: whether data is local is the mirror's to say, and a rescan does not
    // know.
    std::string SyncState = "REMOTE_ONLY";
    std::optional<std::string> Note;
    std::int64_t LastSeenGen = 0;

    // schema + "." + name, or the name alone for an empty schema.
    std::string QualifiedName() const;
};

struct FieldEntry {
    std::string Name;
    std::optional<std::string> DataType;
    bool Nullable = true;
    bool IsPk = false;
    std::int64_t Ordinal = 0;
};

struct RelationEntry {
    std::string ConnRef;
    std::string FromObject;  // qualified names
    std::string FromField;
    std::string ToObject;
    std::string ToField;
};

// One column's profile. Samples come masked and joined by the caller; Sensitive (the caller's decision,
// which includes "values may not be stored here") stores none.
struct ProfileEntry {
    std::string ConnRef;
    std::string Object;  // qualified name
    std::string Field;
    std::optional<double> NullRatio;
    std::optional<std::int64_t> DistinctCount;
    std::optional<std::string> Samples;
    bool Sensitive = true;
};

// A search hit.
struct Candidate {
    std::string ConnRef;
    std::string Object;  // qualified name
    std::string Kind = "table";
    std::optional<std::int64_t> RowCount;
    std::optional<std::string> PkCols;
    std::string Status = "DISCOVERED";
    std::string SyncState = "REMOTE_ONLY";
    std::optional<std::string> Meaning;
    std::optional<std::string> LastSyncedAt;
    std::vector<std::string> MatchedFields;
    std::string SourceKind = "db";
    std::optional<std::string> Note;
};

// The minimap: one encrypted catalog per organisation ("_catalog/minimap.db" in db::OrgDbDir, keyed by the
// organisation's store key "__minimap_catalog") of what each of its connections holds. Another
// organisation's runs never see its tables, columns or samples.
//
// Functions taking a connection use one opened by Open on the calling thread; the others open their own and
// never create a catalog or a key. Every value reaches SQLite bound, never spliced into the text.
class MinimapCatalog {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr std::string_view KeyRef = "__minimap_catalog";
    static constexpr int SchemaVersion = 2;
    // A scan older than this still "discovering" was stopped before its final write.
    static constexpr std::chrono::seconds ScanTimeLimit{90};
    static constexpr std::size_t MaxTokens = 12;
    // The find_data_objects answer to a blank intent.
    static constexpr std::string_view IntentRequired = "intent 가 필요합니다.";

    // dataDir: the Engine's data folder (state::AppConfig::DataDir() outside tests).
    explicit MinimapCatalog(std::filesystem::path dataDir, Clock now = std::chrono::system_clock::now);

    std::filesystem::path PathFor(std::string_view orgId) const;

    // Opens (creating) the organisation's catalog; a schema version other than SchemaVersion empties the six
    // tables first. Throws MinimapOpenError, or db::OrgDataError for no organisation.
    db::LvSqliteConnection Open(std::string_view orgId) const;
    // As Open, but nullopt when the organisation has no catalog or no catalog key yet.
    std::optional<db::LvSqliteConnection> OpenExisting(std::string_view orgId) const;

    // Scan writes (MinimapWriteError) and the reads a scan starts with (MinimapReadError).
    // The connector's scan_gen + 1 (1 for a new connector).
    std::int64_t NextScanGen(db::LvSqliteConnection& conn, std::string_view ref) const;
    std::optional<std::string> ReadCheckpoint(db::LvSqliteConnection& conn, std::string_view ref) const;
    void UpsertConnector(db::LvSqliteConnection& conn, const ConnectorScan& scan) const;
    void SetCheckpoint(db::LvSqliteConnection& conn, std::string_view ref,
                       const std::optional<std::string>& checkpoint, ScanPhase phase) const;
    // Phase "error" with the (normalised) error; counts, generation and checkpoint are kept.
    void MarkConnectorError(db::LvSqliteConnection& conn, std::string_view ref, std::string_view error) const;
    void UpsertObject(db::LvSqliteConnection& conn, const ObjectEntry& object) const;
    // The object's fields become exactly `fields`, in one step.
    void ReplaceFields(db::LvSqliteConnection& conn, std::string_view ref, std::string_view qualifiedObject,
                       std::span<const FieldEntry> fields) const;
    void UpsertRelation(db::LvSqliteConnection& conn, const RelationEntry& relation) const;
    void UpsertProfile(db::LvSqliteConnection& conn, const ProfileEntry& profile) const;
    // Marks "DELETED" every object of the connection not seen by generation `gen`; returns how many. Call it
    // only after a scan that saw everything (else record ScanPhase::Partial): a skipped database has not
    // vanished.
    std::int64_t MarkDeletedObjects(db::LvSqliteConnection& conn, std::string_view ref,
                                    std::int64_t gen) const;
    // How much of an object (qualified name) is local.
    void SetSyncState(db::LvSqliteConnection& conn, std::string_view ref, std::string_view object,
                      std::string_view state) const;

    // Deletes the connection's rows from each of the six tables (a failing table is logged and skipped).
    void PurgeConnector(db::LvSqliteConnection& conn, std::string_view ref) const;
    void PurgeConnector(std::string_view orgId, std::string_view ref) const;
    // The distinct non-empty connection refs; nothing on failure.
    std::vector<std::string> ListConnectorRefs(db::LvSqliteConnection& conn) const;
    std::vector<std::string> ListConnectorRefs(std::string_view orgId) const;
    // True for no row or phase, a missing or unreadable last-scan time, one at least `maxAgeHours` old, a
    // "discovering" phase older than ScanTimeLimit (a scan stopped before its final write), or a catalog
    // that cannot be read.
    bool NeedsScan(db::LvSqliteConnection& conn, std::string_view ref, int maxAgeHours) const;
    bool NeedsScan(std::string_view orgId, std::string_view ref, int maxAgeHours) const;

    // At most `limit` (up to 100) objects of the connections in `allowedRefs` (none for an empty list)
    // matching the intent's tokens, best first. The connection filter applies before the limit, so objects
    // of other connections never crowd out the allowed ones. Throws MinimapReadError.
    std::vector<Candidate> Search(db::LvSqliteConnection& conn, std::string_view intent, int limit,
                                  std::span<const std::string> allowedRefs) const;
    // "from.field -> to.field" for each relation touching the object, at most `limit`. Throws
    // MinimapReadError.
    std::vector<std::string> RelationsFor(db::LvSqliteConnection& conn, std::string_view ref,
                                          std::string_view object, int limit) const;

    // The intent split at blanks, ",", tab, LF, quotes, "(", ")", "?" and "."; trimmed; tokens of at least
    // two characters; repeats (ASCII case ignored) dropped; the first MaxTokens.
    static std::vector<std::string> SearchTokens(std::string_view intent);
    // "%" + token + "%" with "\", "%" and "_" escaped by "\", for LIKE … ESCAPE '\'.
    static std::string LikePattern(std::string_view token);

  private:
    db::LvSqliteConnection OpenWith(const std::filesystem::path& file, const crypto::SecretBytes& key) const;
    std::string Now() const;

    const std::filesystem::path _dataDir;
    const Clock _now;
};

// UTC in ISO 8601 round-trip form ("2026-01-02T03:04:05.0000000Z"), and back (nullopt when unreadable).
std::string RoundTripUtc(std::chrono::system_clock::time_point time);
std::optional<std::chrono::system_clock::time_point> ParseRoundTripUtc(std::string_view text);

}  // namespace lumi::catalog
