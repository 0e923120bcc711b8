#pragma once

#include <string_view>
#include <vector>

namespace lumi::sql {

// The text of the schema script engine/sql/<name>.sql as it was at build time. Throws std::invalid_argument
// for a name that has no script (a fault of the caller, not of input).
std::string_view EmbeddedSql(std::string_view name);

// The names of every embedded script, in name order.
std::vector<std::string_view> EmbeddedSqlNames();

}  // namespace lumi::sql
