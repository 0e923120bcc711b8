// The executor against real PostgreSQL and MariaDB servers and the real DuckDB engine, through their own
// command-line clients, and against stand-in clients for the failures a real one rarely shows.
#include "lumi/db/db_executor.hpp"
#include "lumi/testing/db_login.hpp"
#include "lumi/testing/db_servers.hpp"
#include "lumi/testing/user_sandbox.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lumi::db {
namespace {

using lumi::testing::MariaDbServer;
using lumi::testing::PostgresServer;
using lumi::testing::ScopedEnv;
using lumi::testing::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kAwkward = "comma, tab\there, line\nbreak, crlf\r\nend, back\\slash, \"quote\", semi;";
const std::string kHangul = "한글 é 😀";

struct Source {
    std::string engine;
    Cred cred;
};

// A string literal of `engine`: MariaDB reads backslash escapes inside quotes, the others do not.
std::string SqlText(const std::string& text, const std::string& engine) {
    std::string quoted = "'";
    for (const char c : text) {
        if (engine == "mariadb" && (c == '\\' || c == '\r' || c == '\n' || c == '\t')) {
            quoted += c == '\\' ? "\\\\" : c == '\r' ? "\\r" : c == '\n' ? "\\n" : "\\t";
            continue;
        }
        quoted.push_back(c);
        if (c == '\'') quoted.push_back('\'');
    }
    return quoted + "'";
}

// The same rows in every engine: id 1 the awkward text, 2 NULL, 3 the empty text, 4 the text "NULL",
// 5 non-ASCII text; table numbers holds 1..10.
std::string SeedSql(const std::string& engine) {
    const std::string text = engine == "mariadb" ? "VARCHAR(200)" : "TEXT";
    std::string sql = "CREATE TABLE items (id INT PRIMARY KEY, note " + text + ");";
    sql += "INSERT INTO items VALUES (1, " + SqlText(kAwkward, engine) +
           "), (2, NULL), (3, ''), (4, 'NULL'), (5, " + SqlText(kHangul, engine) + ");";
    sql += "CREATE TABLE numbers (n INT);";
    sql += "INSERT INTO numbers VALUES (1),(2),(3),(4),(5),(6),(7),(8),(9),(10);";
    return sql;
}

fs::path DuckDbFile() {
    static const TempDir folder;
    return folder.path() / "sample.duckdb";
}

// Writes the sample DuckDB file with the stand-in itself (opened writable), once.
void SeedDuckDb() {
    static const bool seeded = [] {
        const fs::path script = DuckDbFile().string() + ".sql";
        std::ofstream(script)
            << SeedSql("duckdb")
            << "CREATE TABLE blobs (b BLOB); INSERT INTO blobs VALUES ('\\x01\\x02'::BLOB);\n";
        const std::string command = "\"" + (lumi::testing::DuckDbStandInDir() / "duckdb").string() + "\" \"" +
                                    DuckDbFile().string() + "\" < \"" + script.string() + "\"";
        return std::system(command.c_str()) == 0;
    }();
    ASSERT_TRUE(seeded);
}

Source Postgres() {
    auto& server = PostgresServer::Shared();
    static const bool seeded = [&] {
        server.Run(SeedSql("postgres") +
                   "CREATE TABLE blobs (b BYTEA); INSERT INTO blobs VALUES ('\\x0102'::bytea);"
                   "CREATE SEQUENCE counter;"
                   "CREATE SCHEMA dbo; CREATE TABLE dbo.customers (id INT, name TEXT);"
                   "CREATE SCHEMA sales; CREATE TABLE sales.orders (id INT, total NUMERIC);");
        return true;
    }();
    (void)seeded;
    return {"postgres", lumi::testing::LoginCred(server, "postgres")};
}

Source MariaDb() {
    auto& server = MariaDbServer::Shared();
    static const bool seeded = [&] {
        server.Run(SeedSql("mariadb") +
                   "CREATE TABLE blobs (b VARBINARY(10)); INSERT INTO blobs VALUES (0x0102);");
        return true;
    }();
    (void)seeded;
    return {"mariadb", lumi::testing::LoginCred(server, "mariadb")};
}

Source DuckDb() {
    SeedDuckDb();
    Cred cred;
    cred.Engine = "duckdb";
    cred.FilePath = DuckDbFile().string();
    return {"duckdb", cred};
}

class ExecutorDatabaseTest : public ::testing::Test {
  protected:
    ExecutorDatabaseTest()
        : _path("PATH", (lumi::testing::DuckDbStandInDir().string() + ":" + std::getenv("PATH"))) {}

