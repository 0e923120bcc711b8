#include "db_proxy_test_support.hpp"
#include "lumi/catalog/discovery_generation.hpp"
#include "lumi/catalog/minimap_catalog.hpp"
#include "lumi/db/activation_names.hpp"
#include "lumi/db/lv_sqlite_driver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>

namespace lumi::db {
namespace {

using json::Json;

const std::string kGenerationMoved = "connector reattached/detached mid-task (generation moved)";
const std::string kMovedPayload =
    "이 커넥터가 작업 도중 재연결되어 이번 조회는 취소됐습니다. 다시 시도해 주세요.";
const std::string kNativeDdl =
    "CREATE TABLE erp_sales (id INTEGER PRIMARY KEY, item TEXT, qty INTEGER, posted INTEGER NOT NULL DEFAULT "
    "0,"
    " source_ref TEXT NOT NULL DEFAULT '__native', source_pk TEXT);"
    "CREATE TABLE erp_write_audit (id INTEGER PRIMARY KEY, note TEXT);";

// What one call must leave in the audit file: nothing, or one line with these members.
struct Audit {
    std::string engine;
    std::string decision;
    std::string shape;
    std::optional<std::string> reason;
    std::int64_t rows = 0;
};

class DbProxyToolsTest : public testing::DbProxyFixture {
  protected:
    static Cred PostgresCred() {
        Cred cred;
        cred.Engine = "postgres";
        cred.Host = "127.0.0.1";
        cred.Port = 1;
        cred.User = "u";
        cred.Password = "p";
        return cred;
    }

    LvSqliteConnection OpenNative(const std::string& ref = "native") {
        return LvSqliteDriver::Open(OrgDbDir(dataDir, kOrg) / (ref + ".db"), crypto::SecretBytes(32, 0x5a));
    }

