#pragma once

#include <string>

namespace lumi::http {

// The registered name of an HTTP status code as one word ("NotFound", "InternalServerError"); the
// decimal code for a status without one.
std::string StatusName(long status);

}  // namespace lumi::http
