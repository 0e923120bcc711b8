#pragma once

#include <string>
#include <vector>

namespace lumi::platform {

// The display names (UTF-8) of the programs installed on this PC: the "DisplayName" of every entry under the
// uninstall keys of the registry, for the machine (64- and 32-bit views) and for the current user, in that
// order. Blank names and unreadable keys are skipped. Empty where there is no registry.
std::vector<std::string> InstalledProgramNames();

}  // namespace lumi::platform
