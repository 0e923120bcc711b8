#include "lumi/db/sql_guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumi::db {
namespace {

const std::string kMulti = "여러 개의 SQL 문은 허용되지 않습니다(한 번에 한 문장만).";
const std::string kUnreadable = "쿼리 구문을 해석할 수 없습니다.";

std::string Banned(const std::string& word) {
    return "읽기 전용 조회만 가능합니다(금지된 키워드: " + word + ").";
}

struct GuardCase {
    std::string engine;
    std::string sql;
    std::string reason;  // empty: accepted
};

TEST(SqlGuard, VerdictsAndTexts) {
    const GuardCase cases[] = {
        {"postgres", "", "빈 쿼리는 실행할 수 없습니다."},
        {"postgres", "   \n", "빈 쿼리는 실행할 수 없습니다."},
        {"postgres", "-- only a comment", "실행할 구문이 없습니다(주석만 존재)."},
        {"postgres", "/* a */", "실행할 구문이 없습니다(주석만 존재)."},
        {"postgres", ";;", "실행할 구문이 없습니다."},
        {"postgres", "SELECT 1 ;; ", ""},
        {"postgres", "SELECT 1; SELECT 2", kMulti},
        {"postgres", "UPDATE t SET a = 1",
         "SELECT / SHOW / EXPLAIN / WITH 로 시작하는 읽기 전용 조회만 허용됩니다."},
        {"postgres", "SELECT 'delete me' FROM t -- DROP", ""},
        {"postgres", "SELECT a INTO b FROM t", Banned("into")},
        {"postgres", "SELECT REPLACE(a,'x','y') FROM t", Banned("replace")},
        {"postgres", "WITH x AS (INSERT INTO t VALUES (1) RETURNING *) SELECT * FROM x", Banned("insert")},
        {"postgres", "EXPLAIN SELECT 1", ""},
        {"postgres", "explain analyze SELECT 1", "EXPLAIN ANALYZE 는 실제 실행이 일어나 허용되지 않습니다."},
        {"mysql", "DESCRIBE t", ""},
        {"postgres", "SELECT 'unclosed delete", ""},
        // A temporary table's "#" is a comment only where the engine reads it so.
        {"generic", "SELECT * FROM #t DROP", ""},
        {"mssql", "SELECT * FROM #t", ""},
        // What would let a second statement through as the engine reads it.
        {"mssql", "SELECT * FROM #t; DROP TABLE x", kMulti},
        {"postgres", "SELECT 1 # 2; DROP TABLE x", kMulti},
        {"mysql", "SELECT 1--1; DROP TABLE x", kMulti},
        {"mysql", "SELECT 1 -- ; DROP TABLE x", ""},
        {"mysql", "SELECT 1 /*! ; DROP TABLE x */", kMulti},
        {"mysql", "SELECT 1 /*M!100000 ; DROP TABLE x */", kMulti},
        {"postgres", "SELECT 'a\\'; DROP TABLE x; --'", kMulti},
        {"postgres", "SELECT E'a\\'; DROP TABLE x; --'", ""},
        {"postgres", "SELECT \"a\\\"; DROP TABLE x; --\"", kMulti},
        {"mysql", "SELECT 'a\\'; DROP TABLE x; --'", kUnreadable},
        {"mysql", "SELECT 'a\\\\'", ""},
        {"mysql", "SELECT `a\\`; DROP TABLE x", kMulti},
        {"postgres", "SELECT $$ ' $$; DROP TABLE x; SELECT ' $$", kMulti},
        {"postgres", "SELECT $tag$ ; DROP $tag$ FROM t", ""},
        {"postgres", "SELECT a$b FROM t WHERE c = $1", ""},
        {"duckdb", "SELECT $$ ' $$; DROP TABLE x; SELECT ' $$", kMulti},
        {"mssql", "SELECT [x'] ; DROP TABLE y --']", kMulti},
        {"mssql", "SELECT [a]]b] FROM t", ""},
        {"mssql", "SELECT [delete] FROM t", Banned("delete")},
        {"sqlite", "SELECT [x'] ; DROP TABLE y --']", kMulti},
        // Block comments nest in SQL Server, not in SQLite; where it is not known, a nested one is
        // unreadable.
        {"mssql", "SELECT 1 /* /* */ ' */ ; DROP TABLE x; -- '", kMulti},
        {"mssql", "SELECT 1 /* /* */ ; DROP TABLE x; */ */", ""},
        {"sqlite", "SELECT 1 /* /* */ ; DROP TABLE x; */", kMulti},
        {"duckdb", "SELECT 1 /* /* */ ; DROP TABLE x; */ */", kUnreadable},
        {"generic", "SELECT 1 /* /* */ */", kUnreadable},
        // A lone CR ends a "--" comment for some readers and not for others.
        {"mssql", "SELECT 1 -- a\r'\n; DROP TABLE x; --'", kUnreadable},
        {"mssql", "SELECT 1 -- a\r\n", ""},
        // A quoted name keeps its words.
        {"mssql", "SELECT \"delete\" FROM t", Banned("delete")},
        {"sqlite", "SELECT `drop` FROM t", Banned("drop")},
        // The duckdb shell hands a statement over at a line ending in ";" by SQLite's reading, or at a line
        // of "go" or "/", and reads dot commands after it.
        {"duckdb", "SELECT $$ a;\n.shell touch x\n$$", kMulti},
        {"duckdb", "SELECT 1\n  GO -- now\n.shell touch x", kMulti},
        {"duckdb", "SELECT 4\n/\n2", kMulti},
        {"duckdb", "SELECT 'go;' AS \"/\" -- ;\n", ""},
        // SQL Server needs no ";" between the statements of a batch, and runs them all.
        {"mssql", "SELECT 1 BACKUP DATABASE erp TO DISK = N'\\\\10.0.0.9\\share\\erp.bak'", Banned("backup")},
        {"mssql", "SELECT 1 DENY SELECT ON dbo.voucher TO public", Banned("deny")},
        {"mssql", "SELECT 1 DISABLE TRIGGER ALL ON dbo.voucher", Banned("disable")},
        {"mssql",
         "SELECT 1 DECLARE @p varbinary(16) SELECT @p = TEXTPTR(memo) FROM dbo.notes WHERE id=1 "
         "WRITETEXT dbo.notes.memo @p N'x'",
         Banned("writetext")},
        {"mssql", "SELECT 1 RECEIVE TOP (1) * FROM dbo.orders_queue", Banned("receive")},
        {"mssql", "SELECT 1 SETUSER 'dbo'", Banned("setuser")},
        {"mssql", "SELECT [restore] FROM t", Banned("restore")},
        {"mssql", "SELECT 'backup', N'deny' FROM t", ""},
        {"postgres", "SELECT backup, disabled FROM t", ""},
    };
    for (const auto& c : cases) {
        const auto result = SqlGuard::Validate(c.engine, c.sql);
        EXPECT_EQ(result.Ok, c.reason.empty()) << c.engine << ": " << c.sql;
        EXPECT_EQ(result.Reason, c.reason) << c.engine << ": " << c.sql;
        EXPECT_EQ(result.Shape.empty(), !result.Ok) << c.engine << ": " << c.sql;
    }
}

void ExpectVerdicts(const std::vector<GuardCase>& cases) {
    for (const auto& c : cases) {
        const auto result = SqlGuard::Validate(c.engine, c.sql);
        EXPECT_EQ(result.Reason, c.reason) << c.engine << ": " << c.sql;
        EXPECT_EQ(result.Ok, c.reason.empty()) << c.engine << ": " << c.sql;
    }
}

// A quoted name is checked as the name the server reads in it, compared as that server compares names.
TEST(SqlGuard, QuotedNamesAsTheServerReadsThem) {
    ExpectVerdicts({
        // Unicode escapes spell pg_sleep without its letters.
        {"postgres", "SELECT U&\"\\0070g_sleep\"(5)", kUnreadable},
        {"postgres", "SELECT u&\"\\0070g_sleep\"(5)", kUnreadable},
        {"postgres", "SELECT U&\"d!0061t!+000061\" UESCAPE '!' FROM t", kUnreadable},
        {"postgres", "SELECT * FROM t WHERE a = U&'\\0041'", kUnreadable},
        {"postgres", "SELECT 1 /* */ , u&'x'", kUnreadable},
        {"duckdb", "SELECT U&\"\\0070g_sleep\"(5)", kUnreadable},
        {"postgres", "SELECT 'U&'", ""},
        {"postgres", "SELECT 'U&' AS \"U&\", u & 'x', U& \"y\" FROM t", ""},
        {"mysql", "SELECT U&'x'", ""},
        // PostgreSQL takes a quoted name as written: "PG_SLEEP" is not pg_sleep.
        {"postgres", "SELECT \"pg_sleep\"(5)", Banned("pg_sleep")},
        {"postgres", "SELECT pg_catalog.\"pg_sleep\"(5)", Banned("pg_sleep")},
        {"postgres", "SELECT \"pg_catalog\".pg_sleep(5)", Banned("pg_sleep")},
        {"postgres", "SELECT \"PG_SLEEP\", \"Delete\", \"pg_sleep \", \"x.pg_sleep\" FROM t", ""},
        {"postgres", "EXPLAIN (\"analyze\") SELECT 1",
         "EXPLAIN ANALYZE 는 실제 실행이 일어나 허용되지 않습니다."},
        {"postgres", "EXPLAIN (\"ANALYZE\") SELECT 1", ""},
        // MySQL, SQL Server and DuckDB find a function under a quoted name whatever its case.
        {"mysql", "SELECT `SLEEP`(5)", Banned("sleep")},
        {"mysql", "SELECT `Get_Lock`('a', 10)", Banned("get_lock")},
        {"mysql", "SELECT \"sleep\" (5)", Banned("sleep")},  // under ANSI_QUOTES
        {"mysql", "SELECT \"sleep\", \"a\" FROM t WHERE b = \"benchmark\"", ""},
        {"mssql", "SELECT [Delete], [TabLockX] FROM t", Banned("delete")},
        {"duckdb", "SELECT \"PG_SLEEP\"(5)", Banned("pg_sleep")},
        // A quoted name is never a statement's first word.
        {"postgres", "\"select\" 1",
         "SELECT / SHOW / EXPLAIN / WITH 로 시작하는 읽기 전용 조회만 허용됩니다."},
        {"mssql", "[select] 1", "SELECT / SHOW / EXPLAIN / WITH 로 시작하는 읽기 전용 조회만 허용됩니다."},
    });
}

// Statements run from a string, locks that stall the company's own sessions, and functions that burn time.
TEST(SqlGuard, StatementsInStringsLocksAndBurners) {
    std::vector<GuardCase> cases;
    const auto refusedCalls = [&](const std::string& engine, std::initializer_list<const char*> names) {
        for (const std::string name : names) {
            cases.push_back({engine, "SELECT " + name + "('SELECT 1', true, false, '')", Banned(name)});
            cases.push_back({engine, "SELECT pg_catalog." + name + "(1)", Banned(name)});
        }
    };
    refusedCalls("postgres",
                 {"query_to_xml", "query_to_xmlschema", "query_to_xml_and_xmlschema", "cursor_to_xml",
                  "cursor_to_xmlschema", "table_to_xml", "table_to_xmlschema", "table_to_xml_and_xmlschema",
                  "schema_to_xml", "schema_to_xmlschema", "schema_to_xml_and_xmlschema", "database_to_xml",
                  "database_to_xmlschema", "database_to_xml_and_xmlschema", "ts_stat", "ts_rewrite",
                  "crosstab", "crosstab3", "connectby"});
    refusedCalls(
        "postgres",
        {"pg_advisory_lock", "pg_advisory_lock_shared", "pg_advisory_unlock", "pg_advisory_unlock_shared",
         "pg_advisory_unlock_all", "pg_advisory_xact_lock", "pg_advisory_xact_lock_shared",
         "pg_try_advisory_lock", "pg_try_advisory_lock_shared", "pg_try_advisory_xact_lock",
         "pg_try_advisory_xact_lock_shared", "pg_sleep", "pg_sleep_for", "pg_sleep_until"});
    refusedCalls("mysql", {"get_lock", "release_lock", "release_all_locks", "is_free_lock", "is_used_lock",
                           "sleep", "benchmark"});
    const std::vector<GuardCase> more = {
        {"mysql", "SELECT BENCHMARK(100000000, SHA2('x', 512))", Banned("benchmark")},
        {"mysql", "SELECT sleep_ms, locked FROM t", ""},
        // The MySQL names are ordinary words elsewhere.
        {"postgres", "SELECT sleep, benchmark FROM t", ""},
        // SQL Server table hints that lock, with WITH and in the old form without it.
        {"mssql", "SELECT * FROM dbo.orders WITH (TABLOCKX)", Banned("tablockx")},
        {"mssql", "SELECT * FROM dbo.orders WITH (NOLOCK, HOLDLOCK)", Banned("holdlock")},
        {"mssql", "SELECT * FROM dbo.orders (UPDLOCK)", Banned("updlock")},
        {"mssql", "SELECT * FROM dbo.orders o WITH (xlock) JOIN t WITH (PagLock) ON 1 = 1", Banned("xlock")},
        {"mssql", "SELECT * FROM dbo.orders WITH (ROWLOCK)", Banned("rowlock")},
        {"mssql", "SELECT * FROM dbo.orders WITH (SERIALIZABLE)", Banned("serializable")},
        {"mssql", "SELECT * FROM dbo.orders WITH (REPEATABLEREAD)", Banned("repeatableread")},
        {"mssql", "SELECT * FROM dbo.orders OPTION (TABLE HINT (dbo.orders, TABLOCK))", Banned("tablock")},
        {"mssql", "SELECT * FROM dbo.orders WITH (NOLOCK)", ""},
        {"mssql", "SELECT * FROM dbo.orders (NOLOCK) JOIN t WITH (READUNCOMMITTED) ON 1 = 1", ""},
        {"postgres", "SELECT rowlock, serializable FROM t", ""},
        // A sequence number, once taken, is gone.
        {"mssql", "SELECT NEXT VALUE FOR dbo.invoice_no", Banned("next value for")},
        {"mssql", "SELECT next\n value /* */ FOR dbo.invoice_no OVER (ORDER BY id) FROM t",
         Banned("next value for")},
        {"mysql", "SELECT NEXT VALUE FOR s", Banned("next value for")},
        {"mssql", "SELECT next_value, [next] FROM t", ""},
    };
    cases.insert(cases.end(), more.begin(), more.end());
    ExpectVerdicts(cases);
}

TEST(SqlGuard, TheShapeHoldsNoValue) {
    const auto result =
        SqlGuard::Validate("postgres", "SELECT name FROM staff WHERE pay > 100 AND note = 'secret'");
    ASSERT_TRUE(result.Ok);
    EXPECT_EQ(result.Shape, "SELECT name FROM staff WHERE pay > 100 AND note =");
    EXPECT_EQ(result.Shape.find("secret"), std::string::npos);
    std::string wide = "SELECT ";
    for (int i = 0; i < 12; ++i)
        wide += std::string(20, static_cast<char>('a' + i)) + " ";
    EXPECT_EQ(SqlGuard::Validate("postgres", wide).Shape.size(), 124u);
}

TEST(SqlGuard, TheShapeEndsBetweenCharacters) {
    // Twelve names of ten Hangul syllables: byte 120 falls inside the fourth name's seventh syllable.
    const std::string name = "가나다라마바사아자차";
    std::string sql = "SELECT";
    for (int i = 0; i < 12; ++i)
        sql += " " + name;
    const std::string shape = SqlGuard::Validate("postgres", sql).Shape;
    EXPECT_EQ(shape, "SELECT " + name + " " + name + " " + name + " " + name.substr(0, 18) + " ...");
}

TEST(SqlGuard, TokensAndWhitespace) {
    EXPECT_EQ(SqlGuard::CollapseWs("  a \t\n b  "), "a b");
    EXPECT_EQ(SqlGuard::Tokenize("SELECT dbo.orders.id,[x] FROM #t@1"),
              (std::vector<std::string>{"SELECT", "dbo.orders.id", ",", "[", "x", "]", "FROM", "#t@1"}));
}

}  // namespace
}  // namespace lumi::db
