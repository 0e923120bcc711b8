#include "db_proxy_test_support.hpp"
#include "lumi/testing/db_login.hpp"
#include "lumi/testing/db_servers.hpp"

#include <gtest/gtest.h>

namespace lumi::db {
namespace {

using json::Json;
using lumi::testing::LoginCred;
using lumi::testing::MariaDbServer;
using lumi::testing::PostgresServer;

class DbProxyDatabaseTest : public testing::DbProxyFixture {};

// The whole query path against real servers: session, guard, schema scope, executor, payload and audit.
TEST_F(DbProxyDatabaseTest, QueriesReachRealServersOnlyThroughTheChecks) {
    const auto& postgres = PostgresServer::Shared();
    postgres.Run(
        "CREATE SCHEMA sales; CREATE TABLE sales.orders (id INT, item TEXT); "
        "INSERT INTO sales.orders VALUES (1, '볼트'), (2, 'nut'); "
        "CREATE SCHEMA hr; CREATE TABLE hr.staff (name TEXT, pay INT); INSERT INTO hr.staff VALUES ('kim', "
        "1);");
    const auto& maria = MariaDbServer::Shared();
    maria.Run("CREATE TABLE orders (id INT, item VARCHAR(20)); INSERT INTO orders VALUES (7, 'gear');");
    credentials = {{"pg", LoginCred(postgres, "postgres")},
                   {"pg-scoped", LoginCred(postgres, "postgres")},
                   {"maria", LoginCred(maria, "mysql")}};
    Start(Session(Json::array({Entry("pg", "postgres", {{"fiscalBasis", "cash"}}),
                               Entry("pg-scoped", "postgres", {{"allowSchemas", {"Sales"}}}),
                               Entry("maria", "mysql")})));

    struct Case {
        std::string ref;
        std::string sql;
        std::string rows;  // JSON; empty when the call fails
        std::string decision;
        std::string shape;
    };
    const std::string scope = "이 커넥터는 지정된 스키마(Sales)만 조회할 수 있습니다(요청: hr).";
    const Case cases[] = {
        {"pg", "SELECT id, item FROM sales.orders ORDER BY id", R"([["1","볼트"],["2","nut"]])", "allowed",
         "SELECT id , item FROM sales.orders ORDER BY id"},
        {"pg-scoped", "SELECT item FROM sales.orders WHERE id = 2", R"([["nut"]])", "allowed",
         "SELECT item FROM sales.orders WHERE id = 2"},
        {"pg-scoped", "SELECT o.item FROM sales.orders o JOIN hr.staff s ON true", "", "denied",
         "SELECT o.item FROM sales.orders o JOIN hr.staff s ON true"},
        // An unqualified name finds the allowed schemas only.
        {"pg-scoped", "SELECT item FROM orders WHERE id = 2", R"([["nut"]])", "allowed",
         "SELECT item FROM orders WHERE id = 2"},
        {"pg-scoped", "SELECT name FROM staff", "", "error", "SELECT name FROM staff"},
        {"maria", "SELECT id, item FROM orders", R"([["7","gear"]])", "allowed",
         "SELECT id , item FROM orders"},
        {"maria", "SELECT 1 -- ; DROP TABLE orders", R"([["1"]])", "allowed", "SELECT 1"},
        {"maria", "SELECT 1 /*! ; DROP TABLE orders */", "", "denied", ""},
        {"pg", "SELECT * FROM no_such_table", "", "error", "SELECT * FROM no_such_table"},
    };
    for (const Case& c : cases) {
        const Json payload = Call("db_query", {{"connection_ref", c.ref}, {"sql", c.sql}, {"limit", 100}});
        const Json audit = AuditLines().back();
        EXPECT_EQ(audit.at("decision"), c.decision) << c.sql << " → " << payload.dump();
        EXPECT_EQ(audit.at("sqlShape"), c.shape) << c.sql;
        EXPECT_EQ(audit.at("connectionRef"), c.ref);
        if (!c.rows.empty()) {
            EXPECT_EQ(payload.at("rows").dump(), c.rows) << c.sql;
            EXPECT_TRUE(payload.at("error").is_null());
            EXPECT_EQ(audit.at("rowCount"), payload.at("rowCount"));
        } else {
            EXPECT_TRUE(payload.at("error").is_string()) << c.sql;
            EXPECT_EQ(payload.at("rows"), Json::array());
        }
        if (c.decision == "denied" && c.ref == "pg-scoped") {
            EXPECT_EQ(payload.at("error"), scope);
        }
        if (c.decision == "error") {
            // A failed run is still a query result: when it was asked and on which basis.
            EXPECT_EQ(payload.at("asOf"), kNowText);
            EXPECT_EQ(payload.at("fiscalBasis"), c.ref == "pg" ? "cash" : "accrual");
            EXPECT_EQ(audit.at("denyReason"), payload.at("error"));
        }
    }
    EXPECT_EQ(maria.Run("SELECT count(*) FROM orders").find("1"), 0u) << "the table must still be there";
}

}  // namespace
}  // namespace lumi::db
