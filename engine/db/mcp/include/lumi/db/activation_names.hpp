#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumi::db {

// The engine an activation assumes from the connector's key: "oracle", "mysql" (MySQL, MariaDB), "postgres",
// "slack", else "mssql".
std::string ActivationEngine(std::string_view connectorKey);
// The connection ref an activation registers: the key's letters, digits, "_" and "-", lower-cased; "conn"
// for no key, nothing left, or "native" (the Engine's own store).
std::string ActivationRef(const std::optional<std::string>& connectorKey);

}  // namespace lumi::db
