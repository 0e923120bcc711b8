#pragma once

#include <string_view>

namespace lumi::db {

// Whether a MariaDB/MySQL statement sorts its own rows at its top level (an ORDER BY outside every
// parenthesis, string, quoted name and comment, as that engine reads them). Such a statement is not capped
// as a derived table: MariaDB drops the order of a derived table's rows.
bool OrdersRowsAtTopLevel(std::string_view sql);

}  // namespace lumi::db