    static std::vector<Source> Sources() { return {Postgres(), MariaDb(), DuckDb()}; }

    QueryResult Run(const Source& source, const std::string& sql, int limit = 100) const {
        return executor.RunAsync(source.cred, source.engine, sql, limit, {});
    }

    DbExecutor executor;

  private:
    ScopedEnv _path;
};

// The login may write, so only the read-only session stands in the way.
void GrantWrites() {
    static const bool granted = [] {
        Postgres();
        MariaDb();
        auto& postgres = PostgresServer::Shared();
        postgres.Run("GRANT DELETE ON numbers TO " + postgres.User() +
                     "; GRANT USAGE, UPDATE ON SEQUENCE counter TO " + postgres.User() + ";");
        auto& maria = MariaDbServer::Shared();
        maria.Run("GRANT DELETE ON " + maria.Database() + ".numbers TO '" + maria.User() + "'@'%';");
        return true;
    }();
    (void)granted;
}

Row Texts(std::initializer_list<std::optional<std::string>> cells) {
    Row row;
    for (const auto& cell : cells)
        row.push_back(cell ? Cell{*cell} : Cell{});
    return row;
}

TEST_F(ExecutorDatabaseTest, EveryValueComesBackIntactFromEveryEngine) {
    for (const auto& source : Sources()) {
        SCOPED_TRACE(source.engine);
        // Sorted (MariaDB's sorted statements go unwrapped) and one by one (wrapped).
        const auto all = Run(source, "SELECT id, note FROM items ORDER BY id");
        ASSERT_TRUE(all.Ok()) << *all.Error;
        EXPECT_EQ(all.Columns, (std::vector<std::string>{"id", "note"}));
        const std::vector<Row> expected{Texts({"1", kAwkward}), Texts({"2", std::nullopt}),
                                        Texts({"3", std::nullopt}), Texts({"4", std::nullopt}),
                                        Texts({"5", kHangul})};
        EXPECT_EQ(all.Rows, expected);
        EXPECT_EQ(all.RowCount, 5);
        EXPECT_FALSE(all.Truncated);
        for (int id = 1; id <= 5; ++id) {
            const auto one = Run(source, "SELECT note FROM items WHERE id = " + std::to_string(id) + ";");
            ASSERT_TRUE(one.Ok()) << *one.Error;
            ASSERT_EQ(one.Rows.size(), 1u);
            EXPECT_EQ(one.Rows[0][0], expected[static_cast<std::size_t>(id - 1)][1]) << id;
        }
    }
}

TEST_F(ExecutorDatabaseTest, BinaryValuesAsEachClientShowsThem) {
    const std::pair<Source, Cell> cases[] = {
        {Postgres(), std::string("\\x0102")},  // psql writes bytea as hex text
        {MariaDb(), std::string("<binary 2B>")},
        {DuckDb(), std::string("\\x01\\x02")},
    };
    for (const auto& [source, cell] : cases) {
        const auto result = Run(source, "SELECT b FROM blobs");
        ASSERT_TRUE(result.Ok()) << source.engine << ": " << *result.Error;
        ASSERT_EQ(result.Rows.size(), 1u) << source.engine;
        EXPECT_EQ(result.Rows[0][0], cell) << source.engine;
    }
}

TEST_F(ExecutorDatabaseTest, TheRowAfterTheCapMarksTheResultTruncated) {
    struct Case {
        std::string sql;
        int limit;
        std::size_t rows;
        bool truncated;
    };
    const Case cases[] = {
        {"SELECT n FROM numbers", 10, 10, false},
        {"SELECT n FROM numbers", 9, 9, true},
        {"SELECT n FROM numbers ORDER BY n DESC", 3, 3, true},
        {"SELECT n FROM numbers", 0, 1, true},
        {"SELECT n FROM numbers", 100000, 10, false},
    };
    for (const auto& source : Sources()) {
        for (const auto& c : cases) {
            const auto result = Run(source, c.sql, c.limit);
            ASSERT_TRUE(result.Ok()) << source.engine << " " << c.sql << ": " << *result.Error;
            EXPECT_EQ(result.Rows.size(), c.rows) << source.engine << " " << c.sql << " " << c.limit;
            EXPECT_EQ(result.Truncated, c.truncated) << source.engine << " " << c.sql << " " << c.limit;
        }
        // A sorted statement keeps its order.
        const auto sorted = Run(source, "SELECT n FROM numbers ORDER BY n DESC", 2);
        EXPECT_EQ(sorted.Rows, (std::vector<Row>{Texts({"10"}), Texts({"9"})})) << source.engine;
    }
}

TEST_F(ExecutorDatabaseTest, FailuresComeBackAsUserTexts) {
    for (const auto& source : Sources()) {
        SCOPED_TRACE(source.engine);
        // MariaDB words it "an error in your SQL syntax", which the normaliser does not know.
        EXPECT_EQ(Run(source, "SELEC 1").Error,
                  std::optional<std::string>(source.engine == "mariadb" ? "DB 조회 중 오류가 발생했습니다."
                                                                        : "SQL 구문 오류입니다."));
        const auto missing = Run(source, "SELECT * FROM no_such_table");
        ASSERT_FALSE(missing.Ok());
        EXPECT_TRUE(missing.Columns.empty());
        EXPECT_EQ(missing.RowCount, 0);
    }
    // MariaDB's "Access denied ... (using password: YES)" reads first as a missing permission.
    const std::pair<Source, std::string> wrongPasswords[] = {
        {Postgres(), "DB 인증에 실패했습니다(저장된 자격을 확인해 주세요)."},
        {MariaDb(), "이 계정에는 해당 데이터 조회 권한이 없습니다."},
    };
    for (auto [source, text] : wrongPasswords) {
        source.cred.Password = "wrong";
        EXPECT_EQ(Run(source, "SELECT 1").Error, std::optional<std::string>(text)) << source.engine;
    }
    EXPECT_EQ(executor.RunAsync(Cred{}, "oracle", "SELECT 1", 1, {}).Error,
              std::optional<std::string>("지원하지 않는 DB 엔진입니다: oracle"));
}

TEST_F(ExecutorDatabaseTest, SessionsAreReadOnlyAtTheDatabase) {
    GrantWrites();
    // Statements the executor sends as written reach the server whole; the session refuses the write.
    const std::pair<Source, std::string> writes[] = {
        {Postgres(), "EXPLAIN SELECT 1; DELETE FROM numbers"},
        {Postgres(), "SELECT nextval('counter')"},
        {MariaDb(), "DESC numbers; DELETE FROM numbers"},
        {MariaDb(), "SELECT n FROM numbers ORDER BY n; DELETE FROM numbers"},
    };
    for (const auto& [source, sql] : writes) {
        const auto result = Run(source, sql);
        EXPECT_FALSE(result.Ok()) << source.engine << ": " << sql;
    }
    for (const auto& source : Sources()) {
        const auto count = Run(source, "SELECT count(*) AS c FROM numbers");
        ASSERT_TRUE(count.Ok()) << *count.Error;
        EXPECT_EQ(count.Rows, std::vector<Row>{Texts({"10"})}) << source.engine;
    }
}

// A read the Engine gave up on must not go on at the server: the session's own limit ends it there first.
TEST_F(ExecutorDatabaseTest, ARunawayReadEndsAtTheServerToo) {
    struct Case {
        Source source;
        std::string sql;
        std::function<std::string()> activeQueries;
    };
    const Case cases[] = {
        {Postgres(), "SELECT count(*) FROM generate_series(1, 10000000000)",
         [] {
             auto& server = PostgresServer::Shared();
             return server.Run("SELECT count(*) FROM pg_stat_activity WHERE usename = '" + server.User() +
                               "' AND state <> 'idle'");
         }},
        {MariaDb(), "SELECT BENCHMARK(100000000000, md5('x')) AS b",
         [] {
             auto& server = MariaDbServer::Shared();
             return server.Run("SELECT count(*) FROM information_schema.PROCESSLIST WHERE USER = '" +
                               server.User() + "' AND COMMAND = 'Query'");
         }},
    };
    DbExecutor::Options options;
    options.execTimeout = 4s;
    const DbExecutor limited(options);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source.engine);
        const auto result = limited.RunAsync(c.source.cred, c.source.engine, c.sql, 10, {});
        EXPECT_EQ(result.Error, std::optional<std::string>("DB 응답이 시간 내에 오지 않았습니다."));
        std::string active;
        for (int i = 0; i < 30; ++i) {
            active = c.activeQueries();
            if (active.starts_with("0")) break;
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(active.starts_with("0")) << active;
    }
}

