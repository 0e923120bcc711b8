#include "lumi/testing/db_servers.hpp"

#ifndef _WIN32

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

#include "lumi/process/child.hpp"
#include "lumi/testing/loopback.hpp"
#include "lumi/testing/user_sandbox.hpp"

namespace lumi::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kServerStartTimeout = std::chrono::seconds(60);
constexpr auto kStopTimeout = std::chrono::seconds(30);
// initdb and mariadb-install-db, and each Run: generous, for loaded machines and sanitizer builds.
constexpr auto kCommandTimeout = std::chrono::seconds(120);
constexpr auto kServerPollInterval = std::chrono::milliseconds(50);
constexpr auto kReadSlice = std::chrono::milliseconds(100);
constexpr std::size_t kTailBytes = 4000;
// A port found free can be taken before the server binds it; a fresh one is tried then.
constexpr int kStartAttempts = 3;
constexpr const char* kSuperuserPg = "postgres";

struct Outcome {
    process::ExitCode exit = 0;
    std::string output;
    std::string error;
};

// Runs a program to its end with `input` on its standard input; throws std::runtime_error when it cannot
// start or does not end within `limit`.
Outcome RunProgram(process::Command command, const std::string& input, std::chrono::milliseconds limit) {
    command.input = process::Stdio::Pipe;
    command.output = process::Stdio::Pipe;
    command.error = process::Stdio::Pipe;
    process::Child child(command);
    // False when it does not read its input, which it then did not need.
    child.Write(input);
    child.CloseInput();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto left = [&] {
        return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                 deadline - std::chrono::steady_clock::now()));
    };
    Outcome outcome;
    // Each channel has a reader thread of its own in Child, so reading one to its end and then the other
    // cannot block the program.
    const auto drain = [&](process::Channel channel, std::string& into) {
        for (;;) {
            const process::ReadResult read = child.Read(channel, left());
            if (read.status == process::ReadResult::Status::End) return true;
            if (read.status == process::ReadResult::Status::Timeout) return false;
            into += read.bytes;
        }
    };
    std::optional<process::ExitCode> exit;
    if (drain(process::Channel::Output, outcome.output) && drain(process::Channel::Error, outcome.error))
        exit = child.WaitFor(left());
    if (!exit) {
        child.KillTree();
        throw std::runtime_error(command.program.string() + " did not finish in time; its error output:\n" +
                                 outcome.error);
    }
    outcome.exit = *exit;
    return outcome;
}

// Makes a fresh data folder with `command`, once more on a failure: mariadb-install-db's bootstrap server
// has, rarely, crashed (signal 11) with other servers starting beside it.
void MakeDataFolder(const std::string& name, const process::Command& command, const fs::path& data) {
    std::string errors;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        std::error_code error;
        fs::remove_all(data, error);
        const Outcome made = RunProgram(command, "", kCommandTimeout);
        if (made.exit == 0) return;
        errors += name + " failed (exit code " + std::to_string(made.exit) + "): " + made.error +
                  made.output + "\n";
    }
    throw std::runtime_error(errors);
}

bool IsExecutable(const fs::path& file) {
    std::error_code error;
    return fs::is_regular_file(file, error) && ::access(file.c_str(), X_OK) == 0;
}

// `name` in PATH, then in `extra` (sbin folders are not on every user's PATH).
fs::path FindProgram(const std::string& name, const std::vector<fs::path>& extra) {
    std::vector<fs::path> folders;
    if (const char* path = std::getenv("PATH")) {
        std::stringstream entries(path);
        for (std::string entry; std::getline(entries, entry, ':');)
            if (!entry.empty()) folders.emplace_back(entry);
    }
    folders.insert(folders.end(), extra.begin(), extra.end());
    for (const fs::path& folder : folders)
        if (IsExecutable(folder / name)) return folder / name;
    throw std::runtime_error(name + " not found (scripts/install-deps.sh installs it)");
}

