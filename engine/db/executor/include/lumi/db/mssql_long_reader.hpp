#pragma once

#include "lumi/db/cred.hpp"
#include "lumi/db/mssql_settings.hpp"
#include "lumi/db/query_result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace lumi::db {

// How a long read ended. Rows handed over before a failure or a stop were real rows, but not all of them.
struct LongReadResult {
    std::vector<std::string> Columns;
    std::int64_t RowCount = 0;
    // The caller's stop, or a row handler that wanted no more, ended the read before its last row.
    bool Stopped = false;
    // The user's text: the executor's fixed texts ("DB 응답이 시간 내에 오지 않았습니다." for the caller's
    // stop and the time-out, the normaliser's for failures). Set for the caller's stop too, as what was read
    // is not the whole answer; a row handler that wanted no more leaves it unset.
    std::optional<std::string> Error;

    bool Ok() const { return !Error.has_value(); }
};

// The long reads of discovery and the mirror on SQL Server: one statement on its own connection opened with
// the long-read settings (BuildMssqlCsb), its rows streamed with no row cap, inside a transaction that is
// always rolled back. Cells: null, text (numbers and dates as the executor writes them, "" and "NULL" as they
// are), binary values as their bytes.
class MssqlLongReader {
  public:
    // Columns arrive once, before the first row; a row handler that returns false ends the read.
    using ColumnsHandler = std::function<void(const std::vector<std::string>&)>;
    using RowHandler = std::function<bool(Row&&)>;

    // A row whose cells hold more than this is never read whole: the read fails with kByteBudgetNote.
    static constexpr std::size_t kMaxRowBytes = kMaxResultBytes;

    explicit MssqlLongReader(const Cred& cred);
    explicit MssqlLongReader(MssqlSettings settings);

    // The statement's time-out: the settings' command time-out (120 s) unless a caller needs a shorter one.
    MssqlLongReader& StatementTimeout(std::chrono::seconds timeout);
    const MssqlSettings& Settings() const { return _settings; }

    // Ends at the caller's stop (the running statement is cancelled and the transaction rolled back), at
    // the statement time-out, or after the last row.
    LongReadResult Read(const std::string& sql, const ColumnsHandler& onColumns, const RowHandler& onRow,
                        std::stop_token cancel) const;

  private:
    MssqlSettings _settings;
    std::chrono::seconds _statementTimeout;
};

}  // namespace lumi::db