    // Calls the tool and checks its error text and the audit line it adds (if any).
    void Expect(const std::string& tool, const Json& args, const std::optional<std::string>& error,
                const std::optional<Audit>& audit, const std::string& ref) {
        const std::size_t before = AuditLines().size();
        const Json payload = Call(tool, args);
        const std::string where = tool + " " + args.dump();
        if (error) {
            EXPECT_EQ(payload.value("error", Json()), Json(*error)) << where;
        } else {
            EXPECT_TRUE(payload.at("error").is_null()) << where << " → " << payload.dump();
        }
        const auto lines = AuditLines();
        if (!audit) {
            EXPECT_EQ(lines.size(), before) << where;
            return;
        }
        ASSERT_EQ(lines.size(), before + 1) << where;
        const Json expected{{"connectionRef", ref},     {"engine", audit->engine},
                            {"deptId", "dept-7"},       {"rowCount", audit->rows},
                            {"asOf", kNowText},         {"decision", audit->decision},
                            {"sqlShape", audit->shape}, {"denyReason", json::NullableString(audit->reason)}};
        EXPECT_EQ(lines.back().dump(), expected.dump()) << where;
    }
};

TEST_F(DbProxyToolsTest, QueryChecksRunInOrderAndEachRefusalIsAudited) {
    credentials = {{"erp", PostgresCred()},   {"moved", PostgresCred()}, {"scoped", PostgresCred()},
                   {"mongo", PostgresCred()}, {"slack", PostgresCred()}, {"cloud", PostgresCred()}};
    generations = {{"moved", 2}};
    Start(Session(Json::array({Entry("erp", "postgres"), Entry("moved", "postgres", {{"generation", 1}}),
                               Entry("cloud", "mssql", {{"location", "cloud"}}), Entry("slack", "Slack"),
                               Entry("nocred", "mysql", {{"location", "LAUNCHER"}}),
                               Entry("scoped", "mssql", {{"allowSchemas", {"sales", "Ops"}}}),
                               Entry("mongo", "Mongo"), Entry("erp", "mysql")})));
    struct Case {
        std::string ref;
        std::string sql;
        std::string error;
        std::optional<Audit> audit;
    };
    const std::string multi = "여러 개의 SQL 문은 허용되지 않습니다(한 번에 한 문장만).";
    const std::string scope = "이 커넥터는 지정된 스키마(sales, Ops)만 조회할 수 있습니다(요청: hr).";
    const std::string mongoLater = "Mongo 조회는 아직 이 PC에서 지원되지 않습니다.";
    const std::string mongoWrite = "Mongo 는 find / aggregate(읽기) 만 허용됩니다.";
    const Case cases[] = {
        {" ", "SELECT 1", "connection_ref 가 필요합니다.", std::nullopt},
        {"ghost", "SELECT 1", "'ghost' 는 이 부서에 허가되지 않은 데이터베이스입니다.",
         Audit{"?", "denied", "", "이 부서에 허가되지 않은 connection_ref"}},
        {"ERP", "SELECT 1", "'ERP' 는 이 부서에 허가되지 않은 데이터베이스입니다.",
         Audit{"?", "denied", "", "이 부서에 허가되지 않은 connection_ref"}},
        {"moved", "SELECT 1", kMovedPayload, Audit{"postgres", "denied", "", kGenerationMoved}},
        {"cloud", "SELECT 1", "이 PC에서 직접 조회할 수 없는 데이터베이스입니다(클라우드 경로는 추후 지원).",
         Audit{"mssql", "denied", "", "이 PC에서 직접 조회 불가(클라우드 경로 미지원)"}},
        {"slack", "SELECT 1",
         "'slack' 는 API 커넥터입니다. db_query 가 아니라 connector_read(resource=users|channels|messages)로 "
         "조회하세요.",
         Audit{"Slack", "denied", "", "cloudapi 커넥터는 connector_read 로 조회"}},
        {"nocred", "SELECT 1",
         "이 PC에 해당 데이터베이스 접속 정보가 저장되어 있지 않아 직접 조회할 수 없습니다.",
         Audit{"mysql", "denied", "", "이 PC에 저장된 자격 없음"}},
        // The first entry of a ref decides, so this is PostgreSQL's reading of "#".
        {"erp", "SELECT 1 # 2; DROP TABLE t", multi, Audit{"postgres", "denied", "", multi}},
        {"scoped", "SELECT * FROM sales.orders JOIN hr.staff ON 1=1", scope,
         Audit{"mssql", "denied", "SELECT * FROM sales.orders JOIN hr.staff ON 1 = 1", scope}},
        {"mongo", R"({"op":"find","coll":"orders"})", mongoLater,
         Audit{"Mongo", "denied", "mongo find orders", mongoLater}},
        {"mongo", R"({"op":"delete","coll":"orders"})", mongoWrite, Audit{"Mongo", "denied", "", mongoWrite}},
    };
    for (const Case& c : cases) {
        Expect("db_query", {{"connection_ref", c.ref}, {"sql", c.sql}}, c.error, c.audit, c.ref);
    }
}

TEST_F(DbProxyToolsTest, WithoutASessionEveryConnectionIsRefusedAndNothingAudited) {
    Start(std::nullopt);
    for (const char* tool : {"db_query", "db_write", "connector_read", "mirror_control"}) {
        const Json payload =
            Call(tool, {{"connection_ref", "native"}, {"sql", "SELECT 1"}, {"op", "insert"}});
        EXPECT_NE(payload.dump().find("허가되지 않은"), std::string::npos) << tool << payload.dump();
    }
    EXPECT_FALSE(std::filesystem::exists(AuditPathFor(sessionFile)));
}

TEST_F(DbProxyToolsTest, TheNativeStoreIsReadWithItsKeyAndTheEnabledMirrors) {
    {
        auto conn = OpenNative();
        LvSqliteDriver::ExecDdl(conn, kNativeDdl);
        std::vector<Row> rows;
        for (int i = 1; i <= 1200; ++i)
            rows.push_back({std::int64_t{i}, std::string("item") + std::to_string(i)});
        LvSqliteDriver::BulkUpsert(conn, "erp_sales", {"id", "item"}, rows);
        auto mirror = OpenNative("mirror-file");
        LvSqliteDriver::ExecDdl(mirror,
                                "CREATE TABLE orders (n INTEGER); INSERT INTO orders VALUES (41), (1);");
    }
    mirrors = {{"erp", OrgDbDir(dataDir, kOrg) / "mirror-file.db", "erp"},
               {"gone", OrgDbDir(dataDir, kOrg) / "no-such-file.db", "gone"},
               {"nokey", OrgDbDir(dataDir, kOrg) / "mirror-file.db", "missing-key"}};
    Start(Session(
        Json::array({Entry("native", "SQLite", {{"fiscalBasis", "cash"}}), Entry("other", "sqlite")})));

    Json payload =
        Call("db_query", {{"connection_ref", "native"}, {"sql", "SELECT id, item FROM erp_sales"}});
    EXPECT_EQ(payload.at("rowCount"), 1000);  // the default limit
    EXPECT_EQ(payload.at("truncated"), true);
    EXPECT_EQ(payload.at("rows").at(0).dump(), R"([1,"item1"])");
    EXPECT_EQ(payload.at("asOf"), kNowText);
    EXPECT_EQ(payload.at("fiscalBasis"), "cash");
    std::vector<std::string> members;
    for (auto it = payload.begin(); it != payload.end(); ++it)
        members.push_back(it.key());
    EXPECT_EQ(members, (std::vector<std::string>{"columns", "rows", "rowCount", "truncated", "elapsedMs",
                                                 "asOf", "fiscalBasis", "error"}));

    struct Case {
        Json args;
        std::optional<std::string> error;
        std::optional<Audit> audit;
        int rows;
    };
    const std::string unreadable = "SELECT / SHOW / EXPLAIN / WITH 로 시작하는 읽기 전용 조회만 허용됩니다.";
    const Case cases[] = {
        {{{"connection_ref", "native"}, {"sql", "SELECT id FROM erp_sales"}, {"limit", "10"}},
         std::nullopt,
         Audit{"sqlite", "allowed", "SELECT id FROM erp_sales", std::nullopt, 1000},
         1000},
        {{{"connection_ref", "native"}, {"sql", "SELECT id FROM erp_sales"}, {"limit", 3}},
         std::nullopt,
         Audit{"sqlite", "allowed", "SELECT id FROM erp_sales", std::nullopt, 3},
         3},
        {{{"connection_ref", "native"}, {"sql", "SELECT sum(n) FROM mir_erp.orders"}},
         std::nullopt,
         Audit{"sqlite", "allowed", "SELECT sum ( n ) FROM mir_erp.orders", std::nullopt, 1},
         1},
        {{{"connection_ref", "native"}, {"sql", "DELETE FROM erp_sales"}},
         unreadable,
         Audit{"sqlite", "denied", "", unreadable},
         0},
        {{{"connection_ref", "native"}, {"sql", "SELECT * FROM erp_sales; ATTACH 'x' AS y"}},
         "여러 개의 SQL 문은 허용되지 않습니다(한 번에 한 문장만).",
         Audit{"sqlite", "denied", "", "여러 개의 SQL 문은 허용되지 않습니다(한 번에 한 문장만)."},
         0},
    };
    for (const Case& c : cases) {
        Expect("db_query", c.args, c.error, c.audit, "native");
        if (!c.error) {
            EXPECT_EQ(Call("db_query", c.args).at("rows").size(), static_cast<std::size_t>(c.rows));
        }
    }
    EXPECT_EQ(Call("db_query", {{"connection_ref", "native"}, {"sql", "SELECT sum(n) FROM mir_erp.orders"}})
                  .at("rows")
                  .dump(),
              "[[42]]");

    // A store its key does not open is an error result, audited, with the accounting basis still named.
    {
        auto foreign =
            LvSqliteDriver::Open(OrgDbDir(dataDir, kOrg) / "other.db", crypto::SecretBytes(32, 0x11));
        LvSqliteDriver::ExecDdl(foreign, "CREATE TABLE t (a INTEGER);");
    }
    payload = Call("db_query", {{"connection_ref", "other"}, {"sql", "SELECT a FROM t"}});
    EXPECT_TRUE(payload.at("error").is_string()) << payload.dump();
    EXPECT_EQ(payload.at("fiscalBasis"), "accrual");
    EXPECT_EQ(AuditLines().back().at("decision"), "error");
}

TEST_F(DbProxyToolsTest, WritesBindEveryValueAndKeepTheNativeStoreRules) {
    {
        auto conn = OpenNative();
        LvSqliteDriver::ExecDdl(conn, kNativeDdl);
    }
    generations = {{"native", 5}};  // writes do not look at the generation
    Start(Session(Json::array({Entry("native", "sqlite", {{"readOnly", false}}), Entry("locked", "sqlite"),
                               Entry("erp", "postgres", {{"readOnly", false}})})));
    const std::string hostile = "x'); DROP TABLE erp_sales; --";
    struct Case {
        Json args;
        std::optional<std::string> error;
        std::optional<Audit> audit;
    };
    const auto write = [](const std::string& op, const std::string& table, Json values,
                          Json where = nullptr) {
        Json args{{"connection_ref", "native"}, {"op", op}, {"table", table}};
        if (!values.is_null()) args["values"] = std::move(values);
        if (!where.is_null()) args["where"] = std::move(where);
        return args;
    };
    const auto allowed = [&](const std::string& shape) {
        return Audit{"sqlite", "allowed", shape, std::nullopt, 1};
    };
    const auto denied = [](const std::string& shape, const std::string& reason,
                           const std::string& engine = "sqlite") {
        return Audit{engine, "denied", shape, reason};
    };
    const std::string locked =
        "posted_locked: 마감(posted=1)된 전표/매출/매입 행은 수정·삭제할 수 없습니다(사람 확인 필요).";
    const std::string duplicate =
        "duplicate_source: 동일 출처(source_ref+source_pk)의 행이 이미 있어 삽입을 생략합니다(중복 적재 "
        "방지).";
    const std::string blankSource =
        "invalid_source_ref: source_ref 를 빈 값으로 적재할 수 없습니다. 출처를 밝히려면 유효한 "
        "connection_ref 를 주거나, "
        "자체 생성 데이터면 source_ref 키를 생략하세요(자동 '__native').";
    const std::string readOnly = "이 데이터베이스는 읽기 전용입니다. 쓰기는 자체 DB 에서만 가능합니다.";
    const Case cases[] = {
        {write("insert", "erp_sales", {{"id", 1}, {"item", "a"}, {"qty", 5}}), std::nullopt,
         allowed("insert erp_sales")},
        {write("INSERT", "erp_sales", {{"id", 2}, {"item", "b"}, {"qty", 5}, {"posted", true}}), std::nullopt,
         allowed("insert erp_sales")},
        {write("insert", "erp_sales", {{"id", 3}, {"item", hostile}, {"qty", 5.0}}), std::nullopt,
         allowed("insert erp_sales")},
        // Row 2 is closed among the open rows 1 and 3.
        {write("update", "erp_sales", {{"item", "z"}}, {{"qty", 5}}), locked,
         denied("update erp_sales", "posted_locked")},
        {write("update", "erp_sales", {{"item", "b2"}, {"qty", nullptr}}, {{"id", 1}}), std::nullopt,
         allowed("update erp_sales")},
        {write("delete", "erp_sales", {{"item", "ignored"}}, {{"id", 3}}), std::nullopt,
         allowed("delete erp_sales")},
        {write("delete", "erp_sales", nullptr, {{"id", 2}}), locked,
         denied("delete erp_sales", "posted_locked")},
        {write("update", "erp_sales", {{"item", "z"}}),
         "update/delete 는 where 조건이 반드시 필요합니다(전체 변경 차단).",
         denied("update erp_sales", "update/delete 는 where 필수")},
        {write("delete", "erp_sales", nullptr, Json::array({1})),
         "update/delete 는 where 조건이 반드시 필요합니다(전체 변경 차단).",
         denied("delete erp_sales", "update/delete 는 where 필수")},
        {write("insert", "erp_sales", {{"id", 9}, {"source_ref", " "}, {"source_pk", "p"}}), blankSource,
         denied("insert erp_sales", "invalid_source_ref")},
        {write("insert", "erp_sales", {{"id", 10}, {"source_pk", "p1"}}), std::nullopt,
         allowed("insert erp_sales")},
        {write("insert", "erp_sales", {{"id", 11}, {"source_pk", "p1"}}), duplicate,
         denied("insert erp_sales", "duplicate_source")},
        {write("insert", "erp_sales", {{"id", 12}, {"source_ref", "erp"}, {"source_pk", "p1"}}), std::nullopt,
         allowed("insert erp_sales")},
        // An insert has no conditions: a "where" beside it changes nothing.
        {write("insert", "erp_sales", {{"id", 13}, {"item", "w"}}, {{"id", 13}}), std::nullopt,
         allowed("insert erp_sales")},
        {write("insert", "erp_write_audit", {{"note", "x"}}),
         "system_table: 감사로그·동기화상태 등 시스템 테이블은 db_write 로 변경할 수 없습니다.",
         denied("insert erp_write_audit", "system_table")},
        {write("insert", "orders", {{"id", 1}}), "쓰기는 erp_ 로 시작하는 표준 테이블에만 가능합니다.",
         denied("insert orders", "erp_ 테이블만 쓰기 가능")},
        {write("insert", "erp_sales; DROP TABLE erp_sales", {{"id", 1}}),
         "쓰기는 erp_ 로 시작하는 표준 테이블에만 가능합니다.",
         denied("insert erp_sales; DROP TABLE erp_sales", "erp_ 테이블만 쓰기 가능")},
        {write("insert", "ERP_SALES", {{"id", 1}}), "쓰기는 erp_ 로 시작하는 표준 테이블에만 가능합니다.",
         denied("insert ERP_SALES", "erp_ 테이블만 쓰기 가능")},
        {write("insert", "erp_sales", {{"Item", 1}}), "컬럼명이 올바르지 않습니다: Item", std::nullopt},
        {write("insert", "erp_sales", {{"id) VALUES (1); --", 1}}),
         "컬럼명이 올바르지 않습니다: id) VALUES (1); --", std::nullopt},
        {write("update", "erp_sales", {{"item", 1}}, {{"id=1 OR 1", 1}}),
         "조건 컬럼명이 올바르지 않습니다: id=1 OR 1", std::nullopt},
        {write("insert", "erp_sales", Json::array({1})), "insert 는 values 가 필요합니다.", std::nullopt},
        {write("update", "erp_sales", nullptr, {{"id", 1}}), "update 는 values 가 필요합니다.", std::nullopt},
        {write("upsert", "erp_sales", {{"id", 1}}), "op 는 insert/update/delete 중 하나여야 합니다.",
         std::nullopt},
        {{{"connection_ref", "locked"}, {"op", "insert"}, {"table", "erp_sales"}, {"values", {{"id", 1}}}},
         readOnly,
         denied("insert erp_sales", "쓰기는 자체DB(native)에서만 허용")},
        {{{"connection_ref", "erp"}, {"op", "insert"}, {"table", "erp_sales"}, {"values", {{"id", 1}}}},
         readOnly,
         denied("insert erp_sales", "쓰기는 자체DB(native)에서만 허용", "postgres")},
        {{{"connection_ref", "ghost"}, {"op", "insert"}, {"table", "erp_sales"}},
         "'ghost' 는 이 부서에 허가되지 않은 데이터베이스입니다.",
         denied("insert erp_sales", "허가되지 않은 connection_ref")},
        {write("insert", "erp_sales", {{"id", 1}, {"item", "dup key"}}), "DB 조회 중 오류가 발생했습니다.",
         Audit{"sqlite", "error", "insert erp_sales", "DB 조회 중 오류가 발생했습니다."}},
    };
    for (const Case& c : cases) {
        const std::string ref = c.args.value("connection_ref", "");
        if (c.error && c.error->starts_with("DB ")) {
            // The store's own refusal passes through the normaliser; its exact text is the normaliser's
            // business.
            const Json payload = Call("db_write", c.args);
            EXPECT_TRUE(payload.at("error").is_string()) << payload.dump();
            EXPECT_EQ(AuditLines().back().at("decision"), "error");
            continue;
        }
        Expect("db_write", c.args, c.error, c.audit, ref);
    }

    auto conn = OpenNative();
    const QueryResult rows = LvSqliteDriver::ReadQueryRaw(
        conn, "SELECT id, item, typeof(qty), qty, posted, source_ref FROM erp_sales ORDER BY id", 100);
    ASSERT_TRUE(rows.Ok()) << *rows.Error;
    Json table = Json::array();
    for (const Row& row : rows.Rows) {
        Json cells = Json::array();
        for (const Cell& cell : row)
            cells.push_back(CellToJson(cell));
        table.push_back(cells);
    }
    EXPECT_EQ(table.dump(), R"([[1,"b2","null",null,0,"__native"],[2,"b","integer",5,1,"__native"],)"
                            R"([10,null,"null",null,0,"__native"],[12,null,"null",null,0,"erp"],)"
                            R"([13,"w","null",null,0,"__native"]])");
    Json written =
        Call("db_write", write("insert", "erp_sales", {{"id", 20}, {"item", hostile}, {"qty", 2.5}}));
    EXPECT_TRUE(written.at("elapsedMs").is_number_integer());
    written.erase("elapsedMs");
    EXPECT_EQ(written.dump(),
              R"({"columns":["affected"],"rows":[[1]],"rowCount":1,"truncated":false,"error":null})");
    EXPECT_EQ(LvSqliteDriver::Scalar(conn, "SELECT item || '|' || qty FROM erp_sales WHERE id = 20"),
              Cell(hostile + "|2.5"));
}

// The closed-row check and the write are one transaction: a row that another connection closes while the
// tool waits for the store is found closed, and stays as it was.
TEST_F(DbProxyToolsTest, ARowClosedByAnotherConnectionMeanwhileIsNotChanged) {
    auto other = OpenNative();
    LvSqliteDriver::ExecDdl(other, kNativeDdl);
    LvSqliteDriver::Exec(other, "INSERT INTO erp_sales (id, item, qty) VALUES (1, 'open', 5);");
    Start(Session(Json::array({Entry("native", "sqlite", {{"readOnly", false}})})));

    LvSqliteDriver::Exec(other, "BEGIN IMMEDIATE;");
    auto written = std::async(std::launch::async, [&] {
        return Call("db_write", {{"connection_ref", "native"},
                                 {"op", "update"},
                                 {"table", "erp_sales"},
                                 {"values", {{"item", "changed"}}},
                                 {"where", {{"id", 1}}}});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    LvSqliteDriver::Exec(other, "UPDATE erp_sales SET posted = 1 WHERE id = 1;");
    LvSqliteDriver::Exec(other, "COMMIT;");

    const Json payload = written.get();
    EXPECT_EQ(payload.value("error", Json()),
              "posted_locked: 마감(posted=1)된 전표/매출/매입 행은 수정·삭제할 수 없습니다(사람 확인 필요).");
    EXPECT_EQ(LvSqliteDriver::Scalar(other, "SELECT item FROM erp_sales WHERE id = 1"), Cell("open"));
}

TEST_F(DbProxyToolsTest, AReattachedConnectionIsRefusedForTheRestOfTheRunButNativeWritesGoOn) {
    catalog::DiscoveryGeneration generation(dataDir);
    generation.Bump(kOrg, "erp");
    {
        auto conn = OpenNative();
        LvSqliteDriver::ExecDdl(conn, kNativeDdl);
    }
    auto services = Services();
    services.currentGeneration = [&](const std::string& orgId, const std::string& ref) {
        return generation.Current(orgId, ref);
    };
    WriteText(sessionFile, Session(Json::array({Entry("erp", "slack", {{"generation", 1}}),
                                                Entry("native", "sqlite", {{"readOnly", false}})})));
    server = std::make_unique<DbProxyServer>(std::move(services));
    server->LoadSession(sessionFile);
    credentials["erp"] = PostgresCred();

    const Json query{{"connection_ref", "erp"}, {"sql", "SELECT 1"}};
    const Json read{{"connection_ref", "erp"}, {"resource", "users"}};
    const Json mirror{{"connection_ref", "erp"}, {"action", "check"}};
    // Before the move, each goes past the generation check to its next refusal.
    EXPECT_NE(Call("db_query", query).at("error"), kMovedPayload);
    EXPECT_NE(Call("connector_read", read).at("error"), kMovedPayload);
    EXPECT_EQ(Call("mirror_control", mirror).at("ok"), false);

    generation.Bump(kOrg, "erp");
    EXPECT_EQ(Call("db_query", query).at("error"), kMovedPayload);
    EXPECT_EQ(Call("connector_read", read).at("error"), kMovedPayload);
    EXPECT_EQ(Call("mirror_control", mirror).at("error"),
              "이 커넥터가 작업 도중 재연결되어 미러 제어를 취소했습니다. 다시 시도해 주세요.");
    EXPECT_EQ(AuditLines().back().at("denyReason"), kGenerationMoved);
    generation.Bump(kOrg, "native");
    EXPECT_TRUE(
        Call(
            "db_write",
            {{"connection_ref", "native"}, {"op", "insert"}, {"table", "erp_sales"}, {"values", {{"id", 1}}}})
            .at("error")
            .is_null());
}

TEST_F(DbProxyToolsTest, ConnectorReadsAreGuardedAndNeverMadeUp) {
    Cred token = PostgresCred();
    token.Engine = "slack";
    token.AccessToken = "xoxb-secret";
    credentials = {{"slack", token}, {"erp", PostgresCred()}, {"notoken", PostgresCred()}};
    generations = {{"moved", 3}};
    Start(Session(Json::array({Entry("slack", "slack"), Entry("erp", "mssql"), Entry("notoken", "SLACK"),
                               Entry("moved", "slack", {{"generation", 1}}),
                               Entry("remote", "slack", {{"location", "cloud"}})})));
    struct Case {
        Json args;
        std::string error;
        std::optional<Audit> audit;
    };
    const auto read = [](const std::string& ref, const std::string& resource,
                         const std::string& channel = "") {
        return Json{{"connection_ref", ref}, {"resource", resource}, {"channel", channel}};
    };
    const std::string badChannel = "channel 형식이 올바르지 않습니다(슬랙 채널 ID).";
    const Case cases[] = {
        {read("", "users"), "connection_ref 가 필요합니다.", std::nullopt},
        {read("ghost", "users"), "'ghost' 는 이 부서에 허가되지 않은 커넥터입니다.",
         Audit{"?", "denied", "", "이 부서에 허가되지 않은 connection_ref"}},
        {read("moved", "users"), kMovedPayload, Audit{"slack", "denied", "users", kGenerationMoved}},
        {read("remote", "users"), "이 PC에서 직접 조회할 수 없는 커넥터입니다.",
         Audit{"slack", "denied", "users", "이 PC에서 직접 조회 불가(클라우드 경로 미지원)"}},
        {read("erp", "users"), "'mssql' 는 connector_read 로 조회할 수 없는 커넥터입니다.",
         Audit{"mssql", "denied", "users", "'mssql' 는 connector_read 로 조회할 수 없는 커넥터입니다."}},
        {read("slack", "files"), "'files' 는 허용되지 않은 리소스입니다. 허용: users, channels, messages",
         Audit{"slack", "denied", "files",
               "'files' 는 허용되지 않은 리소스입니다. 허용: users, channels, messages"}},
        {read("slack", "messages", "C-1"), badChannel, Audit{"slack", "denied", "messages", badChannel}},
        {read("notoken", "users"),
         "이 PC에 해당 커넥터 접속 토큰이 저장되어 있지 않아 직접 조회할 수 없습니다.",
         Audit{"SLACK", "denied", "users", "이 PC에 저장된 커넥터 토큰 없음"}},
        {read("slack", " Messages ", "C0123ABCD"),
         "API 커넥터(슬랙 등) 조회 기능은 이 PC에서 아직 사용할 수 없습니다.",
         Audit{"slack", "error", " Messages ",
               "API 커넥터(슬랙 등) 조회 기능은 이 PC에서 아직 사용할 수 없습니다."}},
    };
    for (const Case& c : cases)
        Expect("connector_read", c.args, c.error, c.audit, c.args.at("connection_ref"));
    const Json last = Call("connector_read", read("slack", "users"));
    EXPECT_EQ(last.at("rows"), Json::array());
    EXPECT_EQ(last.at("asOf"), kNowText);
    EXPECT_EQ(last.dump().find("xoxb"), std::string::npos);
}

// The organisation's catalog answers for the run's connections at their generation only, before the limit;
// each candidate says where to read it from.
TEST_F(DbProxyToolsTest, FindDataObjectsSearchesOnlyTheRunsConnectionsInTheOrganisationsCatalog) {
    generations = {{"moved", 2}};
    Start(Session(Json::array(
        {Entry("erp", "mssql"), Entry("slack", "Slack"), Entry("moved", "postgres", {{"generation", 1}})})));
    EXPECT_EQ(Call("find_data_objects", {{"intent", " "}}).at("error"), "intent 가 필요합니다.");
    const std::string noMatch =
        "미니맵에 매칭 객체 없음(탐색 미완료거나 다른 표현). db_query 로 원본 스키마를 직접 확인하라.";
    const Json before = Call("find_data_objects", {{"intent", "판매량"}});
    EXPECT_EQ(before.at("candidates"), Json::array());
    EXPECT_EQ(before.at("note"), noMatch);
    EXPECT_EQ(AuditLines().back().at("decision"), "denied");
    EXPECT_EQ(AuditLines().back().at("denyReason"), "no_allowed_candidate");
    EXPECT_FALSE(std::filesystem::exists(catalog::MinimapCatalog(dataDir).PathFor(kOrg)))
        << "a search creates no catalog";

    {
        const catalog::MinimapCatalog minimap(dataDir);
        auto conn = minimap.Open(kOrg);
        const auto object = [&](const std::string& ref, const std::string& name, const std::string& sync,
                                const std::vector<std::string>& fields) {
            catalog::ObjectEntry entry;
            entry.ConnRef = ref;
            entry.Schema = "dbo";
            entry.Name = name;
            entry.RowCount = 120;
            entry.PkCols = "id";
            entry.SyncState = sync;
            minimap.UpsertObject(conn, entry);
            std::vector<catalog::FieldEntry> entries;
            for (const auto& field : fields)
                entries.push_back({field, "int", true, false, static_cast<std::int64_t>(entries.size())});
            minimap.ReplaceFields(conn, ref, entry.QualifiedName(), entries);
        };
        catalog::ConnectorScan slack;
        slack.ConnRef = "slack";
        slack.SourceKind = "api";
        minimap.UpsertConnector(conn, slack);
        object("erp", "sales", "READY", {"판매량", "product_id"});
        object("erp", "products", "REMOTE_ONLY", {"product_id", "name"});
        object("slack", "판매량_채널", "REMOTE_ONLY", {"text"});
        object("moved", "판매량_old", "READY", {"판매량"});
        // Many better matches of a connection the run may not use.
        for (int i = 0; i < 20; ++i)
            object("hr", "판매량_" + std::to_string(i), "READY", {"판매량", "판매량_합계"});
        minimap.UpsertRelation(conn, {"erp", "dbo.sales", "product_id", "dbo.products", "product_id"});
    }

    const Json found = Call("find_data_objects", {{"intent", "제품별 판매량?"}});
    std::map<std::string, Json> byObject;
    for (const Json& c : found.at("candidates"))
        byObject[c.at("connection_ref").get<std::string>() + ":" + c.at("object").get<std::string>()] = c;
    ASSERT_EQ(byObject.size(), 2u) << found.dump();
    const Json& sales = byObject.at("erp:dbo.sales");
    EXPECT_EQ(sales.at("route"), "LOCAL");
    EXPECT_EQ(sales.at("pk"), "id");
    EXPECT_EQ(sales.at("row_count"), 120);
    EXPECT_EQ(sales.at("matched_fields"), Json::array({"판매량"}));
    ASSERT_EQ(sales.at("relations").size(), 1u);
    EXPECT_EQ(byObject.at("slack:dbo.판매량_채널").at("route"), "REMOTE_API");
    EXPECT_EQ(found.at("note"),
              "route=REMOTE_API 면 db_query 가 아니라 connector_read(resource/channel)로 조회. "
              "REMOTE/HYBRID 면 db_query. LOCAL 이면 로컬 조회.");
    const Json audit = AuditLines().back();
    EXPECT_EQ(audit.at("connectionRef"), "*");
    EXPECT_EQ(audit.at("engine"), "minimap");
    EXPECT_EQ(audit.at("decision"), "allowed");
    EXPECT_EQ(audit.at("rowCount"), 2);
    EXPECT_EQ(audit.at("sqlShape"), "find_data_objects(2->2)");

    // Another organisation's runs do not see this catalog.
    std::filesystem::create_directories(OrgDbDir(dataDir, "org-2"));
    Start(Session(Json::array({Entry("erp", "mssql")}), "org-2"));
    EXPECT_EQ(Call("find_data_objects", {{"intent", "판매량"}}).at("candidates"), Json::array());
}

TEST_F(DbProxyToolsTest, MirrorAndActivationSayTheyAreNotHereYet) {
    Start(Session(Json::array({Entry("erp", "mssql")})));
    EXPECT_EQ(Call("mirror_control", {{"connection_ref", ""}, {"action", "check"}}).at("error"),
              "connection_ref 가 필요합니다.");
    EXPECT_EQ(Call("mirror_control", {{"connection_ref", "x"}, {"action", "check"}}).at("error"),
              "'x' 는 이 부서에 허가되지 않은 데이터베이스입니다.");
    const Json mirror = Call("mirror_control", {{"connection_ref", "erp"}, {"action", "enable"}});
    EXPECT_EQ(mirror.at("ok"), false);
    EXPECT_TRUE(mirror.at("reason").is_string());
    EXPECT_TRUE(AuditLines().empty());  // mirror control keeps no audit
}

TEST_F(DbProxyToolsTest, ActivationChecksItsValuesAndAlwaysLeavesItsResultFile) {
    Start(Session(Json::array()));
    struct Case {
        std::optional<std::string> org;
        Json args;
        std::string expected;
    };
    const std::string later =
        "커넥터 연결 완료 기능은 이 PC에서 아직 사용할 수 없습니다. 연결은 런처의 데이터베이스 설정에서 해 "
        "주세요.";
    const Case cases[] = {
        {std::nullopt,
         {{"server", "s"}, {"user", "u"}, {"password", "p"}},
         R"({"ok":false,"connection_ref":"","connection_test":"n/a","test_detail":"워크스페이스 세션이 없습니다.","server":""})"},
        {"org",
         {{"server", "s"}, {"user", "u"}, {"password", " "}},
         R"({"ok":false,"connection_ref":"","connection_test":"n/a","test_detail":"연결에 필요한 값(서버/계정/비밀번호)이 부족합니다.","server":""})"},
        {"org",
         {{"connector_key", "Erp-SQL"}, {"SERVER", "10.0.0.5,1433"}, {"User", "sa"}, {"password", "pw"}},
         R"({"ok":false,"connection_ref":"erp-sql","connection_test":"n/a","test_detail":")" + later +
             R"(","server":"10.0.0.5,1433"})"},
        {"org",
         {{"connector_key", "my.pg!"},
          {"server", "db"},
          {"database", "acct"},
          {"user", "u"},
          {"password", "p"},
          {"port", 5432}},
         R"({"ok":false,"connection_ref":"mypg","connection_test":"n/a","test_detail":")" + later +
             R"(","server":"db / acct"})"},
        {"org",
         {{"server", "db"}, {"user", "u"}, {"password", "p"}},
         R"({"ok":false,"connection_ref":"conn","connection_test":"n/a","test_detail":")" + later +
             R"(","server":"db"})"},
    };
    for (const Case& c : cases) {
        signedInOrg = c.org;
        EXPECT_EQ(Call("connector_activate", c.args).dump(), c.expected);
        EXPECT_EQ(ReadText(ActivationPathFor(sessionFile)), c.expected);
        EXPECT_EQ(ReadText(ActivationPathFor(sessionFile)).find("\"pw\""), std::string::npos);
    }

    struct Name {
        std::optional<std::string> key;
        std::string ref;
        std::string engine;
    };
    const Name names[] = {{"Erp-SQL", "erp-sql", "mssql"},       {"my-pg", "my-pg", "postgres"},
                          {std::nullopt, "conn", "mssql"},       {"NATIVE", "conn", "mssql"},
                          {"MariaDB_10", "mariadb_10", "mysql"}, {"oracle-pg", "oracle-pg", "oracle"},
                          {"Slack", "slack", "slack"},           {"한글", "conn", "mssql"}};
    for (const Name& n : names) {
        EXPECT_EQ(ActivationRef(n.key), n.ref) << n.key.value_or("(none)");
        EXPECT_EQ(ActivationEngine(n.key.value_or("")), n.engine) << n.key.value_or("(none)");
    }
}