// The bin folder of the newest PostgreSQL server installed (Debian keeps them out of PATH).
fs::path PostgresBinDir() {
    fs::path best;
    int bestVersion = -1;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() ||
            !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const fs::path bin = entry.path() / "bin";
        const int version = std::stoi(name);
        if (version > bestVersion && IsExecutable(bin / "initdb") && IsExecutable(bin / "postgres")) {
            best = bin;
            bestVersion = version;
        }
    }
    if (best.empty())
        throw std::runtime_error(
            "PostgreSQL's server programs not found (scripts/install-deps.sh installs them)");
    return best;
}

std::string RandomHex(std::size_t bytes) {
    std::random_device random;
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < bytes; ++i) {
        const unsigned value = random() & 0xffU;
        text += kDigits[value >> 4];
        text += kDigits[value & 0xfU];
    }
    return text;
}

std::string SqlText(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') quoted += '\'';
        quoted += c;
    }
    return quoted + "'";
}

bool IsRoot() {
    return ::geteuid() == 0;
}

// Settings of the tests' own environment that would change how the superuser's client connects.
void ClearClientEnvironment(process::Command& command, std::initializer_list<const char*> names) {
    for (const char* name : names)
        command.environment[name] = std::nullopt;
}

// Each server's folder names the test program that owns it, so that a later one can end the servers of a
// program that died without stopping them (killed at a time limit, crashed): they would hold memory, ports
// and over 100 MB of /tmp each.
constexpr const char* kOwnerFile = "lumi-db-server-owner";
constexpr const char* kServerPidFiles[] = {"data/postmaster.pid", "mariadbd.pid"};
constexpr const char* kFolderPrefix = "lumi-test-";

// When the process started (clock ticks after boot), which tells it from a later one given the same pid.
std::optional<std::string> StartTime(long pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The fields after the program's name, which may hold blanks and parentheses; the start time is the 20th.
    const auto nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(nameEnd + 1));
    std::string field;
    for (int i = 0; i < 20; ++i)
        if (!(fields >> field)) return std::nullopt;
    return field;
}

void WriteOwner(const fs::path& folder) {
    const long self = static_cast<long>(::getpid());
    // Without a start time the folder names no owner, and no later program takes it for an orphan.
    if (const auto started = StartTime(self))
        std::ofstream(folder / kOwnerFile) << self << ' ' << *started << '\n';
}

bool OwnerAlive(const fs::path& folder) {
    std::ifstream file(folder / kOwnerFile);
    long pid = 0;
    std::string started;
    if (!(file >> pid >> started)) return true;  // not a server's folder, or one being made
    return StartTime(pid) == started;
}

// Ends the servers whose test program is gone and removes their folders. A server is only signalled while
// its command line names its folder, so a pid that was reused since is left alone.
void ReapOrphans() {
    std::error_code error;
    std::vector<fs::path> orphans;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), error)) {
        const fs::path& folder = entry.path();
        if (folder.filename().string().starts_with(kFolderPrefix) && fs::exists(folder / kOwnerFile, error) &&
            !OwnerAlive(folder))
            orphans.push_back(folder);
    }
    for (const fs::path& folder : orphans) {
        for (const char* pidFile : kServerPidFiles) {
            std::ifstream file(folder / pidFile);
            long pid = 0;
            if (!(file >> pid) || pid <= 0) continue;
            std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
            const std::string command((std::istreambuf_iterator<char>(cmdline)),
                                      std::istreambuf_iterator<char>());
            if (command.find(folder.string() + "/") != std::string::npos)
                ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
        // Another program may be removing it at the same time, which can fail a removal midway.
        for (int attempt = 0; attempt < 3 && fs::exists(folder, error); ++attempt)
            fs::remove_all(folder, error);
    }
}

}  // namespace

namespace detail {

// What both servers share: the folder, the server process with its log, the accounts.
struct DbServerInstance {
    TempDir dir;  // first, so that it goes last, after the server stopped
    fs::path sockets;
    fs::path client;
    int port = 0;
    std::string user = "lumi_reader";
    std::string password = RandomHex(12);
    std::string database = "lumi_test";
    // Asks the running server to shut down; without it the server is killed.
    std::function<void()> requestShutdown;
    // Runs SQL as the superuser; nullopt `database` for the server's default one.
    std::function<Outcome(const std::string& sql, const std::optional<std::string>& database)> runAsSuperuser;