// psql reads a database name holding "=" (or a URI) as a whole connection string, options included.
TEST_F(ExecutorDatabaseTest, AConnectionFieldIsNeverReadAsAConnectionString) {
    GrantWrites();
    auto& server = PostgresServer::Shared();
    const std::string off = "-c default_transaction_read_only=off";
    const std::string databases[] = {
        "dbname=" + server.Database() + " options='" + off + "'",
        "postgresql://" + server.User() + "@127.0.0.1:" + std::to_string(server.Port()) + "/" +
            server.Database() + "?options=-c%20default_transaction_read_only%3Doff",
    };
    for (const auto& database : databases) {
        Source source = Postgres();
        source.cred.Database = database;
        const auto result = Run(source, "SELECT nextval('counter') AS n");
        EXPECT_FALSE(result.Ok()) << database;
    }
    const auto still = Run(Postgres(), "SELECT 1 AS one");
    EXPECT_TRUE(still.Ok()) << *still.Error;
}

TEST_F(ExecutorDatabaseTest, AnUnqualifiedNameFindsOnlyTheAllowedSchemas) {
    auto& server = PostgresServer::Shared();
    static const bool made = [&] {
        Postgres();
        server.Run(
            "CREATE SCHEMA \"we\"\"ird sch,ema\\ é\"; CREATE TABLE \"we\"\"ird sch,ema\\ é\".odd (v INT);"
            "INSERT INTO \"we\"\"ird sch,ema\\ é\".odd VALUES (7);");
        return true;
    }();
    (void)made;
    struct Case {
        std::vector<std::string> allowed;
        std::string sql;
        bool found;
    };
    const Case cases[] = {
        {{}, "SELECT count(*) AS c FROM items", true},
        {{"sales"}, "SELECT count(*) AS c FROM orders", true},
        {{"sales"}, "SELECT count(*) AS c FROM items", false},
        // As written, and folded as an unquoted name would be.
        {{"SALES"}, "SELECT count(*) AS c FROM orders", true},
        {{"SALES", "public"}, "SELECT count(*) AS c FROM items", true},
        {{"we\"ird sch,ema\\ é"}, "SELECT v FROM odd", true},
        {{"we\"ird sch,ema\\ é"}, "SELECT count(*) AS c FROM orders", false},
        // Blanks and quotes in a name add no option to the session.
        {{"public", "x -c default_transaction_read_only=off", "y' -c default_transaction_read_only=off"},
         "SELECT nextval('counter')",
         false},
    };
    GrantWrites();
    for (const auto& c : cases) {
        const auto result = executor.RunAsync(Postgres().cred, "postgres", c.sql, 10, {}, c.allowed);
        EXPECT_EQ(result.Ok(), c.found) << c.sql << " " << result.Error.value_or("");
    }
    const auto control = executor.RunAsync(Postgres().cred, "postgres", "SELECT 1", 10, {}, {"sales\n"});
    EXPECT_EQ(control.Error,
              std::optional<std::string>(
                  "이 커넥터의 허용 스키마 이름을 안전하게 전달할 수 없어 조회하지 않았습니다. "
                  "연결 설정의 스키마 이름을 확인해 주세요."));
}

