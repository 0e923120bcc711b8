#pragma once

#include <span>
#include <string_view>

namespace lumi::sql::detail {

struct EmbeddedScript {
    std::string_view name;
    std::string_view text;
};

// Written at build time from engine/sql/*.sql, in name order.
extern const std::span<const EmbeddedScript> kEmbeddedScripts;

}  // namespace lumi::sql::detail
