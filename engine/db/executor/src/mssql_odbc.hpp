#pragma once

#include "lumi/db/mssql_settings.hpp"
#include "lumi/db/query_result.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>

namespace lumi::db::detail {

// The installed ODBC driver for SQL Server this PC offers, best first: Microsoft's current drivers, then
// FreeTDS's, then Windows' built-in one. nullopt when there is none.
std::optional<std::string> FindSqlServerDriver();

// One query over ODBC, read until the cap: the statement goes to the server as it is (a derived table
// would refuse unnamed and repeated column names, ORDER BY and WITH), the driver is asked for cap + 1 rows
// at most, and reading stops once the row after the cap arrives, or before the row that would take the
// result's cell text past `byteBudget` bytes (then the result carries kByteBudgetNote). It runs inside a
// transaction that is always rolled back. The result has no time.
QueryResult RunMssqlQuery(const MssqlSettings& settings, const std::string& sql, int cap,
                          std::stop_token cancel, std::chrono::milliseconds limit,
                          std::size_t byteBudget = kMaxResultBytes);

}  // namespace lumi::db::detail
