#pragma once

#include "lumi/db/sql_guard.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumi::db {

// A document-database query ({"op", "coll", ...} as JSON text): find and aggregate only, no write stage, no
// operator that runs code at any depth, and no key given twice.
GuardResult ValidateMongo(std::string_view query);

// The first schema outside `allowSchemas` (compared without regard to case) of a table the statement reads or
// a function it calls, its name quoted, bracketed or not; nullopt when none. An unqualified name is not
// examined: the server finds it in the login's default schema.
std::optional<std::string> FindDisallowedSchema(std::string_view sql, SqlDialect dialect,
                                                const std::vector<std::string>& allowSchemas);

// A native-store table the agent may write: "erp_" and lower-case letters, digits and "_".
bool IsErpTable(std::string_view name);
// A column name the agent may write: a lower-case letter or "_", then lower-case letters, digits and "_".
bool IsIdent(std::string_view name);

struct CloudGuardResult {
    bool Ok = false;
    std::string Reason;
    std::string Resource;
    std::optional<std::string> Channel;
};

// Reads through API connectors (not SQL): which connector kinds, which resources, a channel id's form.
class CloudGuard {
  public:
    static bool IsApiEngine(std::string_view engine);
    static CloudGuardResult Validate(std::string_view engine, std::string_view resource,
                                     std::string_view channel);
};

}  // namespace lumi::db
