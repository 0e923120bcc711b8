#pragma once

#include "lumi/catalog/discovery_generation.hpp"
#include "lumi/catalog/minimap_catalog.hpp"
#include "lumi/db/cred.hpp"
#include "lumi/db/query_result.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

namespace lumi::catalog {

// What one scan works with: its catalog connection, the generation it started under, and its stops. An
// engine's path writes through it and asks MayWrite before each batch of writes.
struct ScanRun {
    const MinimapCatalog& Catalog;
    db::LvSqliteConnection& Conn;
    const DiscoveryGeneration& Generation;
    std::string OrgId;
    std::string Ref;
    std::string Engine;  // lower case
    std::string SourceKind = "db";
    std::int64_t StartGeneration = 0;
    std::int64_t Gen = 0;  // the connector's scan generation
    std::optional<std::string> Checkpoint;
    std::stop_token Stop;                 // the run cancelled, replaced or cut by the time limit
    const std::atomic<bool>& Cancelled;   // by the caller or a newer scan of the connection
    const std::atomic<bool>& CutByLimit;  // by the time limit

    // False once the run was cancelled or the connection's generation moved (purged, re-attached): nothing
    // more may be written for it.
    bool StillCurrent() const;
    // StillCurrent and not cut by the time limit.
    bool MayWrite() const { return StillCurrent() && !Stop.stop_requested(); }
    // The connector row of this run with the given outcome; the checkpoint is kept.
    ConnectorScan Connector(ScanPhase phase, std::int64_t total, std::int64_t accessible, std::int64_t denied,
                            std::optional<std::string> note) const;
};

// Walks a connection's structure into the organisation's catalog, one scan per connection at a time.
class MinimapDiscovery {
  public:
    static constexpr std::chrono::seconds Timeout{90};
    static constexpr std::string_view NotYetSupported = "engine_not_yet_supported";
    static constexpr std::string_view SqlListingNote =
        "INFORMATION_SCHEMA 테이블/컬럼(psql/mysql CLI) — PK/FK/행수/값·삭제감지 미포함";

    using CredentialLookup =
        std::function<std::optional<db::Cred>(std::string_view orgId, std::string_view ref)>;
    // One read query against the source (DbExecutor::RunAsync outside tests).
    using QueryRunner =
        std::function<db::QueryResult(const db::Cred& cred, std::string_view engine, std::string_view sql,
                                      int limit, std::stop_token cancel)>;
    // An engine's own path (SQL Server's, for one): writes objects through the run and its final connector
    // row only while run.StillCurrent(). Failures propagate and become phase "error".
    using EngineScan = std::function<void(ScanRun& run, const db::Cred& cred)>;

    struct Dependencies {
        const MinimapCatalog& Catalog;
        DiscoveryGeneration& Generation;
        CredentialLookup Credentials;  // DbCredentialStore(org).Resolve(ref) when empty
        QueryRunner Query;             // a default DbExecutor when empty
        std::map<std::string, EngineScan, std::less<>> EngineScans;  // by lower-case engine
        // The limit of one structure scan; only tests shorten it.
        std::chrono::milliseconds TimeLimit = Timeout;
    };

    explicit MinimapDiscovery(Dependencies deps);
    ~MinimapDiscovery();
    MinimapDiscovery(const MinimapDiscovery&) = delete;
    MinimapDiscovery& operator=(const MinimapDiscovery&) = delete;

    std::int64_t CurrentGeneration(std::string_view orgId, std::string_view ref) const;
    std::int64_t BumpGeneration(std::string_view orgId, std::string_view ref);
    // Stops the connection's scan in flight, if any; it writes no final results.
    void CancelInflight(std::string_view orgId, std::string_view ref);

    // Scans the connection on the calling thread and returns when done. A newer scan of the same connection
    // cancels this one. Never throws: a failure leaves phase "error" with the normalised text (the objects
    // of earlier scans kept); a cancelled scan, or one whose generation moved, stops without its final
    // write. No credential: nothing is done.
    void DiscoverAsync(std::string_view orgId, std::string_view ref, std::stop_token cancel);

  private:
    struct Inflight;
    void Scan(ScanRun& run, const db::Cred& cred);
    void Finish(const std::string& key, const std::shared_ptr<Inflight>& entry);

    Dependencies _deps;
    std::mutex _inflightLock;
    std::map<std::string, std::shared_ptr<Inflight>, std::less<>> _inflight;
};

// A source query of a scan failed; what() is the executor's user text.
class MinimapScanError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The PostgreSQL/MySQL path: the INFORMATION_SCHEMA listing, each table written with its columns. A listing
// that reached the row cap or the table bound records "partial"; objects are never marked deleted here.
// A failed listing throws MinimapScanError with the executor's text.
void ScanSqlListing(ScanRun& run, const db::Cred& cred, const MinimapDiscovery::QueryRunner& query);

}  // namespace lumi::catalog
