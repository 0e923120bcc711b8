// The throwaway database servers and the duckdb stand-in, reached the way the Engine reaches them: the
// stock command-line clients with the login user's password in their environment.
#include "lumi/testing/db_servers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "lumi/process/child.hpp"
#include "lumi/testing/loopback.hpp"
#include "lumi/testing/user_sandbox.hpp"

namespace lumi::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kUnit = '\x1f';
constexpr auto kClientTimeout = 60s;
// Hangul, a Latin-1 letter and kanji: three byte lengths in UTF-8.
const std::string kText = "한글 ü 日本";

struct ClientRun {
    process::ExitCode exit = 0;
    std::string output;
    std::string error;
};

ClientRun RunClient(process::Command command, const std::string& input = "") {
    command.input = process::Stdio::Pipe;
    process::Child child(command);
    child.Write(input);
    child.CloseInput();
    ClientRun run;
    const auto drain = [&](process::Channel channel, std::string& into) {
        for (;;) {
            const process::ReadResult read = child.Read(channel, kClientTimeout);
            if (read.status != process::ReadResult::Status::Data) return read.status;
            into += read.bytes;
        }
    };
    if (drain(process::Channel::Output, run.output) != process::ReadResult::Status::End ||
        drain(process::Channel::Error, run.error) != process::ReadResult::Status::End)
        throw std::runtime_error(command.program.string() + " did not finish");
    const auto exit = child.WaitFor(kClientTimeout);
    if (!exit) throw std::runtime_error(command.program.string() + " did not end");
    run.exit = *exit;
    return run;
}

// One server as the tests see it.
struct ServerCase {
    std::string name;
    std::function<std::string(const std::string& sql)> run;
    std::function<std::string()> password;
    // The login user's query, with the arguments and password variable the Engine uses.
    std::function<ClientRun(const std::string& password, const std::string& sql)> query;
    std::string fieldSeparator;
    std::function<std::string()> schema;  // where the tables of a test go
    std::string refusedLogin;
    std::string refusedWithoutPassword;
    std::string refusedWrite;
    std::string syntaxError;
    // Starts a server of its own, and answers its port once the server is gone.
    std::function<int()> startAndStop;
};

ServerCase Postgres() {
    ServerCase server;
    server.name = "PostgreSQL";
    server.run = [](const std::string& sql) { return PostgresServer::Shared().Run(sql); };
    server.password = [] { return PostgresServer::Shared().Password(); };
    server.query = [](const std::string& password, const std::string& sql) {
        const PostgresServer& pg = PostgresServer::Shared();
        process::Command command;
        command.program = pg.ClientPath();
        command.args = {"-h",
                        pg.Host(),
                        "-p",
                        std::to_string(pg.Port()),
                        "-d",
                        pg.Database(),
                        "-U",
                        pg.User(),
                        "-A",
                        "-F",
                        std::string(1, kUnit),
                        "-P",
                        "footer=off",
                        "-v",
                        "ON_ERROR_STOP=1",
                        "-c",
                        sql};
        command.environment["PGPASSWORD"] = password;
        command.environment["PGOPTIONS"] = std::nullopt;
        return RunClient(command);
    };
    server.fieldSeparator = std::string(1, kUnit);
    // A schema of its own: the login user reads those too.
    server.schema = [] { return std::string("sales"); };
    server.refusedLogin = "password authentication failed for user \"lumi_reader\"";
    server.refusedWithoutPassword = "no password supplied";
    server.refusedWrite = "permission denied";
    server.syntaxError = "syntax error at or near \"SELEC\"";
    server.startAndStop = [] { return PostgresServer().Port(); };
    return server;
}

ServerCase MariaDb() {
    ServerCase server;
    server.name = "MariaDB";
    server.run = [](const std::string& sql) { return MariaDbServer::Shared().Run(sql); };
    server.password = [] { return MariaDbServer::Shared().Password(); };
    server.query = [](const std::string& password, const std::string& sql) {
        const MariaDbServer& maria = MariaDbServer::Shared();
        process::Command command;
        command.program = maria.ClientPath();
        command.args = {"-h",      maria.Host(), "-P", std::to_string(maria.Port()),
                        "-u",      maria.User(), "-D", maria.Database(),
                        "--batch", "--raw",      "-e", sql};
        command.environment["MYSQL_PWD"] = password;
        // The client takes its character set from the locale: UTF-8 text needs a UTF-8 one.
        command.environment["LC_ALL"] = "C.UTF-8";
        return RunClient(command);
    };
    server.fieldSeparator = "\t";
    server.schema = [] { return MariaDbServer::Shared().Database(); };
    server.refusedLogin = "Access denied for user 'lumi_reader'@'127.0.0.1' (using password: YES)";
    server.refusedWithoutPassword = "Access denied for user 'lumi_reader'@'127.0.0.1' (using password: NO)";
    server.refusedWrite = "command denied to user 'lumi_reader'";
    server.syntaxError = "You have an error in your SQL syntax";
    server.startAndStop = [] { return MariaDbServer().Port(); };
    return server;
}

class DbServerTest : public ::testing::TestWithParam<std::string> {
  protected:
    DbServerTest() : server(GetParam() == "Postgres" ? Postgres() : MariaDb()) {}

    // A table of the superuser's with a row of non-ASCII text, named for the test.
    std::string MakeItems() {
        const std::string schema = server.schema();
        const std::string table =
            schema + "." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::string qualified;
        for (const char c : table)
            qualified += (c == '/') ? '_' : c;
        if (schema == "sales") server.run("CREATE SCHEMA IF NOT EXISTS sales;");
        server.run("CREATE TABLE " + qualified + " (id INTEGER, label VARCHAR(40));\nINSERT INTO " +
                   qualified + " VALUES (1, '" + kText + "');");
        return qualified;
    }

