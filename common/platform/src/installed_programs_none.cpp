#include "lumi/platform/installed_programs.hpp"

namespace lumi::platform {

// Installed programs are known through the Windows registry only; other systems report none.
std::vector<std::string> InstalledProgramNames() {
    return {};
}

}  // namespace lumi::platform
