#pragma once

#include <string>
#include <string_view>

namespace lumi::db {

// A connection reference made safe as a file name: dots and blanks trimmed from both ends, ASCII letters,
// digits, "_", "-" and "." kept, every other character replaced by "_"; "_" when nothing remains.
std::string SafeRef(std::string_view ref);

}  // namespace lumi::db
