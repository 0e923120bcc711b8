#pragma once

#include <optional>
#include <string>

namespace lumi::cloud {

// One organisation (workspace) the signed-in user belongs to.
struct WorkspaceInfo {
    std::string WorkspaceId;
    std::string Name;
    std::string Role;
    std::optional<std::string> Locale;
};

}  // namespace lumi::cloud
