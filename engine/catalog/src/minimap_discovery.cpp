#include "lumi/catalog/minimap_discovery.hpp"

#include "lumi/commands/error_normalizer.hpp"
#include "lumi/db/db_credential_store.hpp"
#include "lumi/db/db_executor.hpp"
#include "lumi/log/log.hpp"
#include "lumi/text/strings.hpp"

#include <condition_variable>
#include <thread>

namespace lumi::catalog {

namespace {

std::string InflightKey(std::string_view orgId, std::string_view ref) {
    std::string key(orgId);
    key.push_back('\x1f');
    key.append(ref);
    return key;
}

bool IsSqlListingEngine(std::string_view engine) {
    return engine == "postgres" || engine == "postgresql" || engine == "mysql" || engine == "mariadb";
}

// The catalog's own failures and the executor's texts are already user texts; anything else is normalised.
std::string DiscoveryErrorText(const std::exception& error) {
    if (dynamic_cast<const MinimapScanError*>(&error) || dynamic_cast<const MinimapWriteError*>(&error) ||
        dynamic_cast<const MinimapReadError*>(&error) || dynamic_cast<const MinimapOpenError*>(&error))
        return error.what();
    return commands::ErrorNormalizer::Normalize(error.what());
}

}  // namespace

struct MinimapDiscovery::Inflight {
    std::stop_source Source;
    std::atomic<bool> Cancelled{false};
    std::atomic<bool> CutByLimit{false};

