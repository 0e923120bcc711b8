#include "lumi/db/mssql_long_reader.hpp"

#include "executor_common.hpp"
#include "mssql_odbc.hpp"

#include <utility>

namespace lumi::db {

MssqlLongReader::MssqlLongReader(const Cred& cred) : MssqlLongReader(BuildMssqlCsb(cred)) {}

MssqlLongReader::MssqlLongReader(MssqlSettings settings)
    : _settings(std::move(settings)), _statementTimeout(_settings.commandTimeout) {}

MssqlLongReader& MssqlLongReader::StatementTimeout(std::chrono::seconds timeout) {
    _statementTimeout = timeout;
    return *this;
}

LongReadResult MssqlLongReader::Read(const std::string& sql, const ColumnsHandler& onColumns,
                                     const RowHandler& onRow, std::stop_token cancel) const {
    LongReadResult result;
    detail::MssqlStream stream;
    // No whole-read limit: a long read lasts as long as its rows keep coming; the caller's stop bounds it.
    stream.statementTimeout = _statementTimeout;
    stream.cells = detail::CellStyle::Exact;
    stream.onColumns = [&](std::vector<std::string> names) {
        result.Columns = std::move(names);
        if (onColumns) onColumns(result.Columns);
    };
    stream.nextRow = [&cancel]() -> std::optional<std::size_t> {
        if (cancel.stop_requested()) return std::nullopt;
        return kMaxRowBytes;
    };
    stream.onRow = [&](Row&& row, std::size_t) {
        ++result.RowCount;
        return onRow(std::move(row)) && !cancel.stop_requested();
    };
    std::string error;
    switch (detail::StreamMssqlQuery(_settings, sql, cancel, stream, error)) {
        case detail::StreamEnd::Done:
            break;
        case detail::StreamEnd::Stopped:
            result.Stopped = true;
            if (cancel.stop_requested()) result.Error = std::string(detail::kTimedOutText);
            break;
        case detail::StreamEnd::OverBudget:
            result.Error = std::string(kByteBudgetNote);
            break;
        case detail::StreamEnd::Failed:
            result.Stopped = cancel.stop_requested();
            result.Error = std::move(error);
            break;
    }
    return result;
}

}  // namespace lumi::db