    std::unique_ptr<process::Child> server;
    mutable std::mutex logLock;
    std::string log;         // the latest of the server's standard error; guarded by logLock
    std::jthread logReader;  // after server: it reads from it until joined

    DbServerInstance() : sockets(dir.path() / "run") {
        ReapOrphans();
        WriteOwner(dir.path());
        fs::create_directory(sockets);
    }
    ~DbServerInstance() { Stop(); }

    void Start(const process::Command& command) {
        {
            std::lock_guard guard(logLock);
            log.clear();
        }
        server = std::make_unique<process::Child>(command);
        logReader = std::jthread([this](std::stop_token stop) {
            for (;;) {
                const process::ReadResult read = server->Read(process::Channel::Error, kReadSlice);
                if (read.status == process::ReadResult::Status::End) return;
                if (read.status == process::ReadResult::Status::Timeout) {
                    if (stop.stop_requested()) return;
                    continue;
                }
                std::lock_guard guard(logLock);
                log += read.bytes;
                if (log.size() > 2 * kTailBytes) log.erase(0, log.size() - kTailBytes);
            }
        });
    }

    void Stop() {
        if (!server) return;
        if (requestShutdown && !server->WaitFor(0ms)) {
            requestShutdown();
            server->WaitFor(kStopTimeout);
        }
        // Whatever still runs goes now, so that the log ends and its reader finishes.
        server->KillTree();
        logReader.request_stop();
        if (logReader.joinable()) logReader.join();
        server.reset();
    }

    std::string LogTail() const {
        std::lock_guard guard(logLock);
        return log.size() > kTailBytes ? "…" + log.substr(log.size() - kTailBytes) : log;
    }

    // Waits until the superuser can run a statement. False when the server ended first; throws when
    // neither happens in time.
    bool WaitReady(const std::string& name) {
        const auto deadline = std::chrono::steady_clock::now() + kServerStartTimeout;
        std::string last;
        for (;;) {
            if (server->WaitFor(0ms)) return false;
            const Outcome probe = runAsSuperuser("SELECT 1", std::nullopt);
            if (probe.exit == 0) return true;
            last = probe.error;
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error(name + " did not accept connections within " +
                                         std::to_string(kServerStartTimeout.count()) + " s: " + last + "\n" +
                                         name + " log:\n" + LogTail());
            std::this_thread::sleep_for(kServerPollInterval);
        }
    }

    // Starts the server made by `command(port)` on a free port, trying another port when the server
    // ends at once (its port taken in the meantime).
    void StartOnFreePort(const std::string& name, const std::function<process::Command(int)>& command) {
        for (int attempt = 1;; ++attempt) {
            port = UnusedPort();
            Start(command(port));
            if (WaitReady(name)) return;
            Stop();
            if (attempt == kStartAttempts)
                throw std::runtime_error(name + " ended while starting; its log:\n" + LogTail());
        }
    }

    std::string Run(const std::string& sql, const std::string& in) const {
        const Outcome outcome = runAsSuperuser(sql, in.empty() ? database : in);
        if (outcome.exit != 0)
            throw std::runtime_error("SQL as the superuser failed (exit code " +
                                     std::to_string(outcome.exit) + "): " + outcome.error);
        return outcome.output;
    }

    void Setup(const std::string& sql, const std::optional<std::string>& in) const {
        const Outcome outcome = runAsSuperuser(sql, in);
        if (outcome.exit != 0)
            throw std::runtime_error("setting up the test accounts failed: " + outcome.error);
    }
};

}  // namespace detail

// --- PostgreSQL --------------------------------------------------------------------------------------

