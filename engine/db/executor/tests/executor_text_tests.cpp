#include "lumi/db/client_invocations.hpp"
#include "lumi/db/db_executor.hpp"
#include "lumi/db/delimited_output.hpp"
#include "lumi/db/invariant_text.hpp"
#include "lumi/db/mssql_settings.hpp"
#include "lumi/db/statement_shape.hpp"
#include "lumi/platform/environment.hpp"
#include "lumi/testing/user_sandbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace lumi::db {
namespace {

const std::string kUs = "\x1f";

TEST(WrapLimit, AsksForTheRowsAsADerivedTableExceptForStatementsThatCannotBeOne) {
    struct Case {
        std::string sql;
        int rows;
        std::string engine;
        std::string sent;
    };
    const Case cases[] = {
        {"SELECT 1;;", 2, "mssql", "SELECT TOP 2 * FROM (SELECT 1\n) AS lv_sub"},
        {"  select a from t ; ", 6, "MSSQL", "SELECT TOP 6 * FROM (select a from t\n) AS lv_sub"},
        {"SELECT 1", 2, "postgres", "SELECT * FROM (SELECT 1\n) AS lv_sub LIMIT 2"},
        {"select * from t;", 5001, "mysql", "SELECT * FROM (select * from t\n) AS lv_sub LIMIT 5001"},
        {"SELECT 1 -- the last word", 3, "postgres",
         "SELECT * FROM (SELECT 1 -- the last word\n) AS lv_sub LIMIT 3"},
        {"SHOW TABLES;", 3, "mysql", "SHOW TABLES"},
        {"  Explain select 1 ;;", 3, "postgres", "Explain select 1"},
        {"DESC t", 3, "mssql", "DESC t"},
        {"describe t;", 3, "duckdb", "describe t"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WrapLimit(c.sql, c.rows, c.engine), c.sent) << c.sql;
}

TEST(CoerceCell, NullEmptyBinaryAndText) {
    struct Case {
        std::string text;
        Cell cell;
    };
    const Case cases[] = {
        {"NULL", Cell{}},
        {"", Cell{}},
        {"null", std::string("null")},
        {"a\tb\nc\x0b\x0c\rd", std::string("a\tb\nc\x0b\x0c\rd")},
        {std::string("ab\x01") + std::string(37, 'x'), std::string("<binary 32B>")},
        {std::string("\x00\x02", 2), std::string("<binary 2B>")},
        {"x" + kUs, std::string("<binary 2B>")},
        {"한글", std::string("한글")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CoerceCell(c.text), c.cell) << c.text;
}

TEST(LooksLikeError, NamesOfFailureInAnyCase) {
    for (const char* text :
         {"ERROR: x", "Connection FAILED", "Access denied", "cannot open", "Exception", "FATAL"})
        EXPECT_TRUE(LooksLikeError(text)) << text;
    for (const char* text : {"", "NOTICE: table created", "warning: deprecated"})
        EXPECT_FALSE(LooksLikeError(text));
}

TEST(OrdersRowsAtTopLevel, SeesOnlyAnOrderByOutsideParenthesesStringsNamesAndComments) {
    struct Case {
        std::string sql;
        bool orders;
    };
    const Case cases[] = {
        {"SELECT a FROM t ORDER BY a", true},
        {"select a from t\norder\n  by a desc limit 3", true},
        {"SELECT a FROM (SELECT a FROM t ORDER BY a LIMIT 3) s", false},
        {"SELECT 'x ORDER BY y' FROM t", false},
        {"SELECT 'it''s' AS `order by`, \"order by\" FROM t", false},
        {"SELECT 'a\\' ORDER BY b' FROM t", false},
        {"SELECT a FROM t -- ORDER BY a\n", false},
        {"SELECT a FROM t # ORDER BY a\n", false},
        {"SELECT a FROM t /* ORDER BY a */", false},
        {"SELECT reorder, by_x FROM t", false},
        {"SELECT ROW_NUMBER() OVER (ORDER BY a) FROM t", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OrdersRowsAtTopLevel(c.sql), c.orders) << c.sql;
}

TEST(InvariantText, SqlServerValuesAsTheEngineShowsThem) {
    EXPECT_EQ(invariant::DateTime(2024, 1, 5, 13, 4, 5), "01/05/2024 13:04:05");
    EXPECT_EQ(invariant::DateTime(999, 12, 31, 0, 0, 0), "12/31/0999 00:00:00");
    struct Number {
        double value;
        std::string text;
    };
    const Number numbers[] = {
        {0.1, "0.1"},   {1e15, "1E+15"},    {1.5e-5, "1.5E-05"}, {123456789012345, "123456789012345"},
        {-2.5, "-2.5"}, {0.0001, "0.0001"}, {100, "100"},        {1e300, "1E+300"}};
    for (const auto& n : numbers)
        EXPECT_EQ(invariant::Double(n.value), n.text) << n.text;
    EXPECT_EQ(invariant::Single(0.1f), "0.1");
    EXPECT_EQ(invariant::Decimal(".5"), "0.5");
    EXPECT_EQ(invariant::Decimal("-.25"), "-0.25");
    EXPECT_EQ(invariant::Decimal("12.3400"), "12.3400");
    EXPECT_EQ(invariant::DateTimeOffset("2024-01-05 13:04:05.1234567 +09:00"), "01/05/2024 13:04:05 +09:00");
    EXPECT_EQ(invariant::DateTimeOffset("not a date"), "not a date");
}

TEST(MssqlSettings, QueryAndLongReadSettings) {
    Cred cred;
    cred.Host = "db.local";
    cred.Port = 1433;
    cred.User = "sa";
    cred.Password = "pw";
    const auto query = MssqlQuerySettings(cred);
    EXPECT_EQ(query.server, "db.local");
    EXPECT_EQ(query.applicationName, "lumivern-launcher");
    EXPECT_EQ(query.commandTimeout, std::chrono::seconds(30));
    EXPECT_EQ(query.loginTimeout, std::chrono::seconds(10));
    EXPECT_FALSE(query.database.has_value());
    const auto longRead = BuildMssqlCsb(cred);
    EXPECT_EQ(longRead.applicationName, "lumivern-launcher-mirror");
    EXPECT_EQ(longRead.commandTimeout, std::chrono::seconds(120));
    EXPECT_EQ(longRead.database, std::optional<std::string>(""));
    EXPECT_EQ(MssqlQuerySettings(Cred{}).server, "localhost");
    cred.Database = "erp";
    EXPECT_EQ(MssqlQuerySettings(cred).database, std::optional<std::string>("erp"));
}

TEST(MssqlSettings, NoValueCanAddAKeywordToTheConnectionString) {
    MssqlSettings settings;
    settings.server = "db";
    settings.port = 1433;
    settings.user = "sa";
    settings.password = "p;Encrypt=no;{x}";
    settings.applicationName = "lumivern-launcher";
    settings.database = "erp";
    EXPECT_EQ(
        OdbcConnectionString(settings, "ODBC Driver 18 for SQL Server"),
        "Driver={ODBC Driver 18 for SQL Server};Server=tcp:db,1433;Encrypt=yes;TrustServerCertificate=yes;"
        "ConnectRetryCount=0;UID=sa;PWD={p;Encrypt=no;{x}}};APP=lumivern-launcher;Database=erp;");
    EXPECT_EQ(OdbcConnectionString(settings, "FreeTDS"),
              "Driver={FreeTDS};Server=db;Port=1433;Encryption=require;ClientCharset=UTF-8;TDS_Version=7.4;"
              "UID=sa;PWD={p;Encrypt=no;{x}};APP=lumivern-launcher;Database=erp;");
    settings.password = "a};Encrypt=no";
    EXPECT_THROW(OdbcConnectionString(settings, "FreeTDS"), std::invalid_argument);
    EXPECT_EQ(OdbcValue(" padded"), "{ padded}");
    EXPECT_EQ(OdbcValue("plain"), "plain");
}

TEST(ClientInvocations, ArgumentsAsAListAndThePasswordOnlyInTheEnvironment) {
    Cred cred;
    cred.Host = "127.0.0.1";
    cred.Port = 5433;
    cred.Database = "erp";
    cred.User = "reader";
    cred.Password = "s3cret-pw";
    const std::string sql = "SELECT * FROM (SELECT 1) AS lv_sub LIMIT 2";
    const auto psql = PsqlInvocation("/usr/bin/psql", cred, sql);
    EXPECT_EQ(psql.args, (std::vector<std::string>{"-X", "-w", "-h", "127.0.0.1", "-p", "5433", "-d", "erp",
                                                   "-U", "reader", "--csv", "-P", "footer=off", "-v",
                                                   "ON_ERROR_STOP=1", "-c", sql}));
    EXPECT_EQ(psql.environment.at("PGPASSWORD"), std::optional<std::string>("s3cret-pw"));
    EXPECT_EQ(psql.environment.at("PGOPTIONS"),
              std::optional<std::string>("-c default_transaction_read_only=on"));
    const auto mysql = MysqlInvocation("/usr/bin/mysql", cred, sql);
    EXPECT_EQ(mysql.args.front(), "--no-defaults");
    EXPECT_EQ(mysql.args.back(), sql);
    EXPECT_NE(
        std::find(mysql.args.begin(), mysql.args.end(), "--init-command=SET SESSION TRANSACTION READ ONLY"),
        mysql.args.end());
    EXPECT_EQ(mysql.environment.at("MYSQL_PWD"), std::optional<std::string>("s3cret-pw"));
    for (const auto* run : {&psql, &mysql})
        for (const auto& arg : run->args)
            EXPECT_EQ(arg.find("s3cret"), std::string::npos) << arg;

    cred.FilePath = "/data/it's.duckdb";
    const auto duckdb = DuckdbInvocation("/usr/bin/duckdb", cred, "SELECT 1");
    EXPECT_EQ(duckdb.args, (std::vector<std::string>{"-readonly", "/data/it's.duckdb"}));
    ASSERT_TRUE(duckdb.input.has_value());
    EXPECT_TRUE(duckdb.input->starts_with("ATTACH '/data/it''s.duckdb' AS db (READ_ONLY);\n"));
    EXPECT_TRUE(duckdb.input->ends_with("SELECT 1;\n"));
    EXPECT_TRUE(DuckdbInvocation("/usr/bin/duckdb", Cred{}, "SELECT 1").args.empty());
}

TEST(FindCli, TheFirstFolderOnThePathWithAClientFileWins) {
    using lumi::testing::ScopedEnv;
    using lumi::testing::TempDir;
    const TempDir first;
    const TempDir second;
    auto touch = [](const std::filesystem::path& file) { std::ofstream(file) << ""; };
#ifdef _WIN32
    // A program before a command script in the same folder; a script in an earlier folder first.
    touch(first.path() / "psql.cmd");
    touch(second.path() / "psql.exe");
    touch(second.path() / "psql.cmd");
    touch(second.path() / "mysql.exe");
    const char separator = ';';
    const auto psqlInFirst = first.path() / "psql.cmd";
    const auto psqlInSecond = second.path() / "psql.exe";
#else
    touch(first.path() / "psql");
    touch(second.path() / "psql");
    touch(second.path() / "mysql");
    const char separator = ':';
    const auto psqlInFirst = first.path() / "psql";
    const auto psqlInSecond = second.path() / "psql";
#endif
    const std::string a = platform::PathToUtf8(first.path());
    const std::string b = platform::PathToUtf8(second.path());
    {
        const ScopedEnv path("PATH", std::string(1, separator) + a + separator + " " + separator + b);
        EXPECT_EQ(FindCli("psql"), psqlInFirst);
        EXPECT_EQ(FindCli("mysql")->parent_path(), second.path());
        EXPECT_EQ(FindCli("lumi-no-such-client"), std::nullopt);
    }
    const ScopedEnv path("PATH", b + separator + a);
    EXPECT_EQ(FindCli("psql"), psqlInSecond);
}

struct Parsed {
    std::vector<std::string> columns;
    std::vector<Row> rows;
    bool truncated;
};

// The same bytes fed whole and cut at every position must read alike.
Parsed Parse(OutputFormat format, const std::string& bytes, int cap = 100, bool header = true) {
    DelimitedOutputParser whole(format, header, cap);
    whole.Feed(bytes);
    whole.Finish();
    auto result = whole.TakeResult();
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        DelimitedOutputParser split(format, header, cap);
        if (split.Feed(bytes.substr(0, cut))) split.Feed(bytes.substr(cut));
        split.Finish();
        const auto again = split.TakeResult();
        EXPECT_EQ(again.Columns, result.Columns) << "cut at " << cut;
        EXPECT_EQ(again.Rows, result.Rows) << "cut at " << cut;
    }
    EXPECT_EQ(result.RowCount, static_cast<int>(result.Rows.size()));
    return {result.Columns, result.Rows, result.Truncated};
}

Row Texts(std::initializer_list<std::optional<std::string>> cells) {
    Row row;
    for (const auto& cell : cells)
        row.push_back(cell ? Cell{*cell} : Cell{});
    return row;
}

TEST(DelimitedOutput, CsvKeepsEveryValueIntact) {
    const auto parsed = Parse(OutputFormat::Csv,
                              "id,note,other\r\n"
                              "1,\"a,b\",\"say \"\"hi\"\"\"\r\n"
                              "2,\"line1\r\nline2\",\"tab\there\"\r\n"
                              "3,back\\slash,\r\n"
                              "\r\n"
                              "4,,NULL\n"
                              "5,\"\",x");
    EXPECT_EQ(parsed.columns, (std::vector<std::string>{"id", "note", "other"}));
    ASSERT_EQ(parsed.rows.size(), 5u);
    EXPECT_EQ(parsed.rows[0], Texts({"1", "a,b", "say \"hi\""}));
    EXPECT_EQ(parsed.rows[1], Texts({"2", "line1\r\nline2", "tab\there"}));
    EXPECT_EQ(parsed.rows[2], Texts({"3", "back\\slash", std::nullopt}));
    EXPECT_EQ(parsed.rows[3], Texts({"4", std::nullopt, std::nullopt}));
    EXPECT_EQ(parsed.rows[4], Texts({"5", std::nullopt, "x"}));
}

TEST(DelimitedOutput, EscapedTabsKeepEveryValueIntact) {
    const auto parsed = Parse(OutputFormat::TabEscaped,
                              "id\tnote\n"
                              "1\ta\\tb\\nc\\\\d\n"
                              "2\tNULL\n"
                              "3\tx\\0y\n"
                              "4\tcr\r\tend\n");
    EXPECT_EQ(parsed.columns, (std::vector<std::string>{"id", "note"}));
    ASSERT_EQ(parsed.rows.size(), 4u);
    EXPECT_EQ(parsed.rows[0], Texts({"1", "a\tb\nc\\d"}));
    EXPECT_EQ(parsed.rows[1], Texts({"2", std::nullopt}));
    EXPECT_EQ(parsed.rows[2], Texts({"3", "<binary 3B>"}));
    EXPECT_EQ(parsed.rows[3], Texts({"4", "cr\r"}));
}

TEST(DelimitedOutput, FewerFieldsAreNullAndExtraFieldsDropped) {
    for (const auto format : {OutputFormat::Csv, OutputFormat::TabEscaped}) {
        const char sep = format == OutputFormat::Csv ? ',' : '\t';
        std::string bytes = "a?b?c\n1\n1?2?3?4\n";
        std::replace(bytes.begin(), bytes.end(), '?', sep);
        const auto parsed = Parse(format, bytes);
        ASSERT_EQ(parsed.rows.size(), 2u);
        EXPECT_EQ(parsed.rows[0], Texts({"1", std::nullopt, std::nullopt}));
        EXPECT_EQ(parsed.rows[1], Texts({"1", "2", "3"}));
    }
}

TEST(DelimitedOutput, TheRowAfterTheCapTruncatesAndEndsTheReading) {
    const std::string three = "n\n1\n2\n3\n";
    struct Case {
        int cap;
        std::size_t rows;
        bool truncated;
    };
    for (const Case c : {Case{3, 3, false}, Case{2, 2, true}, Case{1, 1, true}, Case{0, 1, true}}) {
        const auto parsed = Parse(OutputFormat::Csv, three, c.cap);
        EXPECT_EQ(parsed.rows.size(), c.rows) << c.cap;
        EXPECT_EQ(parsed.truncated, c.truncated) << c.cap;
    }
    DelimitedOutputParser parser(OutputFormat::Csv, true, 1);
    EXPECT_FALSE(parser.Feed(three));
    EXPECT_TRUE(parser.Done());
}

TEST(DelimitedOutput, WithoutAHeaderTheColumnsAreNumbered) {
    const auto parsed = Parse(OutputFormat::Csv, "x,y\n", 10, false);
    EXPECT_EQ(parsed.columns, (std::vector<std::string>{"col1", "col2"}));
    EXPECT_EQ(parsed.rows, std::vector<Row>{Texts({"x", "y"})});
    EXPECT_TRUE(Parse(OutputFormat::Csv, "\n\r\n").columns.empty());
    // Under one column a blank line is a row: the clients write NULL as nothing.
    EXPECT_EQ(Parse(OutputFormat::Csv, "a\n\nx\n\n").rows,
              (std::vector<Row>{Texts({std::nullopt}), Texts({"x"}), Texts({std::nullopt})}));
}

}  // namespace
}  // namespace lumi::db
