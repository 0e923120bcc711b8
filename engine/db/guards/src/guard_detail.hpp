#pragma once

#include "lumi/db/sql_guard.hpp"

#include <utility>

namespace lumi::db::detail {

// The text as a PostgreSQL server with standard_conforming_strings off reads it: a backslash escapes in every
// string, as in E'…'. Such servers still exist, and the guard cannot tell which one it faces.
std::optional<std::string> StripWithBackslashStrings(std::string_view sql);

inline GuardResult Refuse(std::string reason) {
    return {false, std::move(reason), {}};
}

// An audit shape of at most 124 bytes, cut before a UTF-8 character rather than inside one.
std::string BoundedShape(std::string shape);

}  // namespace lumi::db::detail
