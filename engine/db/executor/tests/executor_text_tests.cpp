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
              "Timeout=30;UID=sa;PWD={p;Encrypt=no;{x}};APP=lumivern-launcher;Database=erp;");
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
    EXPECT_EQ(psql.args, (std::vector<std::string>{"-X", "-w", "--csv", "-P", "footer=off", "-v",
                                                   "ON_ERROR_STOP=1", "-c", sql}));
    // Fields in the environment, which psql never reads as a connection string.
    const std::pair<const char*, const char*> fields[] = {{"PGHOST", "127.0.0.1"},
                                                          {"PGPORT", "5433"},
                                                          {"PGDATABASE", "erp"},
                                                          {"PGUSER", "reader"},
                                                          {"PGPASSWORD", "s3cret-pw"}};
    for (const auto& [name, value] : fields)
        EXPECT_EQ(psql.environment.at(name), std::optional<std::string>(value)) << name;
    EXPECT_EQ(psql.environment.at("PGOPTIONS"),
              std::optional<std::string>("-c default_transaction_read_only=on -c statement_timeout=58000"));
    SessionLimits limits;
    limits.statementTimeout = std::chrono::milliseconds(2500);
    limits.searchPath = {"sales"};
    EXPECT_EQ(
        PsqlInvocation("/usr/bin/psql", cred, sql, limits).environment.at("PGOPTIONS"),
        std::optional<std::string>(
            "-c default_transaction_read_only=on -c statement_timeout=2500 -c search_path=\\\"sales\\\""));
    limits.searchPath = {"bad\tname"};
    EXPECT_THROW(PsqlInvocation("/usr/bin/psql", cred, sql, limits), std::invalid_argument);

    const auto mysql = MysqlInvocation("/usr/bin/mysql", cred, sql, limits);
    EXPECT_EQ(mysql.args,
              (std::vector<std::string>{
                  "--no-defaults", "--host=127.0.0.1", "--port=5433", "--user=reader", "--database=erp",
                  "--batch", "--quick", "--binary-mode", "--default-character-set=utf8mb4",
                  "--init-command=SET SESSION TRANSACTION READ ONLY; SET @lumi_statement_ms=2500 "
                  "/*M!100101 , SESSION max_statement_time=2.500 */ /*!50708 , SESSION "
                  "MAX_EXECUTION_TIME=2500 */",
                  "-e", sql}));
    EXPECT_EQ(mysql.environment.at("MYSQL_PWD"), std::optional<std::string>("s3cret-pw"));
    for (const auto* run : {&psql, &mysql})
        for (const auto& arg : run->args)
            EXPECT_EQ(arg.find("s3cret"), std::string::npos) << arg;
}

TEST(ClientInvocations, TheDuckDbShellReadsOnlyItsFileWithTheConfigurationLocked) {
    struct Case {
        std::string file;
        std::string opened;
    };
    const Case cases[] = {
        // Made absolute as the system reads it (on Windows the current drive is added).
        {"/data/it's.duckdb", platform::PathToUtf8(std::filesystem::absolute("/data/it's.duckdb"))},
        // Never an option, a service or the in-memory database.
        {"-cmd", platform::PathToUtf8(std::filesystem::current_path() / "-cmd")},
        {"md:erp", platform::PathToUtf8(std::filesystem::current_path() / "md:erp")},
        {":memory:", platform::PathToUtf8(std::filesystem::current_path() / ":memory:")},
    };
    for (const auto& c : cases) {
        Cred cred;
        cred.FilePath = c.file;
        const auto duckdb = DuckdbInvocation("/usr/bin/duckdb", cred, "SELECT 1");
        EXPECT_EQ(duckdb.args, (std::vector<std::string>{"-readonly", c.opened}));
        ASSERT_TRUE(duckdb.input.has_value());
        std::string quoted;
        for (const char ch : c.opened)
            quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
        EXPECT_TRUE(duckdb.input->starts_with("ATTACH '" + quoted + "' AS db (READ_ONLY);\n"))
            << *duckdb.input;
    }
    const auto memory = DuckdbInvocation("/usr/bin/duckdb", Cred{}, "SELECT 1");
    EXPECT_TRUE(memory.args.empty());
    // Safe mode after the ATTACH it would refuse, the lock after every setting, the statement last.
    EXPECT_EQ(*memory.input,
              ".safe_mode\nSET enable_external_access=false;\nSET autoinstall_known_extensions=false;\n"
              "SET autoload_known_extensions=false;\nSET lock_configuration=true;\n.mode csv\n"
              ".headers on\n.nullvalue \"\"\nSELECT 1;\n");
}