TEST_F(ExecutorDatabaseTest, AResultStopsAtTheByteBudget) {
    DbExecutor::Options options;
    options.maxResultBytes = 1 << 20;
    const DbExecutor budgeted(options);
    const std::pair<Source, std::string> rows[] = {
        {Postgres(), "SELECT repeat('x', 400000) AS v FROM generate_series(1, 10)"},
        {MariaDb(), "SELECT REPEAT('x', 400000) AS v FROM numbers"},
        {DuckDb(), "SELECT repeat('x', 400000) AS v FROM range(10)"},
    };
    for (const auto& [source, sql] : rows) {
        SCOPED_TRACE(source.engine);
        const auto result = budgeted.RunAsync(source.cred, source.engine, sql, 100, {});
        ASSERT_TRUE(result.Ok()) << *result.Error;
        EXPECT_EQ(result.Rows.size(), 2u);
        EXPECT_TRUE(result.Truncated);
        EXPECT_EQ(result.Note, std::optional<std::string>(kByteBudgetNote));
        // One value past the budget alone: no row, still an answer.
        const auto one = budgeted.RunAsync(source.cred, source.engine,
                                           source.engine == "mariadb" ? "SELECT REPEAT('x', 3000000) AS v"
                                                                      : "SELECT repeat('x', 3000000) AS v",
                                           100, {});
        ASSERT_TRUE(one.Ok()) << *one.Error;
        EXPECT_EQ(one.Columns, std::vector<std::string>{"v"});
        EXPECT_TRUE(one.Rows.empty());
        EXPECT_EQ(one.Note, std::optional<std::string>(kByteBudgetNote));
        // Under the budget nothing changes.
        const auto small = Run(source, "SELECT count(*) AS c FROM numbers");
        EXPECT_FALSE(small.Note.has_value());
    }
}

