#pragma once

#include "lumi/db/mssql_settings.hpp"
#include "lumi/db/query_result.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace lumi::db::detail {

// The installed ODBC driver for SQL Server this PC offers, best first: Microsoft's current drivers, then
// FreeTDS's, then Windows' built-in one. nullopt when there is none.
std::optional<std::string> FindSqlServerDriver();

// How a streamed read hands out its cells: as the executor shows them (CoerceCell, binary values as
// "<binary NB>"), or exactly as read (every text kept, "" and "NULL" too, binary values as their bytes).
enum class CellStyle { Shown, Exact };

enum class StreamEnd {
    Done,        // every row was read
    Stopped,     // the caller wanted no further row
    OverBudget,  // the next row did not fit in the room the caller gave; it was left out whole
    Failed,      // `error` holds the user's text
};

struct MssqlStream {
    // The whole read's limit; without one only the caller's stop and the statement time-out end it.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::chrono::seconds statementTimeout{30};
    // Asked of the driver, where it honours it.
    std::optional<std::size_t> maxRows;
    CellStyle cells = CellStyle::Shown;
    // The result's column names, once, before any row.
    std::function<void(std::vector<std::string>)> onColumns;
    // Before each row is read: the bytes its cells may take, or nullopt to read no further.
    std::function<std::optional<std::size_t>()> nextRow;
    // Each row and the bytes of its cells; false reads no further.
    std::function<bool(Row&&, std::size_t)> onRow;
};

// One statement over ODBC, its rows handed over one by one as they arrive, inside a transaction that is
// always rolled back. The caller's stop and the deadline cancel the running statement and end in
// kTimedOutText; failures end in the normaliser's text, never the driver's words.
StreamEnd StreamMssqlQuery(const MssqlSettings& settings, const std::string& sql, std::stop_token cancel,
                           const MssqlStream& stream, std::string& error);

// One query over ODBC, read until the cap: the statement goes to the server as it is (a derived table
// would refuse unnamed and repeated column names, ORDER BY and WITH), the driver is asked for cap + 1 rows
// at most, and reading stops once the row after the cap arrives, or before the row that would take the
// result's cell text past `byteBudget` bytes (then the result carries kByteBudgetNote). It runs inside a
// transaction that is always rolled back. The result has no time.
QueryResult RunMssqlQuery(const MssqlSettings& settings, const std::string& sql, int cap,
                          std::stop_token cancel, std::chrono::milliseconds limit,
                          std::size_t byteBudget = kMaxResultBytes);

}  // namespace lumi::db::detail
