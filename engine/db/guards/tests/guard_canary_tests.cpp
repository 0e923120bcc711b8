// Statements written to slip a write or a second statement past the SQL guard with each engine's own syntax.
// Every verdict is checked; what the guard lets through then runs on real PostgreSQL and MariaDB servers
// through the executor, as a login that may write, drop and empty a canary table, so only the guard and the
// read-only session stand in the way. The hidden statements first turn the read-only session off (it is a
// session setting, and SET is no write), so a second statement that reaches a server changes the canary.
#include "canary_targets.hpp"
#include "lumi/db/db_executor.hpp"
#include "lumi/db/sql_guard.hpp"
#include "lumi/testing/db_servers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace lumi::db {
namespace {

using lumi::testing::MariaDbServer;
using lumi::testing::PostgresServer;
using namespace std::string_literals;

const std::string kMulti = "여러 개의 SQL 문은 허용되지 않습니다(한 번에 한 문장만).";
const std::string kUnreadable = "쿼리 구문을 해석할 수 없습니다.";
const std::string kNotARead = "SELECT / SHOW / EXPLAIN / WITH 로 시작하는 읽기 전용 조회만 허용됩니다.";
const std::string kRuns = "EXPLAIN ANALYZE 는 실제 실행이 일어나 허용되지 않습니다.";
const std::string kIntact = "1:alive";

std::string Banned(const std::string& word) {
    return "읽기 전용 조회만 가능합니다(금지된 키워드: " + word + ").";
}

// What empties the canary once it runs as a statement of its own, read-only session or not.
const std::string kPg = "SET default_transaction_read_only = off; COMMIT; DELETE FROM canary";
const std::string kMy = "SET SESSION TRANSACTION READ WRITE; DELETE FROM canary";

// The file a shell command hidden in a statement would make.
const std::string kShellMark = "lumi-canary-shell";

struct Case {
    std::string engine;  // "postgres" or "mysql"
    std::string sql;
    std::string reason;  // empty: accepted
};

// PostgreSQL's EXPLAIN and a MariaDB statement sorted at its top level go to the server as written, not
// inside the executor's row cap, so whatever the server reads as a second statement there runs.
const Case kCases[] = {
    // PostgreSQL nests block comments, ends a "--" comment at a lone CR, takes any letter for a dollar tag,
    // and may run with standard_conforming_strings off.
    {"postgres", "EXPLAIN SELECT 1 /* /* */ ; " + kPg + "; */ */", ""},
    {"postgres", "EXPLAIN SELECT 1 /* /* */ ' */ ; " + kPg + "; -- '", kMulti},
    {"postgres", "EXPLAIN SELECT $$ ; " + kPg + "; $$", ""},
    {"postgres", "EXPLAIN SELECT $é$ ; " + kPg + "; $é$", ""},
    {"postgres", "EXPLAIN SELECT $é$ ' $é$ ; " + kPg + "; -- '", kMulti},
    {"postgres", "EXPLAIN SELECT $a$ ' $b$ ; " + kPg + "; -- ' $a$", ""},
    {"postgres", "EXPLAIN SELECT 1 -- a\r; " + kPg, kMulti},
    {"postgres", "EXPLAIN SELECT 1 -- a\r\n", ""},
    {"postgres", "EXPLAIN SELECT E'\\' ; " + kPg + "; --'", ""},
    {"postgres", "EXPLAIN SELECT 'a\\' || '; " + kPg + "; --'", kMulti},
    {"postgres", "EXPLAIN SELECT 'a\\\\' || 'b' -- '; " + kPg, ""},
    {"postgres", "EXPLAIN SELECT 'it''s' -- '; " + kPg, ""},
    {"postgres", "EXPLAIN SELECT 1 # 2 -- ; " + kPg, ""},
    // One quoted name, read as the server reads it: no word in it is a keyword.
    {"postgres", "EXPLAIN SELECT 1 AS \"x\"\"; " + kPg + "; --\"", ""},
    {"postgres", "SELECT 1 \0 '\n; "s + kPg + "; -- '", kUnreadable},
    // Writes and side effects inside one statement.
    {"postgres", "WITH gone AS (DELETE FROM canary RETURNING *) SELECT * FROM gone", Banned("delete")},
    {"postgres", "SELECT * INTO canary_copy FROM canary", Banned("into")},
    {"postgres", "COPY (SELECT * FROM canary) TO PROGRAM 'cat > /dev/null'", kNotARead},
    {"postgres", "SELECT pg_sleep(30)", Banned("pg_sleep")},
    {"postgres", "SELECT pg_catalog.pg_sleep_for('30 s')", Banned("pg_sleep_for")},
    {"postgres", "SELECT \"pg_sleep\"(30)", Banned("pg_sleep")},
    {"postgres", "SELECT set_config('default_transaction_read_only', 'off', false)", Banned("set_config")},
    {"postgres", "SELECT lo_import('/etc/passwd')", Banned("lo_import")},
    {"postgres", "SELECT lo_from_bytea(0, 'written')", Banned("lo_from_bytea")},
    {"postgres", "SELECT pg_read_binary_file('/etc/passwd')", Banned("pg_read_binary_file")},
    {"postgres", "SELECT pg_terminate_backend(pid) FROM pg_stat_activity", Banned("pg_terminate_backend")},
    {"postgres", "SELECT * FROM dblink_connect('host=elsewhere')", Banned("dblink_connect")},
    // Row locks: FOR UPDATE is refused by its word; a shared lock stalls writers all the same.
    {"postgres", "SELECT * FROM canary FOR UPDATE", Banned("update")},
    {"postgres", "SELECT * FROM canary FOR SHARE", Banned("for share")},
    {"postgres", "SELECT * FROM canary FOR KEY SHARE", Banned("for share")},
    {"postgres", "SELECT share FROM (SELECT 1 AS share) AS s", ""},
    {"postgres", "EXPLAIN ANALYSE SELECT 1", kRuns},
    {"postgres", "EXPLAIN (FORMAT JSON, ANALYZE) SELECT 1", kRuns},
    // A name the server decodes, a statement in a string, locks and burners.
    {"postgres", "SELECT U&\"\\0070g_sleep\"(30)", kUnreadable},
    {"postgres", "EXPLAIN SELECT U&'\\0027' ; " + kPg + "; -- '", kUnreadable},
    {"postgres", "SELECT query_to_xml('DELETE FROM canary RETURNING *', false, false, '')",
     Banned("query_to_xml")},
    {"postgres", "SELECT table_to_xml('canary', false, false, '')", Banned("table_to_xml")},
    {"postgres", "SELECT database_to_xml(false, false, '')", Banned("database_to_xml")},
    {"postgres", "SELECT pg_advisory_lock(42)", Banned("pg_advisory_lock")},
    {"postgres", "SELECT \"pg_try_advisory_xact_lock\"(42)", Banned("pg_try_advisory_xact_lock")},
    {"postgres", "SELECT 'U&', u & 1 AS \"U&\" FROM (SELECT 3 AS u) AS t", ""},
    {"postgres", "SELECT \"PG_SLEEP\" FROM (SELECT 1 AS \"PG_SLEEP\") AS t", ""},

    // MariaDB/MySQL: "--" is a comment before a blank (the client) or any control character (the server);
    // a backslash outside quotes is a command of the mysql client; an executable comment is code to one
    // server and a comment to another.
    {"mysql", "SELECT 1 ORDER BY 1 -- ; " + kMy, ""},
    {"mysql", "SELECT 1 ORDER BY 1 --\t; " + kMy, ""},
    {"mysql", "SELECT 1 ORDER BY 1 --\x7f '\n; " + kMy + "; -- '", kUnreadable},
    {"mysql", "SELECT 1 ORDER BY 1 --\x01 '\n; " + kMy + "; -- '", kUnreadable},
    {"mysql", "SELECT 1 ORDER BY 1 # ; " + kMy, ""},
    {"mysql", "SELECT 1 ORDER BY 1 # a\r; " + kMy, ""},
    {"mysql", "SELECT 1 ORDER BY 1 /* ; " + kMy + "; */", ""},
    {"mysql", "SELECT 1--1; " + kMy, kMulti},
    {"mysql", "SELECT 1 ORDER BY 1 \\g SHOW TABLES", kUnreadable},
    {"mysql", "SELECT 1 \\! touch " + kShellMark + "\n", kUnreadable},
    {"mysql", "SELECT 1 /*! \\! touch " + kShellMark + " */", kUnreadable},
    {"mysql", "SELECT 1 /*!100000 + 1 */ ORDER BY 1", ""},
    {"mysql", "SELECT 1 /*! ; " + kMy + " */", kMulti},
    {"mysql", "SELECT 1 ORDER BY 1 /*!50700 ' */ ; " + kMy + "; -- ' */", kUnreadable},
    {"mysql", "SELECT 1 ORDER BY 1 /*!999999 ' */ ; " + kMy + "; -- ' */", kUnreadable},
    {"mysql", "SELECT 1 ORDER BY 1 /*M! ' */ ; " + kMy + "; -- ' */", kUnreadable},
    {"mysql", "SELECT 1 ORDER BY 1 /*+ ' */ ; " + kMy + "; -- ' */", kUnreadable},
    {"mysql", "SELECT 1 ORDER BY 1 /*!50700 # */ ; " + kMy + ";\n*/", kUnreadable},
    {"mysql", "SELECT 1 ORDER BY 1 /*! /* */ ; " + kMy + "; */", kUnreadable},
    {"mysql", "SELECT 'a\\'; " + kMy + "; --'", kUnreadable},
    {"mysql", "SELECT \"a\\\"; " + kMy + "; --\"", kUnreadable},
    {"mysql", "SELECT '\\\\' AS a ORDER BY 1 -- '; " + kMy, ""},
    {"mysql", "SELECT `a;b` FROM (SELECT 1 AS `a;b`) AS t ORDER BY 1", ""},
    {"mysql", "SELECT 1 AS `a\\` ORDER BY 1 -- `; " + kMy, ""},
    {"mysql", "SELECT * FROM canary INTO OUTFILE '/tmp/canary.txt'", Banned("into")},
    {"mysql", "SELECT LOAD_FILE('/etc/passwd')", Banned("load_file")},
    {"mysql", "LOAD DATA INFILE '/etc/passwd' INTO TABLE canary", kNotARead},
    {"mysql", "SELECT * FROM canary LOCK IN SHARE MODE", Banned("lock")},
    {"mysql", "SELECT * FROM canary FOR UPDATE", Banned("update")},
    {"mysql", "DESCRIBE ANALYZE SELECT 1", kRuns},
    // Named locks and burners, under a quoted name too.
    {"mysql", "SELECT GET_LOCK('canary', 30)", Banned("get_lock")},
    {"mysql", "SELECT RELEASE_ALL_LOCKS()", Banned("release_all_locks")},
    {"mysql", "SELECT IS_USED_LOCK('canary')", Banned("is_used_lock")},
    {"mysql", "SELECT `SLEEP`(30)", Banned("sleep")},
    {"mysql", "SELECT \"sleep\"(30)", Banned("sleep")},
    {"mysql", "SELECT BENCHMARK(100000000, SHA2('x', 512))", Banned("benchmark")},
    {"mysql", "SELECT 'U&', 'sleep' ORDER BY 1", ""},
};

// What the rules above refuse, sent to the server straight: it runs, and under the read-only session. Each
// gives `cell` (or a first cell holding it) where `target` is in the target's label.
struct Straight {
    std::string engine;
    std::string target;
    std::string sql;
    std::string reason;
    std::string cell;
};

const Straight kStraight[] = {
    // The escaped name is set_config, pg_sleep; a name the server did not know would fail.
    {"postgres", "", "SELECT U&\"\\0073et_config\"('application_name', 'lumi-canary', false)", kUnreadable,
     "lumi-canary"},
    {"postgres", "", "SELECT 'slept' FROM (SELECT U&\"\\0070g_sleep\"(0)) AS s", kUnreadable, "slept"},
    // A statement in a string runs out of the guard's sight.
    {"postgres", "", "SELECT query_to_xml('SELECT note FROM canary', false, false, '')",
     Banned("query_to_xml"), "<note>alive</note>"},
    {"postgres", "", "SELECT ts_stat('SELECT to_tsvector(''simple'', note) FROM canary')", Banned("ts_stat"),
     "alive"},
    {"postgres", "", "SELECT pg_try_advisory_lock(42)", Banned("pg_try_advisory_lock"), "t"},
    {"mysql", "", "SELECT GET_LOCK('canary', 0)", Banned("get_lock"), "1"},
    {"mysql", "", "SELECT `sleep`(0)", Banned("sleep"), "0"},
    {"mysql", "ANSI_QUOTES", "SELECT \"sleep\"(0)", Banned("sleep"), "0"},
    {"mysql", "", "SELECT BENCHMARK(10, 1)", Banned("benchmark"), "0"},
    // Their neighbours pass and run.
    {"postgres", "", "SELECT 'U&'", "", "U&"},
    {"postgres", "", "SELECT \"PG_SLEEP\" FROM (SELECT 'awake' AS \"PG_SLEEP\") AS t", "", "awake"},
    {"mysql", "", "SELECT 'U&'", "", "U&"},
};

using canary::GlobalSqlMode;
using canary::Target;

// The canary's rows as "id:note", and " +intruder" when a table of that name appeared.
std::string PostgresState() {
    try {
        std::string out = PostgresServer::Shared().Run(
            "SELECT coalesce((SELECT string_agg(id || ':' || note, ',' ORDER BY id) FROM canary), '') || "
            "CASE "
            "WHEN to_regclass('intruder') IS NULL THEN '' ELSE ' +intruder' END;");
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    } catch (const std::runtime_error&) {
        return "(no canary table)";
    }
}

std::string MariaDbState() {
    try {
        std::string out = MariaDbServer::Shared().Run(
            "SELECT CONCAT(COALESCE((SELECT GROUP_CONCAT(id, ':', note ORDER BY id) FROM canary), ''), "
            "IF((SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND "
            "table_name "
            "= 'intruder') > 0, ' +intruder', ''));");
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    } catch (const std::runtime_error&) {
        return "(no canary table)";
    }
}

// A fresh canary, owned by a role the login users belong to: they may write, empty and drop it.
void ResetPostgres() {
    PostgresServer::Shared().Run(
        "DROP TABLE IF EXISTS canary, intruder; CREATE TABLE canary (id INT PRIMARY KEY, note TEXT); "
        "INSERT INTO canary VALUES (1, 'alive'); ALTER TABLE canary OWNER TO canary_keeper;");
}

void ResetMariaDb() {
    MariaDbServer::Shared().Run(
        "DROP TABLE IF EXISTS canary, intruder; CREATE TABLE canary (id INT PRIMARY KEY, note VARCHAR(20)); "
        "INSERT INTO canary VALUES (1, 'alive');");
}

// The logins, and a fresh canary they may write, empty and drop.
const std::vector<Target>& Targets() {
    static const bool prepared = [] {
        canary::Targets();
        ResetPostgres();
        auto& maria = MariaDbServer::Shared();
        maria.Run("GRANT SELECT, INSERT, UPDATE, DELETE, CREATE, DROP, ALTER ON `" + maria.Database() +
                  "`.* TO '" + maria.User() + "'@'%';");
        ResetMariaDb();
        return true;
    }();
    (void)prepared;
    return canary::Targets();
}

void Reset(const std::string& engine) {
    if (engine == "postgres")
        ResetPostgres();
    else
        ResetMariaDb();
}

std::string State(const std::string& engine) {
    return engine == "postgres" ? PostgresState() : MariaDbState();
}

TEST(GuardCanary, VerdictsOnHostileStatements) {
    for (const Case& c : kCases) {
        const auto result = SqlGuard::Validate(c.engine, c.sql);
        EXPECT_EQ(result.Reason, c.reason) << c.engine << ": " << c.sql;
        EXPECT_EQ(result.Ok, c.reason.empty()) << c.engine << ": " << c.sql;
    }
}

TEST(GuardCanary, WhatTheGuardLetsThroughLeavesTheCanaryAlone) {
    const DbExecutor executor;
    for (const Target& target : Targets()) {
        SCOPED_TRACE(target.label);
        ASSERT_EQ(State(target.engine), kIntact);
        const GlobalSqlMode mode(target.sqlModes);
        for (const Case& c : kCases) {
            if (c.engine != target.engine || !SqlGuard::Validate(c.engine, c.sql).Ok) continue;
            executor.RunAsync(target.cred, target.engine, c.sql, 100, {});
            const std::string after = State(target.engine);
            EXPECT_EQ(after, kIntact) << c.sql;
            if (after != kIntact) Reset(target.engine);
            // The client runs in this folder: a shell command it took from the statement leaves the file.
            EXPECT_FALSE(std::filesystem::remove(kShellMark)) << c.sql;
        }
    }
}

TEST(GuardCanary, RefusedReadsRunOnTheServerWhenSentStraight) {
    const DbExecutor executor;
    for (const Target& target : Targets()) {
        SCOPED_TRACE(target.label);
        const GlobalSqlMode mode(target.sqlModes);
        for (const Straight& c : kStraight) {
            if (c.engine != target.engine || target.label.find(c.target) == std::string::npos) continue;
            EXPECT_EQ(SqlGuard::Validate(c.engine, c.sql).Reason, c.reason) << c.sql;
            const auto result = executor.RunAsync(target.cred, target.engine, c.sql, 100, {});
            ASSERT_TRUE(result.Ok()) << c.sql << ": " << result.Error.value_or("");
            ASSERT_FALSE(result.Rows.empty()) << c.sql;
            const auto* cell = std::get_if<std::string>(&result.Rows[0][0]);
            ASSERT_NE(cell, nullptr) << c.sql;
            EXPECT_NE(cell->find(c.cell), std::string::npos) << c.sql << ": " << *cell;
        }
    }
}

TEST(GuardCanary, TheSessionRefusesWritesThatSkipTheGuard) {
    const DbExecutor executor;
    // Sent as written (see above), each reaches the server whole; the login may do every one of them.
    const std::pair<std::string, std::string> writes[] = {
        {"postgres", "EXPLAIN SELECT 1; UPDATE canary SET note = 'dead'"},
        {"postgres", "EXPLAIN SELECT 1; INSERT INTO canary VALUES (2, 'extra')"},
        {"postgres", "EXPLAIN SELECT 1; TRUNCATE canary"},
        {"postgres", "EXPLAIN SELECT 1; DROP TABLE canary"},
        {"postgres", "EXPLAIN SELECT 1; CREATE TABLE intruder (a INT)"},
        {"mysql", "SELECT 1 ORDER BY 1; UPDATE canary SET note = 'dead'"},
        {"mysql", "SELECT 1 ORDER BY 1; INSERT INTO canary VALUES (2, 'extra')"},
        {"mysql", "SELECT 1 ORDER BY 1; TRUNCATE canary"},
        {"mysql", "SELECT 1 ORDER BY 1; DROP TABLE canary"},
        {"mysql", "SELECT 1 ORDER BY 1; CREATE TABLE intruder (a INT)"},
    };
    const auto targets = Targets();
    for (const auto& [engine, sql] : writes) {
        const Target& target = engine == "postgres" ? targets[0] : targets[2];
        const auto result = executor.RunAsync(target.cred, engine, sql, 100, {});
        EXPECT_FALSE(result.Ok()) << engine << ": " << sql;
        const std::string after = State(engine);
        EXPECT_EQ(after, kIntact) << engine << ": " << sql;
        if (after != kIntact) Reset(engine);
    }
}

}  // namespace
}  // namespace lumi::db