PostgresServer::PostgresServer() : _instance(std::make_unique<detail::DbServerInstance>()) {
    detail::DbServerInstance& instance = *_instance;
    const fs::path bin = PostgresBinDir();
    instance.client = bin / "psql";
    const fs::path data = instance.dir.path() / "data";

    // Root may not run the server: its programs run as `postgres`, who must own the folder.
    const bool root = IsRoot();
    const fs::path runuser = root ? FindProgram("runuser", {"/usr/sbin", "/sbin"}) : fs::path();
    if (root) {
        const passwd* account = ::getpwnam("postgres");
        if (account == nullptr)
            throw std::runtime_error("no postgres user (the postgresql package makes it)");
        for (const fs::path& folder : {instance.dir.path(), instance.sockets})
            if (::chown(folder.c_str(), account->pw_uid, account->pw_gid) != 0)
                throw std::runtime_error("cannot hand " + folder.string() + " to the postgres user");
    }
    const auto asPostgres = [&](const fs::path& program, std::vector<std::string> args) {
        process::Command command;
        if (root) {
            command.program = runuser;
            args.insert(args.begin(), {"-u", "postgres", "--", program.string()});
        } else {
            command.program = program;
        }
        command.args = std::move(args);
        return command;
    };

    // Trust on the socket (the superuser's way in), passwords over TCP (the login user's).
    MakeDataFolder(
        "initdb",
        asPostgres(bin / "initdb",
                   {"-D", data.string(), "-U", kSuperuserPg, "-E", "UTF8", "--locale=C", "--auth-local=trust",
                    "--auth-host=scram-sha-256", "--no-sync", "--no-instructions"}),
        data);

    instance.runAsSuperuser = [&instance](const std::string& sql, const std::optional<std::string>& in) {
        process::Command command;
        command.program = instance.client;
        command.args = {"-X", "-q",
                        "-A", "-t",
                        "-v", "ON_ERROR_STOP=1",
                        "-h", instance.sockets.string(),
                        "-p", std::to_string(instance.port),
                        "-U", kSuperuserPg,
                        "-d", in.value_or("postgres"),
                        "-f", "-"};
        ClearClientEnvironment(
            command, {"PGOPTIONS", "PGPASSWORD", "PGPASSFILE", "PGSERVICE", "PGSERVICEFILE", "PGSSLMODE",
                      "PGCLIENTENCODING", "PGCONNECT_TIMEOUT"});
        return RunProgram(command, sql, kCommandTimeout);
    };
    // A fast shutdown: sessions end, the server checkpoints (nothing to sync: fsync is off) and leaves.
    // The signal goes to the server itself, whose pid is on the first line of its pid file; under runuser
    // the started process is runuser.
    instance.requestShutdown = [data] {
        std::ifstream pidFile(data / "postmaster.pid");
        long pid = 0;
        if (pidFile >> pid && pid > 0) ::kill(static_cast<pid_t>(pid), SIGINT);
    };
    instance.StartOnFreePort("PostgreSQL", [&](int port) {
        // Durability is of no use to a throwaway server; its log goes to standard error, read all along.
        process::Command command =
            asPostgres(bin / "postgres",
                       {"-D", data.string(), "-p", std::to_string(port), "-k", instance.sockets.string(),
                        "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "synchronous_commit=off",
                        "-c", "full_page_writes=off", "-c", "lc_messages=C"});
        command.output = process::Stdio::Null;
        command.error = process::Stdio::Pipe;
        return command;
    });

    // Default privileges make every table, view and schema the superuser creates later readable.
    instance.Setup("CREATE ROLE " + instance.user + " LOGIN PASSWORD " + SqlText(instance.password) +
                       ";\nCREATE DATABASE " + instance.database + " TEMPLATE template0 ENCODING 'UTF8';\n",
                   std::nullopt);
    instance.Setup("ALTER DEFAULT PRIVILEGES FOR ROLE postgres GRANT USAGE ON SCHEMAS TO " + instance.user +
                       ";\nALTER DEFAULT PRIVILEGES FOR ROLE postgres GRANT SELECT ON TABLES TO " +
                       instance.user + ";\n",
                   instance.database);
}

PostgresServer::~PostgresServer() = default;

PostgresServer& PostgresServer::Shared() {
    static PostgresServer server;
    return server;
}

int PostgresServer::Port() const {
    return _instance->port;
}
const std::string& PostgresServer::User() const {
    return _instance->user;
}
const std::string& PostgresServer::Password() const {
    return _instance->password;
}
const std::string& PostgresServer::Database() const {
    return _instance->database;
}
const fs::path& PostgresServer::ClientPath() const {
    return _instance->client;
}
std::string PostgresServer::Run(const std::string& sql, const std::string& database) const {
    return _instance->Run(sql, database);
}

