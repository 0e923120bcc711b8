#include "lumi/state/machine.hpp"

#include "lumi/crypto/hkdf.hpp"
#include "lumi/crypto/sha256.hpp"
#include "lumi/platform/machine_info.hpp"
#include "lumi/text/strings.hpp"

namespace lumi::state {

namespace {

// Fixed for the life of the product: the cloud knows each device by the identifier derived with it.
constexpr std::string_view kAppId = "LumiVern.Desktop.DeviceId.v1";

// The machine identifier must not leave the machine (systemd's rule for /etc/machine-id), and neither
// should the computer's and user's names: the cloud gets a keyed one-way derivation, the same on every run
// and different from what any other application derives from the same identifier.
std::string AppSpecific(std::string_view source) {
    const crypto::SecretBytes derived = crypto::HkdfSha256(crypto::AsBytes(source), crypto::AsBytes(kAppId),
                                                           crypto::AsBytes("device-id"), 32);
    return crypto::ToHex(derived);
}

}  // namespace

std::string Machine::DeviceIdFrom(const std::optional<std::string>& machineGuid, const std::string& computer,
                                  const std::string& user) {
    if (machineGuid && !text::IsBlank(*machineGuid)) return AppSpecific(text::Trim(*machineGuid));
    return AppSpecific(computer + "-" + user);
}

std::string Machine::DeviceId() {
    try {
        return DeviceIdFrom(platform::MachineGuid(), platform::ComputerName(), platform::UserName());
    } catch (...) {
        try {
            return DeviceIdFrom(std::nullopt, platform::ComputerName(), platform::UserName());
        } catch (...) {
            // Never fails: without any identity at all, every such device shares one identifier.
            return std::string(64, '0');
        }
    }
}

}  // namespace lumi::state
