#include "lumi/state/machine.hpp"

#include "lumi/text/strings.hpp"

#include "lumi/platform/machine_info.hpp"

namespace lumi::state {

std::string Machine::DeviceIdFrom(const std::optional<std::string>& machineGuid, const std::string& computer,
                                  const std::string& user) {
    if (machineGuid && !text::IsBlank(*machineGuid)) return *machineGuid;
    return computer + "-" + user;
}

std::string Machine::DeviceId() {
    try {
        return DeviceIdFrom(platform::MachineGuid(), platform::ComputerName(), platform::UserName());
    } catch (...) {
        return platform::ComputerName() + "-" + platform::UserName();
    }
}

}  // namespace lumi::state
