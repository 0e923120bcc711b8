// The scan's rules on a real catalog, with the source listing played by the test.
#include "lumi/catalog/minimap_discovery.hpp"

#include "lumi/commands/error_normalizer.hpp"
#include "minimap_discovery_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace lumi::catalog {
namespace {

using namespace std::chrono_literals;
using ListingRows = std::vector<std::array<std::string, 3>>;

db::QueryResult ListingOf(const ListingRows& rows, bool truncated = false) {
    db::QueryResult result;
    result.Columns = {"TABLE_SCHEMA", "TABLE_NAME", "COLUMN_NAME"};
    for (const auto& [schema, table, column] : rows)
        result.Rows.push_back({schema, table, column});
    result.RowCount = static_cast<std::int32_t>(result.Rows.size());
    result.Truncated = truncated;
    return result;
}

void WaitForStop(const std::stop_token& stop) {
    std::mutex lock;
    std::condition_variable_any wake;
    std::unique_lock held(lock);
    wake.wait(held, stop, [] { return false; });
}

class MinimapDiscoveryTest : public testing::DiscoveryFixture {
  protected:
    MinimapDiscoveryTest() { AddCred("erp", "postgres"); }

    void AddCred(const std::string& ref, const std::string& engine) {
        db::Cred cred;
        cred.Engine = engine;
        creds[ref] = cred;
    }

