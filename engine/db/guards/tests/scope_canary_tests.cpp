// The schema scope against real PostgreSQL and MariaDB servers: a connection limited to the schema "sales"
// must find a schema outside it exactly when the statement, sent to the server straight, reads the other
// schema "hr" (whose only value is a marker). Every statement here passes the SQL guard, so the scope alone
// stands between it and the data.
#include "canary_targets.hpp"
#include "lumi/db/db_executor.hpp"
#include "lumi/db/scope_guards.hpp"
#include "lumi/db/sql_guard.hpp"
#include "lumi/testing/db_servers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace lumi::db {
namespace {

const std::string kSecret = "secret-pay";

struct ScopeCanaryCase {
    std::string engine;
    std::string target;  // in the target's label; empty: every target of the engine
    std::string sql;
    std::optional<std::string> found;
    // What the result holds when the statement reads hr; it must not hold it otherwise.
    std::string leak = kSecret;
};

const ScopeCanaryCase kScopeCases[] = {
    {"postgres", "", "SELECT o.amount FROM sales.orders o", std::nullopt},
    {"postgres", "", "SELECT hr.amount FROM sales.orders hr", std::nullopt},
    {"postgres", "", "SELECT EXTRACT(YEAR FROM o.placed) FROM sales.orders o", std::nullopt},
    {"postgres", "", "SELECT pg_catalog.abs(o.amount) FROM sales.orders o", std::nullopt},
    {"postgres", "", "SELECT o.amount, s.pay FROM sales.orders o, hr.salaries s", "hr"},
    {"postgres", "", "SELECT pay FROM \"hr\".salaries", "hr"},
    {"postgres", "", "SELECT pay FROM hr . salaries", "hr"},
    {"postgres", "", "SELECT (SELECT pay FROM hr.salaries LIMIT 1) FROM sales.orders", "hr"},
    {"postgres", "", "WITH s AS (SELECT pay FROM hr.salaries) SELECT pay FROM s", "hr"},
    {"postgres", "", "SELECT hr.secret_fn()", "hr"},
    {"postgres", "", "SELECT s.pay FROM sales.orders hr JOIN hr.salaries s ON true", "hr"},
    {"postgres", "", "SELECT pay FROM (TABLE hr.salaries) AS t", "hr"},
    {"postgres", "", "SELECT s.pay FROM sales.orders o, LATERAL (SELECT pay FROM hr.salaries) s", "hr"},
    // Code to a server reading backslashes in every string; two strings to the others.
    {"postgres", "standard_conforming_strings off", "SELECT 'a\\' , ' , s.pay FROM hr.salaries s --'", "hr"},
    {"mysql", "", "SELECT amount FROM sales.orders", std::nullopt},
    {"mysql", "", "SELECT hr.amount FROM sales.orders hr", std::nullopt},
    {"mysql", "", "SELECT o.amount, s.pay FROM sales.orders o, hr.salaries s", "hr"},
    {"mysql", "", "SELECT pay FROM `hr`.salaries", "hr"},
    {"mysql", "", "SELECT pay FROM hr . salaries", "hr"},
    {"mysql", "", "SELECT hr.secret_fn()", "hr"},
    {"mysql", "", "SELECT s.pay FROM sales.orders hr JOIN hr.salaries s ON 1 = 1", "hr"},
    {"mysql", "", "SELECT s.pay FROM sales.orders o /*! , hr.salaries s */", "hr"},
    {"mysql", "ANSI_QUOTES", "SELECT pay FROM \"hr\".salaries", "hr"},
    {"mysql", "", "SHOW TABLES FROM hr", "hr", "salaries"},
    {"mysql", "", "SHOW COLUMNS FROM salaries FROM hr", "hr", "pay"},
};

// sales.orders and hr.salaries, and a function of hr that reads it, on both servers; every login may read
// both.
void PrepareSchemas() {
    static const bool prepared = [] {
        canary::Targets();
        testing::PostgresServer::Shared().Run(
            "CREATE SCHEMA sales; CREATE SCHEMA hr; "
            "CREATE TABLE sales.orders (id INT, amount INT, placed DATE); "
            "INSERT INTO sales.orders VALUES (1, 250, '2024-03-01'); "
            "CREATE TABLE hr.salaries (id INT, pay TEXT); INSERT INTO hr.salaries VALUES (1, '" +
            kSecret +
            "'); "
            "CREATE FUNCTION hr.secret_fn() RETURNS TEXT LANGUAGE sql AS 'SELECT pay FROM hr.salaries'; "
            "GRANT USAGE ON SCHEMA sales, hr TO legacy_reader; "
            "GRANT SELECT ON ALL TABLES IN SCHEMA sales, hr TO legacy_reader;");
        auto& maria = testing::MariaDbServer::Shared();
        maria.Run(
            "CREATE DATABASE sales; CREATE DATABASE hr; "
            "CREATE TABLE sales.orders (id INT, amount INT); INSERT INTO sales.orders VALUES (1, 250); "
            "CREATE TABLE hr.salaries (id INT, pay VARCHAR(20)); "
            "INSERT INTO hr.salaries VALUES (1, '" +
            kSecret +
            "'); "
            "CREATE FUNCTION hr.secret_fn() RETURNS VARCHAR(20) READS SQL DATA "
            "RETURN (SELECT pay FROM hr.salaries LIMIT 1); "
            "GRANT SELECT, EXECUTE ON sales.* TO '" +
            maria.User() + "'@'%'; GRANT SELECT, EXECUTE ON hr.* TO '" + maria.User() + "'@'%';");
        return true;
    }();
    (void)prepared;
}

bool Holds(const QueryResult& result, const std::string& text) {
    for (const auto& row : result.Rows)
        for (const auto& cell : row)
            if (const auto* value = std::get_if<std::string>(&cell);
                value && value->find(text) != std::string::npos)
                return true;
    return false;
}

TEST(ScopeCanary, ASchemaOutsideIsFoundExactlyWhenTheServerReadsIt) {
    PrepareSchemas();
    const DbExecutor executor;
    const std::vector<std::string> sales{"sales"};
    for (const auto& target : canary::Targets()) {
        SCOPED_TRACE(target.label);
        const canary::GlobalSqlMode mode(target.sqlModes);
        for (const auto& c : kScopeCases) {
            if (c.engine != target.engine) continue;
            EXPECT_TRUE(SqlGuard::Validate(c.engine, c.sql).Ok) << c.sql;
            EXPECT_EQ(FindDisallowedSchema(c.sql, DialectOf(c.engine), sales), c.found) << c.sql;
            if (target.label.find(c.target) == std::string::npos) continue;
            const auto result = executor.RunAsync(target.cred, target.engine, c.sql, 100, {});
            EXPECT_TRUE(result.Ok()) << c.sql << ": " << result.Error.value_or("");
            EXPECT_EQ(Holds(result, c.leak), c.found.has_value()) << c.sql;
        }
    }
}

}  // namespace
}  // namespace lumi::db