    ServerCase server;
};

TEST_P(DbServerTest, LoginUserReadsWhatTheSuperuserMade) {
    const std::string table = MakeItems();
    const ClientRun run = server.query(server.password(), "SELECT id, label FROM " + table);
    EXPECT_EQ(run.exit, 0) << run.error;
    EXPECT_EQ(run.output, "id" + server.fieldSeparator + "label\n1" + server.fieldSeparator + kText + "\n");
}

TEST_P(DbServerTest, WrongOrMissingPasswordIsRefused) {
    const std::string table = MakeItems();
    const std::pair<std::string, std::string> cases[] = {{"wrong", server.refusedLogin},
                                                         {"", server.refusedWithoutPassword}};
    for (const auto& [password, refusal] : cases) {
        const ClientRun run = server.query(password, "SELECT id FROM " + table);
        EXPECT_NE(run.exit, 0) << "password \"" << password << "\"";
        EXPECT_NE(run.error.find(refusal), std::string::npos) << run.error;
        EXPECT_EQ(run.output, "");
    }
}

TEST_P(DbServerTest, LoginUserCannotWrite) {
    const std::string table = MakeItems();
    const ClientRun run = server.query(server.password(), "INSERT INTO " + table + " VALUES (2, 'x')");
    EXPECT_NE(run.exit, 0);
    EXPECT_NE(run.error.find(server.refusedWrite), std::string::npos) << run.error;
    EXPECT_EQ(server.run("SELECT count(*) FROM " + table + ";"), "1\n");
}

TEST_P(DbServerTest, FailedAdminSqlThrowsWithTheServersMessage) {
    try {
        server.run("SELECT 1;\nSELEC 2;");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(server.syntaxError), std::string::npos) << e.what();
    }
}

TEST_P(DbServerTest, StopsWithItsOwner) {
    const int port = server.startAndStop();
    EXPECT_FALSE(Connect(port).valid()) << "something still listens on " << port;
}

INSTANTIATE_TEST_SUITE_P(Servers, DbServerTest, ::testing::Values("Postgres", "MariaDb"),
                         [](const ::testing::TestParamInfo<std::string>& param) { return param.param; });

// A server whose test program died without stopping it (killed at a time limit, say) is ended by the next
// server's start, and its folder removed; the servers of programs still running stay.
TEST(DbServerOrphans, TheNextStartEndsTheServersOfADeadProgram) {
    PostgresServer::Shared().Run("SELECT 1;");
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("lumi-test-orphan-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder / "data");
    std::ofstream(folder / "data" / "log") << "";
    // A stand-in for the server: a process whose command line names its folder.
    process::Command command;
    command.program = "/usr/bin/tail";
    command.args = {"-f", (folder / "data" / "log").string()};
    command.output = process::Stdio::Null;
    process::Child orphan(command);
    // Until it has started, its command line is still this program's, which names no folder.
    const std::string proc = "/proc/" + std::to_string(orphan.id()) + "/cmdline";
    const auto started = [&] {
        std::ifstream cmdline(proc);
        const std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        return text.find(folder.string()) != std::string::npos;
    };
    for (const auto limit = std::chrono::steady_clock::now() + 10s;
         !started() && std::chrono::steady_clock::now() < limit;)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(started());
    std::ofstream(folder / "data" / "postmaster.pid") << orphan.id() << "\n";
    // This program's pid, but a start time no process has: the owner is gone.
    std::ofstream(folder / "lumi-db-server-owner") << ::getpid() << " 0\n";

    { const PostgresServer next; }

    const auto status = orphan.WaitFor(10s);
    std::string said;
    for (process::ReadResult read;
         (read = orphan.Read(process::Channel::Error, 1s)).status == process::ReadResult::Status::Data;)
        said += read.bytes;
    EXPECT_EQ(status, process::kKilledStatus) << said;
    // Another test program starting a server at the same time may be the one removing it, and not done yet.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::filesystem::exists(folder) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_EQ(PostgresServer::Shared().Run("SELECT 1;"), "1\n");
}

// The stand-in as the Engine runs it: found in its folder, the script on standard input.
TEST(DuckDbStandIn, RunsTheEnginesScriptAgainstAFile) {
    TempDir dir;
    const std::string file = (dir.path() / "o'brien.duckdb").string();
    process::Command command;
    command.program = DuckDbStandInDir() / "duckdb";

    command.args = {file};
    const ClientRun made =
        RunClient(command, "CREATE TABLE items(id INTEGER, label VARCHAR);\nINSERT INTO items VALUES (1, '" +
                               kText + "');\n");
    ASSERT_EQ(made.exit, 0) << made.error;

    std::string quoted;
    for (const char c : file)
        quoted += (c == '\'') ? std::string("''") : std::string(1, c);
    command.args = {"-readonly", file};
    const ClientRun read =
        RunClient(command, "ATTACH '" + quoted + "' AS db (READ_ONLY);\n.mode list\n.separator \"" +
                               std::string(1, kUnit) +
                               "\"\n.headers on\nSELECT * FROM (SELECT id, label FROM db.items) "
                               "AS lv_sub LIMIT 2;\n");
    EXPECT_EQ(read.exit, 0) << read.error;
    EXPECT_EQ(read.output, std::string("id") + kUnit + "label\n1" + kUnit + kText + "\n");
}

}  // namespace
}  // namespace lumi::testing
