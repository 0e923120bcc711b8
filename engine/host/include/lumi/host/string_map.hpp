#pragma once

#include "lumi/db/cred.hpp"
#include "lumi/json/json.hpp"

#include <map>
#include <string>

namespace lumi::host {

using StringMap = std::map<std::string, std::string>;

// The members of a JSON object as texts: strings as they are, numbers as JSON text, booleans as
// "true"/"false", null, objects and arrays as empty text. Anything but an object gives an empty map.
StringMap ToStringMap(const json::Json& element);

// A direct database connection's credential from the connection fields the Launcher collects.
db::Cred BuildCredFromMap(const std::string& engine, const StringMap& fields);

}  // namespace lumi::host
