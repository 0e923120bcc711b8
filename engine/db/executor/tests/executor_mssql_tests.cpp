// The SQL Server path through ODBC (FreeTDS's driver here; under Wine, Windows' ODBC forwards to it) against
// the TDS responder standing in for SQL Server.
#include "../src/mssql_odbc.hpp"
#include "lumi/db/db_executor.hpp"
#include "lumi/db/mssql_long_reader.hpp"
#include "lumi/json/json.hpp"
#include "lumi/testing/tds_responder.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace lumi::db {
namespace {

using lumi::testing::TdsResponder;
using namespace std::chrono_literals;

const std::string kAwkward = "comma, tab\there, line\nbreak, crlf\r\nend, back\\slash, \"quote\", semi;";
const std::string kHangul = "한글 é 😀";

json::Json Fixture() {
    json::Json typed = json::Json::object();
    typed["match"] = "SELECT * FROM typed";
    typed["columns"] = json::Json::parse(R"json([
        {"name":"i","type":"int"}, {"name":"big","type":"bigint"}, {"name":"flag","type":"bit"},
        {"name":"off","type":"bit"}, {"name":"awkward","type":"nvarchar(200)"
}, {"name":"hangul","type":"nvarchar(50)"},
        {"name":"missing","type":"nvarchar(10)"}, {"name":"amount","type":"decimal(10,4)"},
        {"name":"half","type":"decimal(5,2)"}, {"name":"ratio","type":"float"}, {"name":"small","type":"real"},
        {"name":"stamp","type":"datetime"}, {"name":"precise","type":"datetime2(7)"}, {"name":"day","type":"date"},
        {"name":"zoned","type":"datetimeoffset(0)"}, {"name":"id","type":"uniqueidentifier"},
        {"name":"bytes","type":"varbinary(50)"}, {"name":"price","type":"money"}, {"name":"latin","type":"varchar(20)"}
    ])json");
    typed["rows"] = json::Json::array({json::Json::array(
        {1, "9007199254740993", 1, 0, kAwkward, kHangul, nullptr, "12.5", "-0.5", 0.1, 0.5,
         "2024-01-05 13:04:05", "2024-01-05 13:04:05.1234567", "2024-01-05", "2024-01-05 13:04:05+09:00",
         "6F9619FF-8B86-D011-B42D-00C04FC964FF", "0x0102", "12.34", "caf\u00e9"})});
    json::Json fixture = {
        {"user", "lumi"},
        {"password", "p\u00e4;ss}w0rd="},
        {"database", "master"},
        {"databases", {"master", "erp"}},
        {"entries",
         json::Json::array(
             {typed,
              {{"match", "SELECT 1"},
               {"columns", json::Json::parse(R"json([{"name":"","type":"int"}])json")},
               {"rows", json::Json::parse("[[1]]")}},
              {{"match", "/^SELECT n FROM numbers/"},
               {"columns", json::Json::parse(R"json([{"name":"n","type":"int"}])json")},
               {"rows", json::Json::parse(R"json([["{row}"]])json")},
               {"repeat", 10}},
              {{"match", "SELECT n FROM many"},
               {"columns", json::Json::parse(
                               R"json([{"name":"n","type":"int"},{"name":"t","type":"nvarchar(20)"}])json")},
               {"rows", json::Json::parse(R"json([["{row}","row {row}"]])json")},
               {"repeat", 6001}},
              {{"match", "SELECT n FROM endless"},
               {"columns", json::Json::parse(R"json([{"name":"n","type":"int"}])json")},
               {"rows", json::Json::parse(R"json([["{row}"]])json")},
               {"repeat", 100000000}},
              {{"match", "SELECT exact"},
               {"columns", json::Json::parse(R"json([{"name":"empty","type":"nvarchar(10)"},
                    {"name":"word","type":"varchar(10)"},{"name":"none","type":"nvarchar(10)"},
                    {"name":"bytes","type":"varbinary(10)"},{"name":"n","type":"int"},{"name":"h","type":"nvarchar(20)"}])json")},
               {"rows",
                json::Json::array({json::Json::array({"", "NULL", nullptr, "0x00FF10", 7, kHangul})})}},
              {{"match", "SELECT * FROM missing"},
               {"error", {{"number", 208}, {"message", "Invalid object name 'missing'."}}}},
              {{"match", "SELECT odd"},
               {"error", {{"number", 50001}, {"message", "Something odd happened."}}}},
              {{"match", "SELECT slow"}, {"hang", true}},
              {{"match", "SELECT wide"},
               {"columns", json::Json::parse(R"json([{"name":"w","type":"nvarchar(max)"}])json")},
               {"rows", json::Json::array({json::Json::array({std::string(300, 'x')})})},
               {"repeat", 10}},
              {{"match", "SELECT huge"},
               {"columns", json::Json::parse(
                               R"json([{"name":"n","type":"int"},{"name":"h","type":"nvarchar(max)"}])json")},
               {"rows", json::Json::array({json::Json::array({1, std::string(5000, 'h')})})}},
              {{"match", "SELECT TABLE_SCHEMA, TABLE_NAME, COLUMN_NAME FROM INFORMATION_SCHEMA.COLUMNS"},
               {"columns", json::Json::parse(R"json([{"name":"TABLE_SCHEMA","type":"nvarchar(128)"},
                    {"name":"TABLE_NAME","type":"nvarchar(128)"},{"name":"COLUMN_NAME","type":"nvarchar(128)"}])json")},
               {"rows", json::Json::parse(R"json([["dbo","customers","id"],["dbo","customers","name"],
                    ["sales","orders","id"],["sys","objects","id"],["","","x"],["DBO","t{row}","c"]])json")}}})}};
    return fixture;
}

class MssqlExecutorTest : public ::testing::Test {
  protected:
    MssqlExecutorTest() : responder(Fixture().dump()) {
        cred.Engine = "mssql";
        cred.Host = "127.0.0.1";
        cred.Port = responder.Port();
        cred.User = "lumi";
        cred.Password = "p\u00e4;ss}w0rd=";
        cred.Database = "erp";
    }

    QueryResult Run(const std::string& sql, int limit = 100) const {
        return executor.RunAsync(cred, "mssql", sql, limit, {});
    }

    TdsResponder responder;
    Cred cred;
    DbExecutor executor{{std::chrono::milliseconds(3000), std::chrono::seconds(2)}};
};

Row Texts(std::initializer_list<std::optional<std::string>> cells) {
    Row row;
    for (const auto& cell : cells)
        row.push_back(cell ? Cell{*cell} : Cell{});
    return row;
}

TEST_F(MssqlExecutorTest, ValuesAsInvariantTextAndTheLoginAsSet) {
    const auto result = Run("SELECT * FROM typed");
    ASSERT_TRUE(result.Ok()) << *result.Error << "\n" << responder.Log();
    ASSERT_EQ(result.Rows.size(), 1u);
    const std::vector<std::string> columns{
        "i",     "big",   "flag",    "off", "awkward", "hangul", "missing", "amount", "half", "ratio",
        "small", "stamp", "precise", "day", "zoned",   "id",     "bytes",   "price",  "latin"};
    EXPECT_EQ(result.Columns, columns);
    const Row expected =
        Texts({"1", "9007199254740993", "True", "False", kAwkward, kHangul, std::nullopt, "12.5000", "-0.50",
               "0.1", "0.5", "01/05/2024 13:04:05", "01/05/2024 13:04:05", "01/05/2024 00:00:00",
               "01/05/2024 13:04:05 +09:00", "6f9619ff-8b86-d011-b42d-00c04fc964ff", "<binary 2B>", "12.3400",
               "caf\u00e9"});
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(result.Rows[0][i], expected[i]) << columns[i];

    const auto logins = responder.Records("login");
    ASSERT_FALSE(logins.empty());
    EXPECT_EQ(logins.back()["app"], "lumivern-launcher");
    EXPECT_EQ(logins.back()["database"], "erp");
    EXPECT_EQ(logins.back()["tls"], "TLSv1.2");
}

TEST_F(MssqlExecutorTest, StatementsGoAsWrittenAndTheCapHoldsWhileReading) {
    const auto one = Run("SELECT 1;", 1);
    ASSERT_TRUE(one.Ok()) << *one.Error;
    EXPECT_EQ(one.Rows, std::vector<Row>{Texts({"1"})});
    struct Case {
        std::string sql;
        int limit;
        std::size_t rows;
        bool truncated;
    };
    const Case cases[] = {
        {"SELECT n FROM numbers", 10, 10, false},
        {"SELECT n FROM numbers", 9, 9, true},
        {"SELECT n FROM numbers ORDER BY n", 3, 3, true},
        {"SELECT n FROM numbers", 0, 1, true},
    };
    for (const auto& c : cases) {
        const auto result = Run(c.sql, c.limit);
        ASSERT_TRUE(result.Ok()) << c.sql << ": " << *result.Error;
        EXPECT_EQ(result.Rows.size(), c.rows) << c.sql << " " << c.limit;
        EXPECT_EQ(result.Truncated, c.truncated) << c.sql << " " << c.limit;
    }
    std::vector<std::string> sent;
    for (const auto& batch : responder.Records("batch"))
        sent.push_back(batch["sql"].get<std::string>());
    EXPECT_NE(std::find(sent.begin(), sent.end(), "SELECT n FROM numbers ORDER BY n"), sent.end());
    for (const auto& sql : sent)
        EXPECT_EQ(sql.find("lv_sub"), std::string::npos) << sql;
}

TEST_F(MssqlExecutorTest, FailuresComeBackAsUserTexts) {
    EXPECT_EQ(Run("SELECT * FROM missing").Error,
              std::optional<std::string>("조회 대상(테이블/컬럼)을 찾지 못했습니다."));
    EXPECT_EQ(
        Run("SELECT odd").Error,
        std::optional<std::string>("SQL 오류(코드 50001)입니다. 서버/포트/방화벽·계정을 확인해 주세요."));
    EXPECT_EQ(Run("SELECT slow").Error, std::optional<std::string>("DB 응답이 시간 내에 오지 않았습니다."));

    Cred wrong = cred;
    wrong.Password = "nope";
    EXPECT_EQ(executor.RunAsync(wrong, "mssql", "SELECT 1", 1, {}).Error,
              std::optional<std::string>("DB 인증에 실패했습니다(저장된 자격을 확인해 주세요)."));
    // The connection still answers after all of that.
    EXPECT_TRUE(Run("SELECT 1").Ok());
}

TEST_F(MssqlExecutorTest, AStopEndsAQueryThatRuns) {
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
    });
    const DbExecutor patient;  // the product's own limits: only the stop can end it soon
    const auto result = patient.RunAsync(cred, "mssql", "SELECT slow", 1, stop.get_token());
    EXPECT_EQ(result.Error, std::optional<std::string>("DB 응답이 시간 내에 오지 않았습니다."));
}

// What the responder saw on the connection that last sent `sql`: its transaction requests and that batch, in
// order ("begin", "batch in a transaction", "rollback", …).
std::vector<std::string> TransactionOf(const TdsResponder& responder, const std::string& sql) {
    const auto records = responder.Records();
    json::Json connection;
    for (const auto& record : records)
        if (record.value("event", "") == "batch" && record.value("sql", "") == sql)
            connection = record["connection"];
    std::vector<std::string> seen;
    for (const auto& record : records) {
        if (connection.is_null() || record["connection"] != connection) continue;
        const std::string event = record.value("event", "");
        if (event == "transaction") seen.push_back(record.value("request", ""));
        if (event == "batch" && record.value("sql", "") == sql)
            seen.push_back(record["autocommit"] == false && !record["transaction"].is_null()
                               ? "batch in a transaction"
                               : "batch in autocommit");
    }
    return seen;
}

const std::vector<std::string> kRolledBack{"begin", "batch in a transaction", "rollback"};

TEST_F(MssqlExecutorTest, EveryReadEndsInARollbackNeverACommit) {
    const DbExecutor patient;  // the product's own limits: only the stop ends the read soon
    struct Case {
        std::string label;
        std::string sql;
        std::function<QueryResult()> run;
        bool ok;
    };
    const Case cases[] = {
        {"success", "SELECT 1", [&] { return Run("SELECT 1"); }, true},
        {"server error", "SELECT * FROM missing", [&] { return Run("SELECT * FROM missing"); }, false},
        {"row cap reached", "SELECT n FROM numbers", [&] { return Run("SELECT n FROM numbers", 3); }, true},
        {"time limit", "SELECT slow", [&] { return Run("SELECT slow"); }, false},
        {"stopped", "SELECT slow",
         [&] {
             std::stop_source stop;
             std::jthread stopper([&] {
                 std::this_thread::sleep_for(300ms);
                 stop.request_stop();
             });
             return patient.RunAsync(cred, "mssql", "SELECT slow", 1, stop.get_token());
         },
         false},
    };
    for (const auto& c : cases) {
        const auto result = c.run();
        EXPECT_EQ(result.Ok(), c.ok) << c.label;
        EXPECT_EQ(TransactionOf(responder, c.sql), kRolledBack) << c.label << "\n" << responder.Log();
    }
    for (const auto& record : responder.Records("transaction"))
        EXPECT_NE(record["request"], "commit") << record.dump();
}

// The cell text one result holds is bounded; a smaller budget than the product's stands in for it here.
TEST_F(MssqlExecutorTest, ReadingStopsBeforeTheRowThatPassesTheByteBudget) {
    struct Case {
        std::string sql;
        int cap;
        std::size_t budget;
        std::size_t rows;
        bool truncated;
        bool noted;
    };
    const Case cases[] = {
        {"SELECT wide", 100, 1000, 3, true, true},     // rows of 300 bytes
        {"SELECT wide", 100, 2999, 9, true, true},     //
        {"SELECT wide", 100, 3000, 10, false, false},  // the whole result, exactly the budget
        {"SELECT wide", 2, 1000, 2, true, false},      // the row cap comes first
        {"SELECT huge", 100, 1000, 0, true, true},     // one value past the budget: not read whole
        {"SELECT huge", 100, 5001, 1, false, false},
    };
    for (const auto& c : cases) {
        const std::string label =
            c.sql + " cap " + std::to_string(c.cap) + " budget " + std::to_string(c.budget);
        const auto result = detail::RunMssqlQuery(MssqlQuerySettings(cred), c.sql, c.cap, {},
                                                  std::chrono::seconds(5), c.budget);
        ASSERT_TRUE(result.Ok()) << label << ": " << *result.Error;
        EXPECT_EQ(result.Columns.size(), c.sql == "SELECT huge" ? 2u : 1u) << label;
        EXPECT_EQ(result.Rows.size(), c.rows) << label;
        EXPECT_EQ(result.RowCount, static_cast<std::int32_t>(c.rows)) << label;
        EXPECT_EQ(result.Truncated, c.truncated) << label;
        EXPECT_EQ(result.Note, c.noted ? std::optional<std::string>(kByteBudgetNote) : std::nullopt) << label;
        EXPECT_EQ(TransactionOf(responder, c.sql), kRolledBack) << label;
        // The connection was left clean: the next read on a new one answers.
        EXPECT_TRUE(Run("SELECT 1").Ok()) << label;
    }
}

TEST_F(MssqlExecutorTest, TheStructureListingNamesDboTablesBareAndOthersWithTheirSchema) {
    const auto tables = executor.IntrospectAsync(cred, "mssql", {}, {});
    ASSERT_GE(tables.size(), 3u);
    EXPECT_EQ(tables[0], (SchemaTable{"customers", {"id", "name"}}));
    EXPECT_EQ(tables[1], (SchemaTable{"sales.orders", {"id"}}));
    EXPECT_EQ(tables[2].table, "t6");  // schema "DBO" too is bare
    for (const auto& table : tables)
        EXPECT_NE(table.table, "sys.objects");
    EXPECT_EQ(executor.IntrospectAsync(cred, "mssql", {"SALES"}, {}),
              (std::vector<SchemaTable>{{"sales.orders", {"id"}}}));
}

// The long reads of discovery and the mirror: every row, as read, on the long-read login, rolled back.
class MssqlLongReaderTest : public MssqlExecutorTest {
  protected:
    LongReadResult Read(const std::string& sql, std::vector<Row>& rows, std::stop_source* stop = nullptr,
                        std::size_t stopAfter = 0) const {
        return MssqlLongReader(cred).Read(
            sql, [this](const std::vector<std::string>& names) { seenColumns = names; },
            [&](Row&& row) {
                rows.push_back(std::move(row));
                if (stop && rows.size() == stopAfter) stop->request_stop();
                return true;
            },
            stop ? stop->get_token() : std::stop_token{});
    }
    mutable std::vector<std::string> seenColumns;
};

TEST_F(MssqlLongReaderTest, EveryRowStreamsThroughPastTheQueryCap) {
    std::vector<Row> rows;
    const auto result = Read("SELECT n FROM many", rows);
    ASSERT_TRUE(result.Ok()) << *result.Error << "\n" << responder.Log();
    EXPECT_FALSE(result.Stopped);
    EXPECT_EQ(result.Columns, (std::vector<std::string>{"n", "t"}));
    EXPECT_EQ(seenColumns, result.Columns);
    ASSERT_EQ(rows.size(), 6001u);
    EXPECT_EQ(result.RowCount, 6001);
    EXPECT_EQ(rows.back(), Texts({"6001", "row 6001"}));
    EXPECT_EQ(TransactionOf(responder, "SELECT n FROM many"), kRolledBack);
    const auto login = responder.Records("login").back();
    EXPECT_EQ(login["app"], "lumivern-launcher-mirror");
    EXPECT_EQ(login["database"], "erp");
    for (const auto& batch : responder.Records("batch"))
        EXPECT_EQ(batch["sql"], "SELECT n FROM many");  // sent as written: no TOP, no wrapping
}

TEST_F(MssqlLongReaderTest, CellsComeAsReadWithBinaryValuesAsTheirBytes) {
    std::vector<Row> rows;
    const auto result = Read("SELECT exact", rows);
    ASSERT_TRUE(result.Ok()) << *result.Error;
    ASSERT_EQ(rows.size(), 1u);
    const Row expected{Cell{std::string()},
                       Cell{std::string("NULL")},
                       Cell{},
                       Cell{Blob{{0x00, 0xFF, 0x10}}},
                       Cell{std::string("7")},
                       Cell{kHangul}};
    EXPECT_EQ(rows[0], expected);
}

TEST_F(MssqlLongReaderTest, AStopMidStreamEndsTheReadAndRollsBack) {
    for (const std::size_t stopAfter : {std::size_t{1}, std::size_t{7000}}) {
        std::stop_source stop;
        std::vector<Row> rows;
        const auto result = Read("SELECT n FROM endless", rows, &stop, stopAfter);
        EXPECT_TRUE(result.Stopped) << stopAfter;
        EXPECT_EQ(result.Error, std::optional<std::string>("DB 응답이 시간 내에 오지 않았습니다."));
        EXPECT_EQ(rows.size(), stopAfter);
        EXPECT_EQ(TransactionOf(responder, "SELECT n FROM endless"), kRolledBack) << responder.Log();
    }
    // A handler that wants no more ends the read the same way, without an error.
    std::size_t seen = 0;
    const auto enough =
        MssqlLongReader(cred).Read("SELECT n FROM endless", nullptr, [&](Row&&) { return ++seen < 3; }, {});
    EXPECT_TRUE(enough.Ok());
    EXPECT_TRUE(enough.Stopped);
    EXPECT_EQ(seen, 3u);
    EXPECT_EQ(TransactionOf(responder, "SELECT n FROM endless"), kRolledBack);
    for (const auto& record : responder.Records("transaction"))
        EXPECT_NE(record["request"], "commit") << record.dump();
}

TEST_F(MssqlLongReaderTest, FailuresGiveTheFixedTexts) {
    struct Case {
        std::string sql;
        std::string error;
    };
    const Case cases[] = {
        {"SELECT * FROM missing", "조회 대상(테이블/컬럼)을 찾지 못했습니다."},
        {"SELECT odd", "SQL 오류(코드 50001)입니다. 서버/포트/방화벽·계정을 확인해 주세요."},
    };
    for (const auto& c : cases) {
        std::vector<Row> rows;
        const auto result = Read(c.sql, rows);
        EXPECT_EQ(result.Error, std::optional<std::string>(c.error)) << c.sql;
        EXPECT_FALSE(result.Stopped);
        EXPECT_TRUE(rows.empty());
        EXPECT_EQ(TransactionOf(responder, c.sql), kRolledBack) << c.sql;
    }
    // The statement time-out ends a statement the server never answers.
    std::vector<Row> rows;
    MssqlLongReader reader(cred);
    reader.StatementTimeout(std::chrono::seconds(1));
    const auto slow = reader.Read("SELECT slow", nullptr, [](Row&&) { return true; }, {});
    EXPECT_EQ(slow.Error, std::optional<std::string>("DB 응답이 시간 내에 오지 않았습니다."));

    Cred wrong = cred;
    wrong.Password = "nope";
    EXPECT_EQ(MssqlLongReader(wrong).Read("SELECT 1", nullptr, [](Row&&) { return true; }, {}).Error,
              std::optional<std::string>("DB 인증에 실패했습니다(저장된 자격을 확인해 주세요)."));
}

TEST(MssqlLogin, AServerThatNeverAnswersTheLoginEndsAtTheLoginTimeOut) {
    TdsResponder stalled(R"json({"user":"lumi","password":"pw","hang":"login","entries":[]})json");
    Cred cred;
    cred.Host = "127.0.0.1";
    cred.Port = stalled.Port();
    cred.User = "lumi";
    cred.Password = "pw";
    const DbExecutor executor({std::chrono::milliseconds(20000), std::chrono::seconds(2)});
    const auto result = executor.RunAsync(cred, "mssql", "SELECT 1", 1, {});
    EXPECT_EQ(result.Error, std::optional<std::string>("DB 응답이 시간 내에 오지 않았습니다."))
        << *result.Error;
    EXPECT_LT(result.ElapsedMs, 8000) << result.ElapsedMs;
}

TEST(MssqlConnection, APortWhereNothingListensIsAConnectionFailureNotAMissingTable) {
    Cred cred;
    cred.Host = "127.0.0.1";
    cred.User = "lumi";
    cred.Password = "pw";
    {
        TdsResponder gone(R"json({"entries":[]})json");
        cred.Port = gone.Port();
    }
    const DbExecutor executor({std::chrono::milliseconds(20000), std::chrono::seconds(5)});
    EXPECT_EQ(executor.RunAsync(cred, "mssql", "SELECT 1", 1, {}).Error,
              std::optional<std::string>("DB 서버에 연결하지 못했습니다."));
}

}  // namespace
}  // namespace lumi::db