TEST(SessionLimits, TheServerGivesUpALittleBeforeTheEngine) {
    using std::chrono::milliseconds;
    const std::pair<milliseconds, milliseconds> cases[] = {
        {milliseconds(60000), milliseconds(58000)},
        {milliseconds(4000), milliseconds(2000)},
        {milliseconds(2500), milliseconds(1000)},
        {milliseconds(500), milliseconds(1000)},
    };
    for (const auto& [engine, server] : cases)
        EXPECT_EQ(ServerStatementTimeout(engine), server) << engine.count();
}

TEST(SessionLimits, SchemaNamesReachTheSearchPathWholeOrNotAtAll) {
    const std::pair<std::vector<std::string>, std::optional<std::string>> cases[] = {
        {{"sales"}, "-c search_path=\\\"sales\\\""},
        {{"sales", "hr_2"}, "-c search_path=\\\"sales\\\"\\,\\\"hr_2\\\""},
        // Blanks, backslashes and quotes escaped for PGOPTIONS; inner double quotes doubled.
        {{"a b\\c\"d'e"}, "-c search_path=\\\"a\\ b\\\\c\\\"\\\"d\\'e\\\""},
        {{"x -c default_transaction_read_only=off"},
         "-c search_path=\\\"x\\ \\-c\\ default_transaction_read_only\\=off\\\""},
        {{"é"}, "-c search_path=\\\"\\\xc3\\\xa9\\\""},
        {{""}, std::nullopt},
        {{"ok", "line\nbreak"}, std::nullopt},
        {{"tab\t"}, std::nullopt},
        {{std::string("nul\0", 4)}, std::nullopt},
        {{"del\x7f"}, std::nullopt},
    };
    for (const auto& [schemas, option] : cases)
        EXPECT_EQ(PgSearchPathOption(schemas), option) << (schemas.empty() ? "" : schemas.front());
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

#ifndef _WIN32
// Debian's psql wrapper in a made-up folder layout: the newest real client behind it, nothing otherwise.
TEST(FindCli, DebiansPerlWrapperGivesWayToTheNewestRealClient) {
    using lumi::testing::TempDir;
    struct Case {
        std::string name;
        // "link": a link into postgresql-common; "perl": a Perl script naming pg_wrapper; "script": a shell
        // script naming it; "plain": a program of its own.
        std::string found;
        std::vector<std::string> versionsWithPsql;
        std::vector<std::string> versionsWithout;
        std::optional<std::string> picked;
    };
    const Case cases[] = {
        {"the newest of several", "link", {"9.6", "15", "16"}, {}, "16"},
        {"numbers, not text, order versions", "link", {"9.6", "10"}, {}, "10"},
        {"a newer version without psql is passed over", "link", {"15"}, {"17"}, "15"},
        {"folders that name no version are ignored", "link", {"15", "common", "16beta"}, {}, "15"},
        {"a Perl script that names the wrapper", "perl", {"15"}, {}, "15"},
        {"no version at all", "link", {}, {}, std::nullopt},
        {"a shell script is not the wrapper", "script", {"15"}, {}, std::nullopt},
        {"a real client stays", "plain", {"15"}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        const TempDir root;
        const auto versions = root.path() / "lib";
        const auto common = root.path() / "postgresql-common";
        std::filesystem::create_directories(common);
        std::filesystem::create_directories(root.path() / "bin");
        std::ofstream(common / "pg_wrapper") << "#!/usr/bin/perl\n# wrapper\nexec @ARGV;\n";
        const auto found = root.path() / "bin" / "psql";
        if (c.found == "link") {
            std::filesystem::create_symlink(common / "pg_wrapper", found);
        } else if (c.found == "perl") {
            std::ofstream(found) << "#!/usr/bin/perl -w\n# Call a PostgreSQL client program\n"
                                 << std::string(5000, '#') << "\nprint 'see man pg_wrapper(1)';\n";
        } else if (c.found == "script") {
            std::ofstream(found) << "#!/bin/sh\n# not pg_wrapper\nexec psql \"$@\"\n";
        } else {
            std::ofstream(found) << "\x7f"
                                    "ELF pg_wrapper";
        }
        for (const auto& version : c.versionsWithPsql) {
            std::filesystem::create_directories(versions / version / "bin");
            std::ofstream(versions / version / "bin" / "psql") << "";
        }
        for (const auto& version : c.versionsWithout)
            std::filesystem::create_directories(versions / version / "bin");
        const auto picked = PgWrapperTarget(found, "psql", versions);
        EXPECT_EQ(picked, c.picked ? std::optional(versions / *c.picked / "bin" / "psql") : std::nullopt)
            << c.name;
    }
}

TEST(FindCli, ThisMachinesPsqlWrapperIsPassedOver) {
    const std::filesystem::path wrapper = "/usr/bin/psql";
    std::error_code error;
    if (!std::filesystem::is_symlink(wrapper, error) ||
        std::filesystem::read_symlink(wrapper, error).filename() != "pg_wrapper")
        GTEST_SKIP() << "no Debian psql wrapper here";
    const lumi::testing::ScopedEnv path("PATH", "/usr/bin");
    const auto found = FindCli("psql");
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(found->string().starts_with("/usr/lib/postgresql/")) << *found;
}
#endif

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

TEST(DelimitedOutput, CellTextPastTheByteBudgetEndsTheReading) {
    struct Case {
        OutputFormat format;
        std::string bytes;
        std::size_t budget;
        std::vector<Row> rows;
        bool cut;
    };
    const Case cases[] = {
        {OutputFormat::Csv, "a,b\nxx,yy\nzz,ww\n", 8, {Texts({"xx", "yy"}), Texts({"zz", "ww"})}, false},
        {OutputFormat::Csv, "a,b\nxx,yy\nzz,ww\n", 7, {Texts({"xx", "yy"})}, true},
        // One value larger than the whole budget, still unfinished when it passes it.
        {OutputFormat::Csv, "a\n\"" + std::string(100, 'q') + "\"\n", 10, {}, true},
        {OutputFormat::TabEscaped, "a\tb\nxx\tyy\nzz\tw\\tw\n", 7, {Texts({"xx", "yy"})}, true},
        {OutputFormat::TabEscaped,
         "a\tb\nxx\tyy\nzz\tw\\tw\n",
         9,
         {Texts({"xx", "yy"}), Texts({"zz", "w\tw"})},
         false},
    };
    for (const auto& c : cases) {
        // Whole and cut at every position alike.
        for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
            DelimitedOutputParser parser(c.format, true, 100, c.budget);
            const bool more = parser.Feed(c.bytes.substr(0, cut)) && parser.Feed(c.bytes.substr(cut));
            EXPECT_EQ(more, !c.cut) << c.bytes << " cut at " << cut;
            parser.Finish();
            const auto result = parser.TakeResult();
            EXPECT_EQ(result.Rows, c.rows) << c.bytes << " cut at " << cut;
            EXPECT_EQ(result.Truncated, c.cut) << c.bytes;
            EXPECT_EQ(result.Note, c.cut ? std::optional<std::string>(kByteBudgetNote) : std::nullopt)
                << c.bytes;
        }
    }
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
