#include "lumi/db/write_guards.hpp"

#include "lumi/text/strings.hpp"

#include <algorithm>
#include <array>

namespace lumi::db {

namespace {

constexpr std::array<std::string_view, 3> kPostedTables{"erp_voucher", "erp_sales", "erp_purchase"};
constexpr std::array<std::string_view, 2> kSystemTables{"erp_write_audit", "sync_state"};

template <std::size_t N>
bool InSet(const std::array<std::string_view, N>& set, std::string_view name) {
    const std::string lowered = text::ToLowerAscii(name);
    return std::find(set.begin(), set.end(), lowered) != set.end();
}

const Cell* Find(const ColumnValues& values, std::string_view column) {
    for (const auto& [name, value] : values)
        if (name == column) return &value;
    return nullptr;
}

bool IsBlank(const Cell& cell) {
    if (IsNull(cell)) return true;
    if (const auto* text = std::get_if<std::string>(&cell)) return text::Trim(*text).empty();
    return false;
}

bool IsEmpty(const Cell& cell) {
    if (IsNull(cell)) return true;
    if (const auto* text = std::get_if<std::string>(&cell)) return text->empty();
    return false;
}

std::int64_t Count(const Cell& cell) {
    if (const auto* number = std::get_if<std::int64_t>(&cell)) return *number;
    return 0;
}

}  // namespace

bool WriteGuards::IsSystemTable(std::string_view name) {
    return InSet(kSystemTables, name);
}
bool WriteGuards::HasPostedColumn(std::string_view name) {
    return InSet(kPostedTables, name);
}

std::optional<std::string> WriteGuards::Check(LvSqliteConnection& conn, std::string_view operation,
                                              std::string_view table, const ColumnValues& values,
                                              const ColumnValues& conditions,
                                              std::string_view conditionText) {
    const std::string op = text::ToLowerAscii(operation);
    const std::string quoted = LvSqliteDriver::QuoteIdent(table);
    if ((op == "update" || op == "delete") && HasPostedColumn(table) && !text::Trim(conditionText).empty()) {
        Params params;
        for (const auto& [column, value] : conditions)
            params.emplace_back("@w_" + column, value);
        const Cell closed = LvSqliteDriver::Scalar(
            conn,
            "SELECT COUNT(*) FROM " + quoted + " WHERE (" + std::string(conditionText) + ") AND posted=1;",
            params);
        if (Count(closed) > 0) return "posted_locked";
    }
    if (op == "insert") {
        const Cell* sourceRef = Find(values, "source_ref");
        if (sourceRef && IsBlank(*sourceRef)) return "invalid_source_ref";
        const Cell* sourcePk = Find(values, "source_pk");
        if (sourcePk && !IsEmpty(*sourcePk)) {
            const Cell source =
                sourceRef && !IsEmpty(*sourceRef) ? *sourceRef : Cell{std::string(kDefaultSourceRef)};
            const Cell duplicates = LvSqliteDriver::Scalar(
                conn, "SELECT COUNT(*) FROM " + quoted + " WHERE source_ref=@dsref AND source_pk=@dspk;",
                {{"@dsref", source}, {"@dspk", *sourcePk}});
            if (Count(duplicates) > 0) return "duplicate_source";
        }
    }
    return std::nullopt;
}

}  // namespace lumi::db
