#pragma once

#include "lumi/json/json.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// The most cell text one result holds: the row cap alone does not bound memory (four rows of a 500 MB
// value). Reading stops there, the client is ended, and the result is truncated with kByteBudgetNote.
inline constexpr std::size_t kMaxResultBytes = std::size_t{32} << 20;
inline constexpr std::string_view kByteBudgetNote =
    "결과가 너무 커서 앞부분(32MB)까지만 읽었습니다. 필요한 열만 고르거나 조건을 좁혀 다시 조회하세요.";

// The result of every query in the Engine, local or remote. On error, `Columns` and `Rows` are empty,
// `RowCount` is 0 and `Error` holds a user-facing text (never a raw driver message).
struct QueryResult {
    std::vector<std::string> Columns;
    std::vector<Row> Rows;
    std::int32_t RowCount = 0;
    bool Truncated = false;
    std::int64_t ElapsedMs = 0;
    std::optional<std::string> Error;
    // Why a truncated result was cut short, when the reason is not the row cap; shown to the agent.
    std::optional<std::string> Note;

    bool Ok() const { return !Error.has_value(); }
};

inline bool IsNull(const Cell& cell) {
    return std::holds_alternative<std::monostate>(cell);
}

// A blob becomes lower-case hexadecimal text; JSON has no bytes.
json::Json CellToJson(const Cell& cell);
// The members columns, rows, rowCount, truncated, elapsedMs, error, in that order, and note when there is
// one.
json::Json QueryResultToJson(const QueryResult& result);

}  // namespace lumi::db
