#pragma once

#include "lumi/db/lv_sqlite_driver.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumi::db {

// Column → value, in the caller's order.
using ColumnValues = std::vector<std::pair<std::string, Cell>>;

// What the agent may not do to the native store: change closed (posted) accounting rows, load a row with a
// blank source, or load the same source row twice. The table and column names are checked by the caller
// (IsErpTable, IsIdent) before these run.
class WriteGuards {
  public:
    static constexpr std::string_view kDefaultSourceRef = "__native";

    static bool IsSystemTable(std::string_view name);
    static bool HasPostedColumn(std::string_view name);

    // nullopt when allowed, else "posted_locked", "invalid_source_ref" or "duplicate_source". `conditionText`
    // is the caller's "col=@w_col AND …" over `conditions`. A database error while counting propagates.
    static std::optional<std::string> Check(LvSqliteConnection& conn, std::string_view operation,
                                            std::string_view table, const ColumnValues& values,
                                            const ColumnValues& conditions, std::string_view conditionText);
};

}  // namespace lumi::db