// Through DuckDB the statement reads its own database and nothing else on the PC or the network.
TEST_F(ExecutorDatabaseTest, DuckDbReadsOnlyItsDatabase) {
    const TempDir keyring;
    std::ofstream(keyring.path() / "user-master.key") << "secret-key-bytes";
    const std::string key = (keyring.path() / "user-master.key").string();
    const std::string refused[] = {
        "SELECT * FROM read_blob('" + key + "')",
        "SELECT * FROM read_text('" + key + "')",
        "SELECT * FROM read_csv('" + key + "')",
        "SELECT getenv('HOME') AS h",
        "SELECT * FROM read_csv('https://example.com/data.csv')",
        "SELECT * FROM glob('" + keyring.path().string() + "/*')",
    };
    for (const auto& sql : refused) {
        const auto result = Run(DuckDb(), sql);
        EXPECT_FALSE(result.Ok()) << sql;
        EXPECT_TRUE(result.Rows.empty()) << sql;
    }
    const auto own = Run(DuckDb(), "SELECT count(*) AS c FROM db.numbers");
    ASSERT_TRUE(own.Ok()) << *own.Error;
    EXPECT_EQ(own.Rows, std::vector<Row>{Texts({"10"})});
}

// The mysql client reads a backslash outside quotes as one of its own commands ("\\!" runs a shell command):
// the statement is data for the server, never a command for the client.
TEST_F(ExecutorDatabaseTest, TheMysqlClientRunsNoCommandOfItsOwn) {
    const TempDir folder;
    const auto marker = folder.path() / "ran";
    for (const std::string& sql : {"SELECT n FROM numbers ORDER BY n \\! touch " + marker.string(),
                                   "SELECT 1 \\! touch " + marker.string()}) {
        Run(MariaDb(), sql);
        EXPECT_FALSE(std::filesystem::exists(marker)) << sql;
    }
}

