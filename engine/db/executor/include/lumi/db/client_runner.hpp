#pragma once

#include "lumi/db/client_invocations.hpp"
#include "lumi/db/query_result.hpp"

#include <chrono>
#include <cstddef>
#include <stop_token>

namespace lumi::db {

// Runs a database client and reads its rows: standard output and standard error are read as they arrive;
// the caller's stop or `limit` ends the client and everything it started ("DB 응답이 시간 내에 오지
// 않았습니다."); cap + 1 rows end the reading (and the client) with the result truncated; a failing exit, or
// an error text on standard error with exit code 0, gives the normalised error; the server's own statement
// limit gives the time-out text too. More than `maxBytes` of cell text ends the reading (and the client)
// with the rows read so far, truncated, with kByteBudgetNote. The result has no time.
QueryResult ReadDelimitedProcess(const ClientInvocation& invocation, bool hasHeader, int cap,
                                 std::stop_token cancel, std::chrono::milliseconds limit,
                                 std::size_t maxBytes = kMaxResultBytes);

}  // namespace lumi::db
