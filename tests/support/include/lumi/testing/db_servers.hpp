#pragma once

// Linux only: the servers come from Debian's packages and the duckdb stand-in is a POSIX script.
#ifndef _WIN32

#include <filesystem>
#include <memory>
#include <string>

namespace lumi::testing {

namespace detail {
struct DbServerInstance;
}

// A throwaway PostgreSQL server for one test program: a fresh cluster (initdb) in a temporary folder, the
// server on a free port of 127.0.0.1 with its Unix socket in that folder too. Run as root, its programs
// run as the `postgres` user (the folder is handed to that user). Destruction shuts the server down and
// removes the folder; the servers of a test program that died without that are ended, and their folders
// removed, when the next server of either kind starts.
//
// The login user (User(), Password()) signs in over TCP with its password (a wrong one is refused) and
// reads every table and view that the superuser creates in Database(), in any schema, now or later;
// nothing more: a write is refused for lack of privilege. Run() REVOKE or GRANT to change that.
class PostgresServer {
  public:
    // Throws std::runtime_error, with the server's last words, when it does not start within 60 s.
    PostgresServer();
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // One server for the whole test program, started on first use and stopped at exit.
    static PostgresServer& Shared();

    std::string Host() const { return "127.0.0.1"; }
    int Port() const;
    const std::string& User() const;
    const std::string& Password() const;
    const std::string& Database() const;
    // The psql of the server's own version.
    const std::filesystem::path& ClientPath() const;

    // Runs `sql` (one or more statements, each run on its own, so CREATE DATABASE works too) as the
    // superuser through psql over the Unix socket, in `database` (Database() when empty). Returns what psql
    // printed: rows without headers, fields joined by "|". Throws std::runtime_error with psql's error
    // text when a statement fails; the statements after it do not run.
    std::string Run(const std::string& sql, const std::string& database = "") const;

  private:
    std::unique_ptr<detail::DbServerInstance> _instance;
};

// A throwaway MariaDB server for one test program: a fresh data folder (mariadb-install-db) in a temporary
// folder, the server on a free port of 127.0.0.1 with its socket in that folder too, utf8mb4 throughout.
// Destruction kills the server (its data is thrown away; a clean shutdown takes seconds) and removes the
// folder; an orphan is ended as PostgresServer's are.
//
// The login user (User(), Password(); account User()@'%') signs in over TCP with its password (a wrong
// one is refused) and may SELECT (and SHOW VIEW) in Database(); other databases need a GRANT through
// Run(). The superuser is root over the socket.
class MariaDbServer {
  public:
    // Throws std::runtime_error, with the server's last words, when it does not start within 60 s.
    MariaDbServer();
    ~MariaDbServer();
    MariaDbServer(const MariaDbServer&) = delete;
    MariaDbServer& operator=(const MariaDbServer&) = delete;

    // One server for the whole test program, started on first use and stopped at exit.
    static MariaDbServer& Shared();

    std::string Host() const { return "127.0.0.1"; }
    int Port() const;
    const std::string& User() const;
    const std::string& Password() const;
    const std::string& Database() const;
    // The mysql client (MariaDB's).
    const std::filesystem::path& ClientPath() const;

    // Runs `sql` as root through the mysql client over the socket, in `database` (Database() when empty).
    // Returns what it printed: rows without headers, fields joined by tabs. Throws std::runtime_error with
    // the client's error text when a statement fails; the statements after it do not run.
    std::string Run(const std::string& sql, const std::string& database = "") const;

  private:
    std::unique_ptr<detail::DbServerInstance> _instance;
};

// The folder holding the test stand-in for DuckDB's shell, `duckdb` (tests/doubles/duckdb/bin): the real
// DuckDB engine behind the shell's interface (list and csv modes; see duckdb.mjs there). Put it first on
// PATH to let the Engine find it; node must stay on PATH.
std::filesystem::path DuckDbStandInDir();

}  // namespace lumi::testing

#endif
