// Discovery against real PostgreSQL and MariaDB servers through the executor's own clients.
#include "lumi/catalog/minimap_discovery.hpp"
#include "lumi/db/db_executor.hpp"
#include "lumi/testing/db_login.hpp"
#include "lumi/testing/db_servers.hpp"
#include "minimap_discovery_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>

namespace lumi::catalog {
namespace {

using lumi::testing::MariaDbServer;
using lumi::testing::PostgresServer;

db::Cred PostgresCred(const std::string& database = "") {
    auto& server = PostgresServer::Shared();
    static const bool seeded = [&] {
        server.Run(
            "CREATE TABLE customers (id INT PRIMARY KEY, name TEXT, city TEXT);"
            "CREATE SCHEMA sales; CREATE TABLE sales.orders (id INT, customer_id INT, total NUMERIC);"
            "CREATE DATABASE wide;");
        std::string tables;
        for (int t = 0; t < 205; ++t)
            tables += "CREATE TABLE t" + std::to_string(1000 + t) + " (id INT, label TEXT);";
        server.Run(tables + "GRANT SELECT ON ALL TABLES IN SCHEMA public TO " + server.User() + ";", "wide");
        return true;
    }();
    (void)seeded;
    db::Cred cred = lumi::testing::LoginCred(server, "postgres");
    if (!database.empty()) cred.Database = database;
    return cred;
}

db::Cred MariaDbCred() {
    auto& server = MariaDbServer::Shared();
    static const bool seeded = [&] {
        server.Run("CREATE TABLE products (sku VARCHAR(20) PRIMARY KEY, title VARCHAR(100), price INT);");
        return true;
    }();
    (void)seeded;
    return lumi::testing::LoginCred(server, "mariadb");
}

class MinimapDiscoveryDatabaseTest : public testing::DiscoveryFixture {
  protected:
    // The real executor, with `before` run as the listing goes out.
    MinimapDiscovery::QueryRunner Executor(std::function<void(std::stop_token)> before = {}) {
        return [before = std::move(before)](const db::Cred& cred, std::string_view engine,
                                            std::string_view sql, int limit, std::stop_token cancel) {
            if (before) before(cancel);
            return db::DbExecutor().RunAsync(cred, engine, sql, limit, {});
        };
    }
};

TEST_F(MinimapDiscoveryDatabaseTest, ANormalScanCataloguesTablesAndColumns) {
    struct Case {
        std::string ref;
        db::Cred cred;
        std::string objects;
        std::string object;
        std::string fields;
    };
    const std::vector<Case> cases{
        {"pg", PostgresCred(), "customers|sales.orders", "sales.orders", "id|customer_id|total"},
        // MySQL's schema is the database: kept, as the executor's listing names the table.
        {"maria", MariaDbCred(), MariaDbServer::Shared().Database() + ".products",
         MariaDbServer::Shared().Database() + ".products", "sku|title|price"},
    };
    for (const Case& c : cases) {
        creds[c.ref] = c.cred;
        MinimapDiscovery(Deps(Executor())).DiscoverAsync(kOrg, c.ref, {});
        EXPECT_EQ(ConnectorValue(c.ref, "scan_phase"), "catalogued") << c.ref;
        EXPECT_EQ(Objects(c.ref), c.objects) << c.ref;
        EXPECT_EQ(Fields(c.ref, c.object), c.fields) << c.ref;
        EXPECT_EQ(ConnectorValue(c.ref, "object_accessible"), ConnectorValue(c.ref, "object_total")) << c.ref;
    }
}

TEST_F(MinimapDiscoveryDatabaseTest, OverTwoHundredTablesIsPartial) {
    creds["wide"] = PostgresCred("wide");
    MinimapDiscovery(Deps(Executor())).DiscoverAsync(kOrg, "wide", {});
    EXPECT_EQ(ConnectorValue("wide", "scan_phase"), "partial");
    EXPECT_EQ(ConnectorValue("wide", "object_accessible"), "200");
    EXPECT_EQ(Fields("wide", "t1000"), "id|label");
}

TEST_F(MinimapDiscoveryDatabaseTest, ScansBackToBackLeaveOnlyTheSecondsCounts) {
    creds["pg"] = PostgresCred();
    std::latch firstWaiting(1);
    std::atomic<int> calls{0};
    MinimapDiscovery discovery(Deps(Executor([&](std::stop_token cancel) {
        if (calls++ != 0) return;
        firstWaiting.count_down();
        std::mutex lock;
        std::condition_variable_any wake;
        std::unique_lock held(lock);
        wake.wait(held, cancel, [] { return false; });
    })));
    std::jthread first([&] { discovery.DiscoverAsync(kOrg, "pg", {}); });
    firstWaiting.wait();
    // The second scan of the connection finds the database changed; the first, answered late, is dropped.
    PostgresServer::Shared().Run("CREATE TABLE IF NOT EXISTS late (id INT)");
    creds["pg"] = PostgresCred();
    discovery.DiscoverAsync(kOrg, "pg", {});
    first.join();
    EXPECT_EQ(ConnectorValue("pg", "scan_gen"), "2");
    EXPECT_EQ(ConnectorValue("pg", "scan_phase"), "catalogued");
    EXPECT_EQ(ConnectorValue("pg", "object_total"), "3");
    PostgresServer::Shared().Run("DROP TABLE late");
}

TEST_F(MinimapDiscoveryDatabaseTest, AGenerationBumpMidScanWritesNothingAfter) {
    creds["maria"] = MariaDbCred();
    MinimapDiscovery* self = nullptr;
    MinimapDiscovery discovery(Deps(Executor([&](std::stop_token) { self->BumpGeneration(kOrg, "maria"); })));
    self = &discovery;
    discovery.DiscoverAsync(kOrg, "maria", {});
    EXPECT_EQ(ConnectorValue("maria", "scan_phase"), "discovering");
    EXPECT_EQ(Objects("maria"), "");
}

TEST_F(MinimapDiscoveryDatabaseTest, AWrongPasswordIsAnErrorAndKeepsThePreviousRows) {
    creds["pg"] = PostgresCred();
    MinimapDiscovery discovery(Deps(Executor()));
    discovery.DiscoverAsync(kOrg, "pg", {});
    ASSERT_EQ(Objects("pg"), "customers|sales.orders");

    db::Cred wrong = PostgresCred();
    wrong.Password = "not-the-password";
    const db::QueryResult direct = db::DbExecutor().RunAsync(wrong, "postgres", "SELECT 1", 1, {});
    ASSERT_TRUE(direct.Error);
    creds["pg"] = wrong;
    discovery.DiscoverAsync(kOrg, "pg", {});
    EXPECT_EQ(ConnectorValue("pg", "scan_phase"), "error");
    EXPECT_EQ(ConnectorValue("pg", "last_error"), *direct.Error);
    EXPECT_EQ(Objects("pg"), "customers|sales.orders");
    EXPECT_EQ(Fields("pg", "customers"), "id|name|city");
}

}  // namespace
}  // namespace lumi::catalog
