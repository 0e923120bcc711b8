#include "lumi/db/query_result.hpp"

namespace lumi::db {

namespace {

std::string Hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const auto byte : bytes) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0f]);
    }
    return text;
}

}  // namespace

json::Json CellToJson(const Cell& cell) {
    struct Visitor {
        json::Json operator()(std::monostate) const { return nullptr; }
        json::Json operator()(const std::string& text) const { return text; }
        json::Json operator()(std::int64_t value) const { return value; }
        json::Json operator()(double value) const { return value; }
        json::Json operator()(const Blob& blob) const { return Hex(blob.bytes); }
    };
    return std::visit(Visitor{}, cell);
}

json::Json QueryResultToJson(const QueryResult& result) {
    json::Json rows = json::Json::array();
    for (const auto& row : result.Rows) {
        json::Json cells = json::Json::array();
        for (const auto& cell : row)
            cells.push_back(CellToJson(cell));
        rows.push_back(std::move(cells));
    }
    json::Json doc = json::Json::object();
    doc["columns"] = result.Columns;
    doc["rows"] = std::move(rows);
    doc["rowCount"] = result.RowCount;
    doc["truncated"] = result.Truncated;
    doc["elapsedMs"] = result.ElapsedMs;
    doc["error"] = result.Error ? json::Json(*result.Error) : json::Json(nullptr);
    if (result.Note) doc["note"] = *result.Note;
    return doc;
}

}  // namespace lumi::db
