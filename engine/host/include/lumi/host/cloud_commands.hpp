#pragma once

#include "lumi/json/json.hpp"

#include <string>

namespace lumi::host {

class HeadlessEngine;

// The host commands answered by asking the cloud: "listOrgs", "dbRole", "dbList", "dbCatalog", "dbSave"
// and "dbDisable". Each starts its work on the host's task pool and answers later with one event; false
// for any other command.
bool StartCloudCommand(const std::string& cmd, const json::Json& doc, HeadlessEngine& host);

}  // namespace lumi::host