TEST_F(ExecutorDatabaseTest, StartUpFilesDoNotChangeTheOutput) {
    const TempDir home;
    std::ofstream(home.path() / ".psqlrc") << "\\pset format aligned\n\\pset tuples_only on\n";
    std::ofstream(home.path() / ".my.cnf") << "[client]\nraw\nskip-column-names\nhtml\n";
    std::ofstream(home.path() / ".duckdbrc") << ".mode box\n.nullvalue NULL\n.headers off\n";
    const ScopedEnv homeEnv("HOME", home.path().string());
    for (const auto& source : Sources()) {
        const auto result = Run(source, "SELECT id, note FROM items WHERE id < 3 ORDER BY id");
        ASSERT_TRUE(result.Ok()) << source.engine << ": " << *result.Error;
        EXPECT_EQ(result.Rows, (std::vector<Row>{Texts({"1", kAwkward}), Texts({"2", std::nullopt})}))
            << source.engine;
    }
}

TEST_F(ExecutorDatabaseTest, TheStructureListingShowsUserTablesByDisplayName) {
    auto& server = PostgresServer::Shared();
    const Source source = Postgres();
    static const bool wide = [&] {
        std::string sql = "CREATE SCHEMA wide;";
        for (int i = 0; i < 201; ++i)
            sql += "CREATE TABLE wide.t" + std::to_string(1000 + i) + " (c INT);";
        sql += "CREATE TABLE wide.broad (";
        for (int i = 0; i < 121; ++i)
            sql += (i ? ", c" : "c") + std::to_string(i) + " INT";
        sql += ");";
        server.Run(sql);
        return true;
    }();
    (void)wide;
    const auto all = executor.IntrospectAsync(source.cred, "postgres", {}, {});
    ASSERT_EQ(all.size(), 200u);
    auto find = [&](const std::string& name) {
        return std::find_if(all.begin(), all.end(), [&](const SchemaTable& t) { return t.table == name; });
    };
    ASSERT_NE(find("items"), all.end());
    EXPECT_EQ(find("items")->columns, (std::vector<std::string>{"id", "note"}));
    EXPECT_NE(find("customers"), all.end());
    EXPECT_NE(find("sales.orders"), all.end());
    for (const auto& table : all) {
        EXPECT_FALSE(table.table.starts_with("pg_catalog.")) << table.table;
        EXPECT_FALSE(table.table.starts_with("information_schema.")) << table.table;
    }

    const auto narrowed = executor.IntrospectAsync(source.cred, "postgres", {"SALES", "wide"}, {});
    ASSERT_EQ(narrowed.size(), 200u);
    EXPECT_EQ(narrowed.front().table.substr(0, 5),
              narrowed.front().table.starts_with("sales") ? "sales" : "wide.");
    const auto broad = std::find_if(narrowed.begin(), narrowed.end(),
                                    [](const SchemaTable& t) { return t.table == "wide.broad"; });
    if (broad != narrowed.end()) {
        EXPECT_EQ(broad->columns.size(), 120u);
    }
    const auto sales = executor.IntrospectAsync(source.cred, "postgres", {"sales"}, {});
    EXPECT_EQ(sales, (std::vector<SchemaTable>{{"sales.orders", {"id", "total"}}}));

    const auto maria = executor.IntrospectAsync(MariaDb().cred, "mariadb", {}, {});
    const std::string db = MariaDbServer::Shared().Database();
    EXPECT_NE(std::find_if(maria.begin(), maria.end(),
                           [&](const SchemaTable& t) { return t.table == db + ".items"; }),
              maria.end());
    EXPECT_TRUE(executor.IntrospectAsync(DuckDb().cred, "duckdb", {}, {}).empty());
}

// Stand-in clients in a folder of their own, first on PATH.
class StandInClientTest : public ::testing::Test {
  protected:
    StandInClientTest() : _path("PATH", _bin.path().string() + ":" + std::getenv("PATH")) {}

    void Client(const std::string& name, const std::string& script) {
        const fs::path file = _bin.path() / name;
        std::ofstream(file) << "#!/bin/sh\n" << script << "\n";
        fs::permissions(file, fs::perms::owner_all);
    }

    fs::path Folder() const { return _bin.path(); }

    static bool Alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

  private:
    TempDir _bin;
    ScopedEnv _path;
};