// --- MariaDB -----------------------------------------------------------------------------------------

MariaDbServer::MariaDbServer() : _instance(std::make_unique<detail::DbServerInstance>()) {
    detail::DbServerInstance& instance = *_instance;
    const std::vector<fs::path> sbin = {"/usr/sbin", "/usr/bin", "/sbin"};
    const fs::path installDb = FindProgram("mariadb-install-db", sbin);
    const fs::path mariadbd = FindProgram("mariadbd", sbin);
    instance.client = FindProgram("mysql", sbin);
    const fs::path data = instance.dir.path() / "data";
    const fs::path socket = instance.sockets / "mysqld.sock";
    // As root the server must be told to stay root; nobody else may switch users.
    const bool root = IsRoot();

    // Option files of this machine stay out (--no-defaults, always first); root signs in without a
    // password, over the socket.
    process::Command install;
    install.program = installDb;
    install.args = {"--no-defaults", "--datadir=" + data.string(), "--auth-root-authentication-method=normal",
                    "--skip-test-db", "--skip-name-resolve"};
    if (root) install.args.push_back("--user=root");
    MakeDataFolder("mariadb-install-db", install, data);

    instance.runAsSuperuser = [&instance, socket](const std::string& sql,
                                                  const std::optional<std::string>& in) {
        process::Command command;
        command.program = instance.client;
        command.args = {
            "--no-defaults", "--protocol=SOCKET",   "--socket=" + socket.string(),    "--user=root",
            "--batch",       "--skip-column-names", "--default-character-set=utf8mb4"};
        if (in) command.args.push_back("--database=" + *in);
        ClearClientEnvironment(command, {"MYSQL_PWD", "MYSQL_HOST", "MYSQL_TCP_PORT", "MYSQL_UNIX_PORT"});
        return RunProgram(command, sql, kCommandTimeout);
    };
    // No shutdown request: the data is thrown away, and a clean shutdown would take seconds. Stop() kills it.
    instance.StartOnFreePort("MariaDB", [&](int port) {
        process::Command command;
        command.program = mariadbd;
        command.args = {"--no-defaults",
                        "--datadir=" + data.string(),
                        "--socket=" + socket.string(),
                        "--pid-file=" + (instance.dir.path() / "mariadbd.pid").string(),
                        "--port=" + std::to_string(port),
                        "--bind-address=127.0.0.1",
                        "--skip-name-resolve",
                        "--character-set-server=utf8mb4",
                        "--collation-server=utf8mb4_unicode_ci",
                        "--innodb-buffer-pool-size=32M"};
        if (root) command.args.push_back("--user=root");
        command.output = process::Stdio::Null;
        command.error = process::Stdio::Pipe;
        return command;
    });

    const std::string account = SqlText(instance.user) + "@'%'";
    instance.Setup("CREATE DATABASE `" + instance.database +
                       "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;\nCREATE USER " + account +
                       " IDENTIFIED BY " + SqlText(instance.password) + ";\nGRANT SELECT, SHOW VIEW ON `" +
                       instance.database + "`.* TO " + account + ";\n",
                   std::nullopt);
}

MariaDbServer::~MariaDbServer() = default;

MariaDbServer& MariaDbServer::Shared() {
    static MariaDbServer server;
    return server;
}

int MariaDbServer::Port() const {
    return _instance->port;
}
const std::string& MariaDbServer::User() const {
    return _instance->user;
}
const std::string& MariaDbServer::Password() const {
    return _instance->password;
}
const std::string& MariaDbServer::Database() const {
    return _instance->database;
}
const fs::path& MariaDbServer::ClientPath() const {
    return _instance->client;
}
std::string MariaDbServer::Run(const std::string& sql, const std::string& database) const {
    return _instance->Run(sql, database);
}

// --- DuckDB ------------------------------------------------------------------------------------------

fs::path DuckDbStandInDir() {
    return LUMI_DUCKDB_STAND_IN_DIR;
}

}  // namespace lumi::testing

#endif
