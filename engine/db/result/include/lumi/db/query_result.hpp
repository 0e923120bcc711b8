#pragma once

#include "lumi/json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace lumi::db {

// The bytes of a blob cell, as read from a local store.
struct Blob {
    std::vector<std::uint8_t> bytes;
    bool operator==(const Blob&) const = default;
};

// One cell: null, text, or (raw reads of a local store only) a native integer, real or blob.
using Cell = std::variant<std::monostate, std::string, std::int64_t, double, Blob>;
using Row = std::vector<Cell>;

// The result of every query in the Engine, local or remote. On error, `Columns` and `Rows` are empty,
// `RowCount` is 0 and `Error` holds a user-facing text (never a raw driver message).
struct QueryResult {
    std::vector<std::string> Columns;
    std::vector<Row> Rows;
    std::int32_t RowCount = 0;
    bool Truncated = false;
    std::int64_t ElapsedMs = 0;
    std::optional<std::string> Error;

    bool Ok() const { return !Error.has_value(); }
};

inline bool IsNull(const Cell& cell) {
    return std::holds_alternative<std::monostate>(cell);
}

// A blob becomes lower-case hexadecimal text; JSON has no bytes.
json::Json CellToJson(const Cell& cell);
// The members columns, rows, rowCount, truncated, elapsedMs, error, in that order.
json::Json QueryResultToJson(const QueryResult& result);

}  // namespace lumi::db
