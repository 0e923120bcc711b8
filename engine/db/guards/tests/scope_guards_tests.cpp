#include "lumi/db/scope_guards.hpp"

#include <gtest/gtest.h>

namespace lumi::db {
namespace {

TEST(FindDisallowedSchema, QualifiedNamesOutsideTheList) {
    const std::vector<std::string> sales{"Sales"};
    struct Case {
        std::string sql;
        std::optional<std::string> found;
    };
    const Case cases[] = {
        {"SELECT * FROM hr.staff", "hr"},
        {"SELECT * FROM srv.sales.orders", std::nullopt},
        {"SELECT * FROM orders", std::nullopt},
        {"SELECT * FROM [hr].[staff]", std::nullopt},
        {"SELECT * FROM sales.a JOIN hr.b ON 1=1", "hr"},
        {"SELECT * FROM (SELECT 1) x", std::nullopt},
        {"SELECT * FROM 1.5", std::nullopt},
        {"SELECT 'FROM hr.staff'", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FindDisallowedSchema(c.sql, SqlDialect::SqlServer, sales), c.found) << c.sql;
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
        {R"({"op":"find","coll":"a","filter":{"$where":"1"}})", ""},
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
