#pragma once

#include "lumi/json/json.hpp"

#include <string>

namespace lumi::host {

// The host commands answered by asking the cloud: "listOrgs", "dbRole", "dbList", "dbCatalog", "dbSave"
// and "dbDisable". Each starts its work on the shared task pool and answers later with one event; false
// for any other command.
bool StartCloudCommand(const std::string& cmd, const json::Json& doc);

}  // namespace lumi::host
