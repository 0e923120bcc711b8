#include "executor_common.hpp"
#include "lumi/db/db_executor.hpp"
#include "lumi/text/strings.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace lumi::db {

std::string detail::TrimmedStatement(std::string_view sql) {
    std::string_view body = text::Trim(sql);
    while (!body.empty() && body.back() == ';')
        body = text::Trim(body.substr(0, body.size() - 1));
    return std::string(body);
}

std::string WrapLimit(std::string_view sql, int rows, std::string_view engine) {
    std::string body = detail::TrimmedStatement(sql);
    const std::string lowered = text::ToLowerAscii(body);
    for (const std::string_view verb : {"show", "explain", "desc"})
        if (lowered.starts_with(verb)) return body;
    const std::string n = std::to_string(rows);
    // The closing goes on a line of its own: a statement that ends in a line comment must not swallow it.
    if (text::ToLowerAscii(engine) == "mssql")
        return "SELECT TOP " + n + " * FROM (" + body + "\n) AS lv_sub";
    return "SELECT * FROM (" + body + "\n) AS lv_sub LIMIT " + n;
}

std::string BinaryPlaceholder(std::size_t length) {
    return "<binary " + std::to_string(std::min<std::size_t>(length, DbExecutor::kBinaryPreviewBytes)) + "B>";
}

namespace {

// Null, a placeholder, or nullopt when the text stays as it is.
std::optional<Cell> Coerced(std::string_view text) {
    if (text.empty() || text == "NULL") return Cell{};
    const bool binary = std::any_of(text.begin(), text.end(), [](char c) {
        const auto code = static_cast<unsigned char>(c);
        return code < 9 || (code >= 14 && code <= 31);
    });
    if (binary) return Cell{BinaryPlaceholder(text.size())};
    return std::nullopt;
}

}  // namespace

Cell CoerceCell(std::string_view text) {
    return Coerced(text).value_or(Cell{std::string(text)});
}

Cell CoerceCell(std::string&& text) {
    if (auto coerced = Coerced(text)) return std::move(*coerced);
    return Cell{std::move(text)};
}

bool LooksLikeError(std::string_view text) {
    const std::string lowered = text::ToLowerAscii(text);
    static constexpr std::array<std::string_view, 6> kWords{"error",  "failed",    "denied",
                                                            "cannot", "exception", "fatal"};
    return std::any_of(kWords.begin(), kWords.end(),
                       [&](std::string_view word) { return lowered.find(word) != std::string::npos; });
}

}  // namespace lumi::db
