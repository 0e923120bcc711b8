#pragma once

#include <optional>
#include <string>

namespace lumi::state {

class Machine {
  public:
    // The installation's machine identifier when present and not blank, else computer name + "-" + user
    // name. Computed on every call; never fails.
    static std::string DeviceId();
    static std::string DeviceIdFrom(const std::optional<std::string>& machineGuid,
                                    const std::string& computer, const std::string& user);
};

}  // namespace lumi::state
