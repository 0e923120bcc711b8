#pragma once

#include "lumi/db/cred.hpp"
#include "lumi/db/delimited_output.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lumi::db {

// How one query is put to a database's own command-line client: the program, its arguments as a list
// (never through a shell), the changes to its environment (the password travels only there), the script it
// reads on standard input, and the form of its output. Every session is read-only at the database, and the
// user's start-up files cannot change the output form.
struct ClientInvocation {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> environment;
    std::optional<std::string> input;
    OutputFormat format = OutputFormat::Csv;

    ClientInvocation() = default;
    ClientInvocation(const ClientInvocation&) = delete;
    ClientInvocation& operator=(const ClientInvocation&) = delete;
    ClientInvocation(ClientInvocation&&) = default;
    ClientInvocation& operator=(ClientInvocation&&) = default;
    // The environment holds the password.
    ~ClientInvocation();
};

// What a session is held to by the server itself: the Engine ending a client does not stop the server's
// work on its statement.
struct SessionLimits {
    // The server's own limit on one statement (PostgreSQL, MariaDB/MySQL).
    std::chrono::milliseconds statementTimeout{58000};
    // PostgreSQL: the only schemas an unqualified name is looked up in; empty keeps the login's own.
    std::vector<std::string> searchPath;
};

// The server's limit under an Engine limit: two seconds less, so that the server gives up first, never
// under one second.
std::chrono::milliseconds ServerStatementTimeout(std::chrono::milliseconds engineLimit);

// The PGOPTIONS word "-c search_path=..." naming `schemas` as quoted identifiers, every character that
// PGOPTIONS could split or unescape escaped; nullopt when a name cannot be passed whole (empty, or holding a
// control character).
std::optional<std::string> PgSearchPathOption(const std::vector<std::string>& schemas);

// Connection fields travel where the client takes them as plain values: psql's in PGHOST, PGPORT,
// PGDATABASE and PGUSER (never read as a connection string), mysql's as --name=value arguments, and the
// DuckDB file as an absolute path (never an option, a "md:" service or ":memory:").
// PsqlInvocation throws std::invalid_argument when the search path cannot be passed (see
// PgSearchPathOption).
ClientInvocation PsqlInvocation(const std::filesystem::path& psql, const Cred& cred, const std::string& sql,
                                const SessionLimits& limits = {});
ClientInvocation MysqlInvocation(const std::filesystem::path& mysql, const Cred& cred, const std::string& sql,
                                 const SessionLimits& limits = {});
// The shell reads nothing but its database: safe mode (no other file, no network, no shell command, no
// getenv), extensions neither installed nor loaded on their own, and the configuration locked before the
// statement.
ClientInvocation DuckdbInvocation(const std::filesystem::path& duckdb, const Cred& cred,
                                  const std::string& sql);

}  // namespace lumi::db
