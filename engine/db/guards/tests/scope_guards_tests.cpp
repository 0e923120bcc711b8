#include "lumi/db/scope_guards.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lumi::db {
namespace {

struct ScopeCase {
    SqlDialect dialect;
    std::string sql;
    std::optional<std::string> found;
};

void ExpectFindings(const std::vector<ScopeCase>& cases) {
    const std::vector<std::string> sales{"Sales"};
    for (const auto& c : cases)
        EXPECT_EQ(FindDisallowedSchema(c.sql, c.dialect, sales), c.found) << c.sql;
}

constexpr auto kMsSql = SqlDialect::SqlServer;
constexpr auto kPg = SqlDialect::Postgres;
constexpr auto kMy = SqlDialect::MySql;

TEST(FindDisallowedSchema, QualifiedNamesOutsideTheList) {
    ExpectFindings({
        {kMsSql, "SELECT * FROM hr.staff", "hr"},
        {kMsSql, "SELECT * FROM srv.sales.orders", std::nullopt},
        {kMsSql, "SELECT * FROM orders", std::nullopt},
        {kMsSql, "SELECT * FROM sales.a JOIN hr.b ON 1=1", "hr"},
        {kMsSql, "SELECT * FROM (SELECT 1) x", std::nullopt},
        {kMsSql, "SELECT * FROM 1.5", std::nullopt},
        {kMsSql, "SELECT 'FROM hr.staff'", std::nullopt},
        // Quoted and bracketed names, and blanks around the dots: the server joins them all.
        {kMsSql, "SELECT * FROM [hr].[staff]", "hr"},
        {kMsSql, "SELECT * FROM [erp].[hr].[staff]", "hr"},
        {kMsSql, "SELECT * FROM \"hr\".\"staff\"", "hr"},
        {kMsSql, "SELECT * FROM hr . staff", "hr"},
        {kMsSql, "SELECT * FROM sales/**/./**/orders, hr/**/.staff", "hr"},
        {kMsSql, "SELECT * FROM.hr.staff", "hr"},
        {kMsSql, "SELECT * FROM erp..staff", std::nullopt},  // the login's default schema, as unqualified
        {kPg, "SELECT * FROM \"hr\".staff", "hr"},
        {kPg, "SELECT * FROM \"HR\".staff", "HR"},
        {kPg, "SELECT * FROM \"a.sales\".staff", "a.sales"},
        {kPg, "SELECT * FROM sales.\"a.b\"", std::nullopt},
        {kMy, "SELECT * FROM `hr`.staff", "hr"},
        {kMy, "SELECT * FROM \"hr\".staff", "hr"},  // under ANSI_QUOTES
        // Every table of the statement: comma joins, subqueries, CTEs, parentheses, APPLY, LATERAL, TABLE.
        {kMsSql, "SELECT o.amount, s.pay FROM sales.orders o, hr.salaries s", "hr"},
        {kMsSql, "SELECT * FROM sales.orders o JOIN sales.items i ON o.id = i.oid, hr.salaries s", "hr"},
        {kMsSql, "SELECT * FROM sales.orders o WITH (NOLOCK), hr.salaries s", "hr"},
        {kMsSql, "SELECT * FROM sales.orders WHERE id IN (SELECT id FROM hr.salaries)", "hr"},
        {kMsSql, "WITH s AS (SELECT pay FROM hr.salaries) SELECT * FROM s", "hr"},
        {kMsSql, "SELECT * FROM sales.orders o CROSS APPLY hr.fn(o.id) f", "hr"},
        {kMsSql, "SELECT * FROM CONTAINSTABLE(hr.docs, body, 'x')", "hr"},
        {kPg, "SELECT * FROM (TABLE hr.salaries) t", "hr"},
        {kPg, "SELECT * FROM sales.orders o, LATERAL hr.fn(o.id)", "hr"},
        {kPg, "SELECT * FROM sales.orders, ONLY hr.salaries", "hr"},
        {kPg, "SELECT * FROM ROWS FROM (sales.f(), hr.g()) r", "hr"},
        {kPg, "SELECT * FROM (sales.a JOIN hr.b ON true)", "hr"},
        {kPg, "SELECT * FROM sales.o, (sales.a CROSS JOIN (hr.b))", "hr"},
        {kMy, "SELECT * FROM sales.orders o STRAIGHT_JOIN hr.salaries s", "hr"},
        {kMy, "SELECT * FROM sales.orders WHERE EXISTS (SELECT 1 FROM `hr`.`salaries`)", "hr"},
        {kMy, "SELECT * FROM sales.orders /*! , hr.salaries */", "hr"},
        // An alias does not hide the schema or the table after it.
        {kMsSql, "SELECT * FROM sales.orders hr JOIN hr.salaries s ON 1 = 1", "hr"},
        {kPg, "SELECT * FROM sales.orders AS qualify, hr.salaries", "hr"},
        {kPg, "SELECT * FROM sales.orders values, hr.salaries", "hr"},
        {kMsSql, "SELECT * FROM sales.orders offset, hr.salaries", "hr"},
        {kMsSql, "SELECT * FROM (SELECT 1 AS a) limit, hr.salaries", "hr"},
        // A function of another schema reads what it likes; the system catalogs' functions do not count.
        {kMsSql, "SELECT hr.secret_fn()", "hr"},
        {kMsSql, "SELECT dbo.fn(o.id) FROM sales.orders o", "dbo"},
        {kMy, "SELECT `hr`.secret_fn()", "hr"},
        {kPg, "SELECT hr . secret_fn (1)", "hr"},
        {kMsSql, "SELECT sys.fn_varbintohexstr(o.id) FROM sales.orders o", std::nullopt},
        {kPg, "SELECT pg_catalog.now(), pg_catalog.format('%s', 1) FROM sales.orders", std::nullopt},
        {kPg, "SELECT * FROM pg_catalog.pg_tables", "pg_catalog"},
        // MySQL's SHOW, DESCRIBE and EXPLAIN name databases and tables.
        {kMy, "SHOW TABLES FROM hr", "hr"},
        {kMy, "SHOW FULL TABLES IN hr LIKE 'x'", "hr"},
        {kMy, "SHOW COLUMNS FROM orders FROM hr", "hr"},
        {kMy, "SHOW INDEX FROM orders IN sales", std::nullopt},
        {kMy, "SHOW COLUMNS FROM orders", std::nullopt},
        {kMy, "SHOW CREATE TABLE hr.salaries", "hr"},
        {kMy, "SHOW CREATE VIEW hr.v", "hr"},
        {kMy, "DESCRIBE hr.salaries", "hr"},
        {kMy, "EXPLAIN hr.salaries", "hr"},
        // A server reading backslashes in every string sees FROM hr.salaries as code here.
        {kPg, "SELECT 'a\\' , ' , s.pay FROM hr.salaries s --'", "hr"},
    });
}

// A dotted name outside a table position is a column of a table the statement names: never a finding.
TEST(FindDisallowedSchema, ColumnsOfAliasesAndTables) {
    ExpectFindings({
        {kMsSql, "SELECT hr.amount FROM sales.orders hr", std::nullopt},
        {kMsSql,
         "SELECT o.region, SUM(o.amount) FROM sales.orders o WHERE o.id > 1 GROUP BY o.region, o.amount "
         "ORDER BY o.amount, o.region",
         std::nullopt},
        {kMsSql, "SELECT orders.id, x.y FROM sales.orders, sales.x", std::nullopt},
        {kMsSql, "SELECT a.x, b.y FROM sales.a UNION SELECT c.x, c.y FROM sales.c", std::nullopt},
        {kMsSql, "SELECT o.doc.value('(/a)[1]', 'int'), doc.value('x', 'int') FROM sales.orders o",
         std::nullopt},
        {kMsSql, "SELECT TRIM('x' FROM o.name) FROM sales.orders o", std::nullopt},
        {kPg, "SELECT EXTRACT(YEAR FROM o.placed), SUBSTRING(o.note FROM 2 FOR 3) FROM sales.orders o",
         std::nullopt},
        {kPg, "SELECT * FROM sales.orders o WHERE o.a IS NOT DISTINCT FROM o.b", std::nullopt},
        {kPg,
         "SELECT (SELECT max(i.x) FROM sales.items i WHERE i.oid = o.id), o.amount::numeric(10, 2) "
         "FROM sales.orders o",
         std::nullopt},
        {kPg, "SELECT count(*) FILTER (WHERE o.x > 1), o.y FROM sales.orders o, LATERAL unnest(o.tags) t",
         std::nullopt},
        {kMy, "SELECT o.id, o.amount FROM sales.orders o LIMIT 1, 2", std::nullopt},
        {kPg, "SELECT o.id FROM sales.orders o WINDOW w AS (PARTITION BY o.a, o.b), v AS (w)", std::nullopt},
        {kPg, "SELECT x.a FROM (VALUES (1, 2), (3, 4)) AS x (a, b), sales.orders o", std::nullopt},
    });
}

TEST(ValidateMongo, ReadsOnly) {
    struct Case {
        std::string query;
        std::string reason;
    };
    const Case cases[] = {
        {" ", "빈 Mongo 쿼리입니다."},
        {"{", "Mongo 쿼리 JSON 형식이 올바르지 않습니다."},
        {"[1]", "Mongo 쿼리는 {op, coll, ...} 객체여야 합니다."},
        {R"({"op":"insert","coll":"a"})", "Mongo 는 find / aggregate(읽기) 만 허용됩니다."},
        {R"({"op":"find","coll":" "})", "조회할 컬렉션(coll)이 필요합니다."},
        {R"({"op":"aggregate","coll":"a","pipeline":[{"$out":"b"}]})",
         "쓰기 스테이지($out/$merge)는 허용되지 않습니다."},
        {R"({"op":"aggregate","coll":"a","pipeline":[{"$match":{"$where":"1"}}]})",
         "임의 코드 실행 연산자($function/$where 등)는 허용되지 않습니다."},
        // A find runs code as well, with the operator at any depth, spelt with JSON escapes or not.
        {R"({"op":"find","coll":"a","filter":{"$where":"1"}})",
         "임의 코드 실행 연산자($function/$where 등)는 허용되지 않습니다."},
        {R"j({"op":"find","coll":"a","filter":{"x":{"$elemMatch":{"\u0024where":"sleep(60000)"}}}})j",
         "임의 코드 실행 연산자($function/$where 등)는 허용되지 않습니다."},
        {R"({"op":"find","coll":"a","projection":{"x":{"$function":{"body":"f","args":[],"lang":"js"}}}})",
         "임의 코드 실행 연산자($function/$where 등)는 허용되지 않습니다."},
        {R"({"op":"find","coll":"a","filter":{"note":"$where"}})", ""},
        // A key given twice: a reader keeping the first runs what one keeping the last never sees.
        {R"j({"op":"find","coll":"a","filter":{"\u0024where":"sleep(60000)"},"filter":{}})j",
         "Mongo 쿼리 JSON 형식이 올바르지 않습니다."},
        {R"({"op":"insert","op":"find","coll":"a"})", "Mongo 쿼리 JSON 형식이 올바르지 않습니다."},
        // JSON escapes spell the same stage.
        {R"({"op":"aggregate","coll":"a","pipeline":[{"\u0024out":"b"}]})",
         "쓰기 스테이지($out/$merge)는 허용되지 않습니다."},
        {R"({"op":"aggregate","coll":"a","pipeline":[{"$group":{"_id":1,"f":{"\u0024accumulator":{}}}}]})",
         "임의 코드 실행 연산자($function/$where 등)는 허용되지 않습니다."},
    };
    for (const auto& c : cases) {
        const auto result = ValidateMongo(c.query);
        EXPECT_EQ(result.Reason, c.reason) << c.query;
        EXPECT_EQ(result.Ok, c.reason.empty()) << c.query;
    }
    EXPECT_EQ(ValidateMongo(R"({"op":"find","coll":"orders"})").Shape, "mongo find orders");
    // The shape stays as short as an SQL statement's.
    const std::string wide = R"({"op":"find","coll":")" + std::string(200, 'c') + R"("})";
    EXPECT_EQ(ValidateMongo(wide).Shape, "mongo find " + std::string(109, 'c') + " ...");
}

TEST(WriteNames, TablesAndColumns) {
    for (const char* ok : {"erp_sales", "erp_a1_b"})
        EXPECT_TRUE(IsErpTable(ok)) << ok;
    for (const char* bad : {"", "erp_", "ERP_sales", "erp_Sales", "sales", "erp_a-b", "erp_a;"})
        EXPECT_FALSE(IsErpTable(bad)) << bad;
    for (const char* ok : {"a", "_a", "a_1"})
        EXPECT_TRUE(IsIdent(ok)) << ok;
    for (const char* bad : {"", "1a", "A", "a b", "a\""})
        EXPECT_FALSE(IsIdent(bad)) << bad;
}

TEST(CloudGuard, ResourcesAndChannels) {
    EXPECT_TRUE(CloudGuard::IsApiEngine("Slack"));
    EXPECT_FALSE(CloudGuard::IsApiEngine("mssql"));
    EXPECT_EQ(CloudGuard::Validate("mssql", "users", "").Reason,
              "'mssql' 는 connector_read 로 조회할 수 없는 커넥터입니다.");
    EXPECT_EQ(CloudGuard::Validate("slack", " ", "").Reason,
              "resource 가 필요합니다(users|channels|messages).");
    EXPECT_EQ(CloudGuard::Validate("slack", "Files", "").Reason,
              "'Files' 는 허용되지 않은 리소스입니다. 허용: users, channels, messages");
    for (const std::string& bad : {std::string("C1"), std::string("C-123"), std::string(33, 'a')})
        EXPECT_EQ(CloudGuard::Validate("slack", "messages", bad).Reason,
                  "channel 형식이 올바르지 않습니다(슬랙 채널 ID).")
            << bad;
    const auto ok = CloudGuard::Validate("slack", " Messages ", " C0123ABCD ");
    EXPECT_TRUE(ok.Ok);
    EXPECT_EQ(ok.Resource, "messages");
    EXPECT_EQ(ok.Channel, std::optional<std::string>("C0123ABCD"));
    EXPECT_EQ(CloudGuard::Validate("slack", "users", "").Channel, std::nullopt);
}

}  // namespace
}  // namespace lumi::db
