#include "lumi/sql/embedded_sql.hpp"

#include "embedded_sql_scripts.hpp"

#include <stdexcept>
#include <string>

namespace lumi::sql {

std::string_view EmbeddedSql(std::string_view name) {
    for (const detail::EmbeddedScript& script : detail::kEmbeddedScripts)
        if (script.name == name) return script.text;
    throw std::invalid_argument("no embedded schema script named " + std::string(name));
}

std::vector<std::string_view> EmbeddedSqlNames() {
    std::vector<std::string_view> names;
    for (const detail::EmbeddedScript& script : detail::kEmbeddedScripts)
        names.push_back(script.name);
    return names;
}

}  // namespace lumi::sql
