#pragma once

#include "lumi/db/cred.hpp"
#include "lumi/db/delimited_output.hpp"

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

ClientInvocation PsqlInvocation(const std::filesystem::path& psql, const Cred& cred, const std::string& sql);
ClientInvocation MysqlInvocation(const std::filesystem::path& mysql, const Cred& cred,
                                 const std::string& sql);
ClientInvocation DuckdbInvocation(const std::filesystem::path& duckdb, const Cred& cred,
                                  const std::string& sql);

}  // namespace lumi::db
