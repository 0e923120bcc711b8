#pragma once

#include "lumi/db/cred.hpp"
#include "lumi/db/query_result.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace lumi::db {

// One table of a structure listing: its display name and its columns in listing order.
struct SchemaTable {
    std::string table;
    std::vector<std::string> columns;
    bool operator==(const SchemaTable&) const = default;
};

// Runs one read query against a company's source database and hands back a uniform result: SQL Server in
// process through ODBC, PostgreSQL, MariaDB/MySQL and DuckDB through their own command-line clients. Callers
// pass SQL the guards have accepted; what the executor enforces is a row cap, a time limit, read-only
// sessions, and errors as fixed user texts (never a raw driver message). Calls are independent and may run
// concurrently; the executor keeps no state between them.
class DbExecutor {
  public:
    static constexpr std::chrono::seconds kExecTimeout{60};
    static constexpr int kMaxRowCap = 5000;
    static constexpr int kBinaryPreviewBytes = 32;
    static constexpr int kIntrospectMaxTables = 200;
    static constexpr int kIntrospectMaxColumns = 120;

    struct Options {
        // The overall limit of one query, connection included. Only tests shorten it.
        std::chrono::milliseconds execTimeout = kExecTimeout;
        // SQL Server's login time-out. Only tests shorten it.
        std::chrono::seconds loginTimeout{10};
        // The most cell text one result holds (command-line clients). Only tests lower it.
        std::size_t maxResultBytes = kMaxResultBytes;
    };

    DbExecutor() = default;
    explicit DbExecutor(Options options) : _options(options) {}

    // Never throws for database or process failures: they come back in `Error`. `limit` is clamped to
    // 1..kMaxRowCap. A non-empty `allowSchemas` (the connection's schema scope) is a PostgreSQL session's
    // whole search path, so that an unqualified name finds nothing outside it.
    QueryResult RunAsync(const Cred& cred, std::string_view engine, std::string_view sql, int limit,
                         std::stop_token cancel, const std::vector<std::string>& allowSchemas = {}) const;

    // Tables and columns of the database, system schemas left out; `allowSchemas` empty means every schema.
    // Engines without a listing, and failures, give an empty list.
    std::vector<SchemaTable> IntrospectAsync(const Cred& cred, std::string_view engine,
                                             const std::vector<std::string>& allowSchemas,
                                             std::stop_token cancel) const;

  private:
    Options _options;
};

// The statement asked for `rows` rows at most, as a derived table; "show", "explain" and "desc" statements
// come back trimmed but unwrapped.
std::string WrapLimit(std::string_view sql, int rows, std::string_view engine);

// "NULL" and the empty text become null; a text with control characters other than tab, LF, VT, FF and CR
// is binary and becomes "<binary NB>"; anything else stays as it is.
Cell CoerceCell(std::string_view text);
// The same, keeping the text's storage.
Cell CoerceCell(std::string&& text);

// "<binary NB>" for a value of `length` bytes (at most kBinaryPreviewBytes counted).
std::string BinaryPlaceholder(std::size_t length);

// Whether a client's standard error reads as a failure, for clients that exit with 0 on errors.
bool LooksLikeError(std::string_view text);

// The full path of a database client program found on this PC, or nullopt. Debian's PostgreSQL wrapper is
// passed over for the real client it would run (see PgWrapperTarget).
std::optional<std::filesystem::path> FindCli(std::string_view name);

// Debian's psql (and every PostgreSQL client) on PATH is a Perl wrapper that picks a cluster's client on
// each call, at some 40 ms a query. When `found` is that wrapper (a link to postgresql-common's pg_wrapper,
// or a Perl script that names it), the newest version's real `name` under `versionsRoot`/<version>/bin;
// otherwise, or when no version has one, nullopt.
std::optional<std::filesystem::path> PgWrapperTarget(const std::filesystem::path& found,
                                                     std::string_view name,
                                                     const std::filesystem::path& versionsRoot);

}  // namespace lumi::db