    void Cancel() {
        Cancelled = true;
        Source.request_stop();
    }
    void Cut() {
        CutByLimit = true;
        Source.request_stop();
    }
};

bool ScanRun::StillCurrent() const {
    return !Cancelled.load() && Generation.Current(OrgId, Ref) == StartGeneration;
}

ConnectorScan ScanRun::Connector(ScanPhase phase, std::int64_t total, std::int64_t accessible,
                                 std::int64_t denied, std::optional<std::string> note) const {
    ConnectorScan scan;
    scan.ConnRef = Ref;
    scan.SourceKind = SourceKind;
    scan.Engine = Engine;
    scan.ObjectTotal = total;
    scan.ObjectAccessible = accessible;
    scan.ObjectDenied = denied;
    scan.Phase = phase;
    scan.ScanGen = Gen;
    scan.Checkpoint = Checkpoint;
    scan.LastError = std::move(note);
    return scan;
}

MinimapDiscovery::MinimapDiscovery(Dependencies deps) : _deps(std::move(deps)) {
    if (!_deps.Credentials) {
        _deps.Credentials = [](std::string_view orgId, std::string_view ref) {
            return db::DbCredentialStore(orgId).Resolve(ref);
        };
    }
    if (!_deps.Query) {
        _deps.Query = [executor = db::DbExecutor()](const db::Cred& cred, std::string_view engine,
                                                    std::string_view sql, int limit, std::stop_token cancel) {
            return executor.RunAsync(cred, engine, sql, limit, std::move(cancel));
        };
    }
}

MinimapDiscovery::~MinimapDiscovery() {
    std::lock_guard lock(_inflightLock);
    for (auto& [key, entry] : _inflight)
        entry->Cancel();
}

std::int64_t MinimapDiscovery::CurrentGeneration(std::string_view orgId, std::string_view ref) const {
    return _deps.Generation.Current(orgId, ref);
}

std::int64_t MinimapDiscovery::BumpGeneration(std::string_view orgId, std::string_view ref) {
    return _deps.Generation.Bump(orgId, ref);
}

void MinimapDiscovery::CancelInflight(std::string_view orgId, std::string_view ref) {
    std::lock_guard lock(_inflightLock);
    if (const auto found = _inflight.find(InflightKey(orgId, ref)); found != _inflight.end())
        found->second->Cancel();
}

void MinimapDiscovery::Finish(const std::string& key, const std::shared_ptr<Inflight>& entry) {
    std::lock_guard lock(_inflightLock);
    if (const auto found = _inflight.find(key); found != _inflight.end() && found->second == entry)
        _inflight.erase(found);
}

void MinimapDiscovery::DiscoverAsync(std::string_view orgId, std::string_view ref, std::stop_token cancel) {
    std::optional<db::Cred> cred;
    try {
        cred = _deps.Credentials(orgId, ref);
    } catch (const std::exception& e) {
        log::Debug(std::string("discovery: no credential: ") + e.what());
    }
    if (!cred) return;
    const std::string engine = text::ToLowerAscii(cred->Engine);

    const std::string key = InflightKey(orgId, ref);
    const auto entry = std::make_shared<Inflight>();
    {
        std::lock_guard lock(_inflightLock);
        auto& slot = _inflight[key];
        if (slot) slot->Cancel();
        slot = entry;
    }
    const std::stop_callback linked(cancel, [&entry] { entry->Cancel(); });
    // Cuts the run at the limit; ended (and joined) when the scan returns.
    std::jthread limiter([&entry, limit = _deps.TimeLimit](std::stop_token done) {
        std::mutex waitLock;
        std::condition_variable_any wake;
        std::unique_lock lock(waitLock);
        wake.wait_for(lock, done, limit, [] { return false; });
        if (!done.stop_requested()) entry->Cut();
    });

    std::optional<db::LvSqliteConnection> conn;
    std::optional<ScanRun> run;
    try {
        const std::int64_t startGeneration = _deps.Generation.Current(orgId, ref);
        conn.emplace(_deps.Catalog.Open(orgId));
        run.emplace(ScanRun{.Catalog = _deps.Catalog,
                            .Conn = *conn,
                            .Generation = _deps.Generation,
                            .OrgId = std::string(orgId),
                            .Ref = std::string(ref),
                            .Engine = engine,
                            .SourceKind = engine == "slack" ? "slack" : "db",
                            .StartGeneration = startGeneration,
                            .Gen = 0,
                            .Checkpoint = std::nullopt,
                            .Stop = entry->Source.get_token(),
                            .Cancelled = entry->Cancelled,
                            .CutByLimit = entry->CutByLimit});
        run->Gen = _deps.Catalog.NextScanGen(*conn, ref);
        run->Checkpoint = _deps.Catalog.ReadCheckpoint(*conn, ref);
        if (run->StillCurrent()) {
            _deps.Catalog.UpsertConnector(*conn,
                                          run->Connector(ScanPhase::Discovering, 0, 0, 0, std::nullopt));
            Scan(*run, *cred);
        }
    } catch (const std::exception& e) {
        const std::string text = DiscoveryErrorText(e);
        log::Debug("discovery failed: " + text);
        if (conn && run && run->StillCurrent()) {
            try {
                _deps.Catalog.MarkConnectorError(*conn, ref, text);
            } catch (const std::exception& markError) {
                log::Debug(std::string("discovery error not recorded: ") + markError.what());
            }
        }
    }
    run.reset();
    conn.reset();
    Finish(key, entry);
}

void MinimapDiscovery::Scan(ScanRun& run, const db::Cred& cred) {
    if (const auto own = _deps.EngineScans.find(run.Engine); own != _deps.EngineScans.end()) {
        own->second(run, cred);
        return;
    }
    if (IsSqlListingEngine(run.Engine)) {
        ScanSqlListing(run, cred, _deps.Query);
        return;
    }
    if (!run.StillCurrent()) return;
    // A Slack connection has not been described until its own discovery comes: recorded as not seen whole.
    const ScanPhase phase = run.Engine == "slack" ? ScanPhase::Partial : ScanPhase::Catalogued;
    run.Catalog.UpsertConnector(run.Conn, run.Connector(phase, 0, 0, 0, std::string(NotYetSupported)));
}

}  // namespace lumi::catalog
