#pragma once

#include <optional>
#include <string>

namespace lumi::platform {

// The installation's machine identifier (Windows MachineGuid, here /etc/machine-id); nullopt when absent,
// blank or unreadable.
std::optional<std::string> MachineGuid();

// The computer's network name and the current user's login name; never empty.
std::string ComputerName();
std::string UserName();

}  // namespace lumi::platform