TEST_F(DbProxyToolsTest, PageSearchAsksTheWorkspaceAndPassesItsAnswerOn) {
    struct Case {
        std::string sessionOrg;
        std::optional<std::string> signedIn;
        Json args;
        std::string path;
        std::string org;
    };
    const Case cases[] = {
        {"org-1",
         "other",
         {{"query", "휴가 규정"}},
         "/api/gw/pages?q=%ED%9C%B4%EA%B0%80%20%EA%B7%9C%EC%A0%95&limit=6",
         "org-1"},
        {"org-1",
         std::nullopt,
         {{"query", "a&b=c"}, {"limit", 50}},
         "/api/gw/pages?q=a%26b%3Dc&limit=12",
         "org-1"},
        {"", "org-2", {{"query", "x"}, {"limit", 0}}, "/api/gw/pages?q=x&limit=1", "org-2"},
        {"", "org-2", {{"query", "x"}, {"limit", "7"}}, "/api/gw/pages?q=x&limit=6", "org-2"},
        {" ", "org-2", {{"query", "x"}, {"limit", 7}}, "/api/gw/pages?q=x&limit=7", "org-2"},
    };
    for (const Case& c : cases) {
        signedInOrg = c.signedIn;
        pageCalls.clear();
        Start(Session(Json::array(), c.sessionOrg));
        EXPECT_EQ(Call("search_pages", c.args).dump(), R"({"pages":[],"total":0})");
        ASSERT_EQ(pageCalls.size(), 1u);
        EXPECT_EQ(pageCalls[0].path, c.path);
        EXPECT_EQ(pageCalls[0].orgId, c.org);
    }

    Start(Session(Json::array(), ""));
    signedInOrg = std::nullopt;
    EXPECT_EQ(Call("search_pages", {{"query", "x"}}).at("error"), "워크스페이스 세션이 없습니다.");
    EXPECT_EQ(Call("search_pages", {{"query", "  "}}).at("error"), "query 가 필요합니다.");
    signedInOrg = "org";
    pageAnswer = [](std::stop_token) { return std::optional<Json>(); };
    EXPECT_EQ(Call("search_pages", {{"query", "x"}}).at("error"),
              "페이지 검색에 실패했습니다(네트워크/권한).");
    pageAnswer = [](std::stop_token stop) -> std::optional<Json> {
        if (stop.stop_requested()) throw std::runtime_error("cancelled");
        throw std::runtime_error("connection refused");
    };
    EXPECT_EQ(Call("search_pages", {{"query", "x"}}).at("error"),
              "페이지 검색 오류(네트워크). 잠시 후 다시 시도해 주세요.");
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(server->RunToolInProcess("search_pages", {{"query", "x"}}, stop.get_token()),
                 std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(AuditPathFor(sessionFile)));
}

}  // namespace
}  // namespace lumi::db