    // A runner giving one listing per call, the last one again once they run out.
    static MinimapDiscovery::QueryRunner Listings(std::vector<db::QueryResult> results) {
        auto calls = std::make_shared<std::size_t>(0);
        return [results = std::move(results), calls](const db::Cred&, std::string_view, std::string_view, int,
                                                     std::stop_token) {
            return results[std::min((*calls)++, results.size() - 1)];
        };
    }
};

TEST_F(MinimapDiscoveryTest, EnginesWithoutAPathAreRecordedAsNotYetSupported) {
    struct Case {
        std::string engine;
        std::string sourceKind;
        std::string phase;
    };
    // Slack is described by its own discovery, which has not come yet: never "catalogued" meanwhile.
    for (const Case& c : {Case{"Oracle", "db", "catalogued"}, Case{"duckdb", "db", "catalogued"},
                          Case{"mssql", "db", "catalogued"}, Case{"slack", "slack", "partial"}}) {
        AddCred(c.engine, c.engine);
        MinimapDiscovery discovery(Deps(Listings({ListingOf({{"public", "t", "c"}})})));
        discovery.DiscoverAsync(kOrg, c.engine, {});
        EXPECT_EQ(ConnectorValue(c.engine, "scan_phase"), c.phase) << c.engine;
        EXPECT_EQ(ConnectorValue(c.engine, "source_kind"), c.sourceKind) << c.engine;
        EXPECT_EQ(ConnectorValue(c.engine, "last_error"), MinimapDiscovery::NotYetSupported) << c.engine;
        EXPECT_EQ(ConnectorValue(c.engine, "object_total"), "0") << c.engine;
        EXPECT_EQ(Objects(c.engine), "") << c.engine;
    }
}

TEST_F(MinimapDiscoveryTest, AnEngineWithItsOwnPathScansThroughIt) {
    AddCred("sales", "MSSQL");
    auto deps = Deps();
    deps.EngineScans.emplace("mssql", [](ScanRun& run, const db::Cred&) {
        EXPECT_EQ(run.Gen, 1);
        if (run.StillCurrent())
            run.Catalog.UpsertConnector(run.Conn, run.Connector(ScanPhase::Catalogued, 3, 2, 1, "own"));
    });
    MinimapDiscovery(std::move(deps)).DiscoverAsync(kOrg, "sales", {});
    EXPECT_EQ(ConnectorValue("sales", "scan_phase"), "catalogued");
    EXPECT_EQ(ConnectorValue("sales", "object_denied"), "1");
    EXPECT_EQ(ConnectorValue("sales", "engine"), "mssql");
}

TEST_F(MinimapDiscoveryTest, NoCredentialWritesNothing) {
    MinimapDiscovery discovery(Deps(Listings({ListingOf({{"public", "t", "c"}})})));
    discovery.DiscoverAsync(kOrg, "unknown", {});
    EXPECT_EQ(ConnectorValue("unknown", "scan_phase"), "");
    EXPECT_TRUE(catalog.ListConnectorRefs(kOrg).empty());
}

TEST_F(MinimapDiscoveryTest, ListingIsWrittenAndItsBoundsMakeItPartial) {
    ListingRows wide;
    for (int t = 0; t < 201; ++t)
        wide.push_back({"public", "t" + std::to_string(1000 + t), "id"});
    ListingRows manyColumns;
    for (int c = 0; c < 121; ++c)
        manyColumns.push_back({"public", "wide", "c" + std::to_string(c)});
    struct Case {
        std::string name;
        db::QueryResult listing;
        std::string phase;
        std::string total;
        std::string accessible;
    };
    const ListingRows normal{
        {"public", "orders", "id"}, {"public", "orders", "total"}, {"sales", "items", "sku"}};
    const std::vector<Case> cases{
        {"normal", ListingOf(normal), "catalogued", "2", "2"},
        {"row cap reached", ListingOf(normal, true), "partial", "2", "2"},
        {"over 200 tables", ListingOf(wide), "partial", "200", "200"},
        {"over 120 columns", ListingOf(manyColumns), "partial", "1", "1"},
    };
    for (const Case& c : cases) {
        const std::string ref = "erp-" + std::to_string(&c - cases.data());
        AddCred(ref, "mariadb");
        MinimapDiscovery(Deps(Listings({c.listing}))).DiscoverAsync(kOrg, ref, {});
        EXPECT_EQ(ConnectorValue(ref, "scan_phase"), c.phase) << c.name;
        EXPECT_EQ(ConnectorValue(ref, "object_total"), c.total) << c.name;
        EXPECT_EQ(ConnectorValue(ref, "object_accessible"), c.accessible) << c.name;
        EXPECT_EQ(ConnectorValue(ref, "last_error"), MinimapDiscovery::SqlListingNote) << c.name;
    }
    EXPECT_EQ(Objects("erp-0"), "orders|sales.items");
    EXPECT_EQ(Fields("erp-0", "orders"), "id|total");
    EXPECT_EQ(Fields("erp-0", "sales.items"), "sku");
    const std::string kept = Fields("erp-3", "wide");
    EXPECT_EQ(std::count(kept.begin(), kept.end(), '|') + 1, 120);
    EXPECT_TRUE(kept.starts_with("c0|c1|c2|"));
}

TEST_F(MinimapDiscoveryTest, ATableGoneFromTheListingIsNotMarkedDeleted) {
    MinimapDiscovery discovery(Deps(Listings({ListingOf({{"public", "old", "id"}, {"public", "kept", "id"}}),
                                              ListingOf({{"public", "kept", "id"}})})));
    discovery.DiscoverAsync(kOrg, "erp", {});
    discovery.DiscoverAsync(kOrg, "erp", {});
    EXPECT_EQ(ConnectorValue("erp", "scan_gen"), "2");
    EXPECT_EQ(Objects("erp"), "kept|old");
    auto conn = catalog.Open(kOrg);
    EXPECT_EQ(
        std::get<std::string>(db::LvSqliteDriver::Scalar(
            conn, "SELECT status FROM source_objects WHERE connection_ref='erp' AND object_name='old'")),
        "MAPPED");
}

// Whatever stops a run while its listing is out, nothing of that listing is written and the connector
// keeps its "discovering" row.
TEST_F(MinimapDiscoveryTest, AStoppedRunWritesNoFinalResults) {
    using Stopper = std::function<void(MinimapDiscovery&, std::stop_source&)>;
    const std::vector<std::pair<std::string, Stopper>> stoppers{
        {"caller's token", [](MinimapDiscovery&, std::stop_source& caller) { caller.request_stop(); }},
        {"cancel in flight", [](MinimapDiscovery& d, std::stop_source&) { d.CancelInflight(kOrg, "erp"); }},
        {"generation bump", [](MinimapDiscovery& d, std::stop_source&) { d.BumpGeneration(kOrg, "erp"); }},
    };
    for (const auto& stopper : stoppers) {
        // Named copies, not structured bindings: clang 14 cannot capture those.
        const std::string& name = stopper.first;
        const Stopper& stop = stopper.second;
        std::stop_source caller;
        MinimapDiscovery* self = nullptr;
        MinimapDiscovery discovery(
            Deps([&](const db::Cred&, std::string_view, std::string_view, int, std::stop_token) {
                stop(*self, caller);
                return ListingOf({{"public", "late", "id"}});
            }));
        self = &discovery;
        discovery.DiscoverAsync(kOrg, "erp", caller.get_token());
        EXPECT_EQ(ConnectorValue("erp", "scan_phase"), "discovering") << name;
        EXPECT_EQ(ConnectorValue("erp", "object_total"), "0") << name;
        EXPECT_EQ(Objects("erp"), "") << name;
    }
    // The connection's next scan, under the new generation, writes again.
    MinimapDiscovery(Deps(Listings({ListingOf({{"public", "now", "id"}})}))).DiscoverAsync(kOrg, "erp", {});
    EXPECT_EQ(ConnectorValue("erp", "scan_phase"), "catalogued");
    EXPECT_EQ(Objects("erp"), "now");
}

TEST_F(MinimapDiscoveryTest, ANewerScanCancelsTheOlderWhichWritesNoFinalCounts) {
    std::latch firstWaiting(1);
    std::atomic<int> calls{0};
    MinimapDiscovery discovery(
        Deps([&](const db::Cred&, std::string_view, std::string_view, int, std::stop_token cancel) {
            if (calls++ == 0) {
                firstWaiting.count_down();
                WaitForStop(cancel);
                // Answered anyway, as a client may after its stop: still not written.
                return ListingOf({{"public", "first", "id"}, {"public", "first2", "id"}});
            }
            return ListingOf({{"public", "second", "id"}});
        }));
    std::jthread first([&] { discovery.DiscoverAsync(kOrg, "erp", {}); });
    firstWaiting.wait();
    discovery.DiscoverAsync(kOrg, "erp", {});
    first.join();
    EXPECT_EQ(ConnectorValue("erp", "scan_phase"), "catalogued");
    EXPECT_EQ(ConnectorValue("erp", "object_total"), "1");
    EXPECT_EQ(Objects("erp"), "second");
}

TEST_F(MinimapDiscoveryTest, TheTimeLimitCutsTheScanToPartial) {
    auto deps = Deps([](const db::Cred&, std::string_view, std::string_view, int, std::stop_token cancel) {
        WaitForStop(cancel);
        return ListingOf({{"public", "a", "id"}, {"public", "b", "id"}});
    });
    deps.TimeLimit = 20ms;
    MinimapDiscovery(std::move(deps)).DiscoverAsync(kOrg, "erp", {});
    EXPECT_EQ(ConnectorValue("erp", "scan_phase"), "partial");
    EXPECT_EQ(ConnectorValue("erp", "object_total"), "2");
    EXPECT_EQ(ConnectorValue("erp", "object_accessible"), "0");
}

TEST_F(MinimapDiscoveryTest, AFailedScanRecordsTheErrorAndKeepsThePreviousRows) {
    db::QueryResult refused;
    refused.Error = "DB 로그인에 실패했습니다.";
    const std::string thrown = "could not connect to server: Connection refused";
    struct Case {
        MinimapDiscovery::QueryRunner runner;
        std::string error;
    };
    const std::vector<Case> cases{
        {Listings({refused}), *refused.Error},
        {[&](const db::Cred&, std::string_view, std::string_view, int, std::stop_token) -> db::QueryResult {
             throw std::runtime_error(thrown);
         },
         commands::ErrorNormalizer::Normalize(thrown)},
    };
    for (const Case& c : cases) {
        MinimapDiscovery(Deps(Listings({ListingOf({{"public", "orders", "id"}})})))
            .DiscoverAsync(kOrg, "erp", {});
        MinimapDiscovery(Deps(c.runner)).DiscoverAsync(kOrg, "erp", {});
        EXPECT_EQ(ConnectorValue("erp", "scan_phase"), "error") << c.error;
        EXPECT_EQ(ConnectorValue("erp", "last_error"), c.error);
        EXPECT_EQ(Objects("erp"), "orders");
        EXPECT_EQ(Fields("erp", "orders"), "id");
    }
}

}  // namespace
}  // namespace lumi::catalog
