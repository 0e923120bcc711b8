// Statements written to slip a write or a second statement past the SQL guard with each engine's own syntax.
// Every verdict is checked; what the guard lets through then runs on real PostgreSQL and MariaDB servers
// through the executor, as a login that may write, drop and empty a canary table, so only the guard and the
// read-only session stand in the way. The hidden statements first turn the read-only session off (it is a
// session setting, and SET is no write), so a second statement that reaches a server changes the canary.
#include "lumi/db/db_executor.hpp"
#include "lumi/db/sql_guard.hpp"
#include "lumi/testing/db_servers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>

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
    {"postgres", "EXPLAIN SELECT 1 AS \"x\"\"; " + kPg + "; --\"", Banned("set")},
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
};

// One way into a server: a login, and for MariaDB the modes its sessions read strings and names with.
struct Target {
    std::string label;
    std::string engine;
    Cred cred;
    std::string sqlModes;  // added to the server's global sql_mode while the target is in use
};

// New sessions take the global mode, and the executor opens one for every statement.
class GlobalSqlMode {
  public:
    explicit GlobalSqlMode(const std::string& added) {
        if (added.empty()) return;
        _before = MariaDbServer::Shared().Run("SELECT @@GLOBAL.sql_mode;");
        while (!_before->empty() && _before->back() == '\n')
            _before->pop_back();
        MariaDbServer::Shared().Run("SET GLOBAL sql_mode = CONCAT(@@GLOBAL.sql_mode, '," + added + "');");
    }
    ~GlobalSqlMode() {
        if (_before) MariaDbServer::Shared().Run("SET GLOBAL sql_mode = '" + *_before + "';");
    }
    GlobalSqlMode(const GlobalSqlMode&) = delete;
    GlobalSqlMode& operator=(const GlobalSqlMode&) = delete;

  private:
    std::optional<std::string> _before;
};

Cred CredOf(const std::string& engine, const std::string& host, int port, const std::string& database,
            const std::string& user, const std::string& password) {
    Cred cred;
    cred.Engine = engine;
    cred.Host = host;
    cred.Port = port;
    cred.Database = database;
    cred.User = user;
    cred.Password = password;
    return cred;
}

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

std::vector<Target> Targets() {
    auto& postgres = PostgresServer::Shared();
    auto& maria = MariaDbServer::Shared();
    static const bool prepared = [&] {
        // A second login whose sessions read backslashes in every string, as older servers do.
        postgres.Run(
            "CREATE ROLE canary_keeper NOLOGIN; GRANT CREATE ON SCHEMA public TO canary_keeper; GRANT "
            "canary_keeper TO " +
            postgres.User() + "; CREATE ROLE legacy_reader LOGIN PASSWORD '" + postgres.Password() +
            "' IN ROLE canary_keeper; ALTER ROLE legacy_reader SET standard_conforming_strings = off;");
        ResetPostgres();
        maria.Run("GRANT SELECT, INSERT, UPDATE, DELETE, CREATE, DROP, ALTER ON `" + maria.Database() +
                  "`.* TO '" + maria.User() + "'@'%';");
        ResetMariaDb();
        return true;
    }();
    (void)prepared;
    const auto pg = [&](const std::string& user) {
        return CredOf("postgres", postgres.Host(), postgres.Port(), postgres.Database(), user,
                      postgres.Password());
    };
    const Cred my =
        CredOf("mysql", maria.Host(), maria.Port(), maria.Database(), maria.User(), maria.Password());
    return {
        {"postgres", "postgres", pg(postgres.User()), ""},
        {"postgres, standard_conforming_strings off", "postgres", pg("legacy_reader"), ""},
        {"mariadb", "mysql", my, ""},
        {"mariadb, NO_BACKSLASH_ESCAPES and ANSI_QUOTES", "mysql", my, "NO_BACKSLASH_ESCAPES,ANSI_QUOTES"},
    };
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