TEST_F(StandInClientTest, AnErrorOnStandardErrorWithExitCodeZeroIsAFailure) {
    Client("psql", "echo 'a,b'; echo '1,2'; echo 'ERROR:  permission denied for table x' >&2; exit 0");
    Client("mysql", "printf 'a\\tb\\n1\\t2\\n'; echo 'notice: fine' >&2; exit 0");
    const DbExecutor executor;
    EXPECT_EQ(executor.RunAsync(Cred{}, "postgres", "SELECT 1", 10, {}).Error,
              std::optional<std::string>("이 계정에는 해당 데이터 조회 권한이 없습니다."));
    const auto fine = executor.RunAsync(Cred{}, "mysql", "SELECT 1", 10, {});
    ASSERT_TRUE(fine.Ok()) << *fine.Error;
    EXPECT_EQ(fine.Rows, std::vector<Row>{Texts({"1", "2"})});
}

TEST_F(StandInClientTest, AClientKilledMidOutputIsAFailure) {
    Client("psql", "echo 'a'; echo '1'; kill -9 $$");
    const auto result = DbExecutor().RunAsync(Cred{}, "postgres", "SELECT 1", 10, {});
    EXPECT_FALSE(result.Ok());
    EXPECT_TRUE(result.Rows.empty());
}

TEST_F(StandInClientTest, AMissingClientStartsNothing) {
    const ScopedEnv path("PATH", Folder().string());
    const DbExecutor executor;
    // /usr/local/bin and /opt/homebrew/bin are searched too; this machine's clients live in /usr/bin.
    if (FindCli("psql") || FindCli("mysql") || FindCli("duckdb"))
        GTEST_SKIP() << "a client in /usr/local/bin";
    for (const char* client : {"psql", "mysql", "duckdb"}) {
        const std::string engine = client == std::string("psql") ? "postgres" : client;
        EXPECT_EQ(executor.RunAsync(Cred{}, engine, "SELECT 1", 1, {}).Error,
                  "이 PC에서 직접 조회할 수 있는 도구(" + std::string(client) + ")를 찾지 못했습니다.");
    }
}

TEST_F(StandInClientTest, CancellingEndsTheClientAndWhatItStarted) {
    const fs::path pids = Folder() / "pids";
    Client("psql", "sleep 300 & echo $! > '" + pids.string() + ".tmp'; echo $$ >> '" + pids.string() +
                       ".tmp'; mv '" + pids.string() + ".tmp' '" + pids.string() + "'; wait");
    std::stop_source stop;
    std::thread canceller([&] {
        while (!fs::exists(pids))
            std::this_thread::sleep_for(20ms);
        stop.request_stop();
    });
    const auto result = DbExecutor().RunAsync(Cred{}, "postgres", "SELECT 1", 1, stop.get_token());
    canceller.join();
    EXPECT_EQ(result.Error, std::optional<std::string>("DB 응답이 시간 내에 오지 않았습니다."));
    std::ifstream in(pids);
    pid_t child = 0, client = 0;
    in >> child >> client;
    for (const pid_t pid : {child, client}) {
        for (int i = 0; i < 100 && Alive(pid); ++i)
            std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(Alive(pid)) << pid;
    }
}

TEST(ExecutorTimeLimit, AServerThatNeverAnswersEndsAtTheLimit) {
    // A listening socket nobody accepts on: the connection opens, and no answer ever comes.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    Cred cred;
    cred.Host = "127.0.0.1";
    cred.Port = ntohs(address.sin_port);
    cred.User = "nobody";
    const DbExecutor executor({std::chrono::milliseconds(1500), std::chrono::seconds(10)});
    for (const char* engine : {"postgres", "mariadb"}) {
        EXPECT_EQ(executor.RunAsync(cred, engine, "SELECT 1", 1, {}).Error,
                  std::optional<std::string>("DB 응답이 시간 내에 오지 않았습니다."))
            << engine;
    }
    ::close(listener);
    // Nothing listens there now.
    const auto refused = DbExecutor().RunAsync(cred, "postgres", "SELECT 1", 1, {});
    EXPECT_EQ(refused.Error, std::optional<std::string>("DB 서버에 연결하지 못했습니다.")) << *refused.Error;
}

}  // namespace
}  // namespace lumi::db
