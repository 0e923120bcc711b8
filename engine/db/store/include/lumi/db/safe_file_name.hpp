#pragma once

#include <string>
#include <string_view>

namespace lumi::db {

// A connection reference as the name of its local files (native store, mirror, generation): ASCII letters,
// digits, "_" and "-" kept, every other character "_"; "_" when empty. No dot survives, so no name can climb
// out of its folder or pick another extension.
std::string SafeFileName(std::string_view ref);

}  // namespace lumi::db
