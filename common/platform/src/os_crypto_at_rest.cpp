#include "lumi/platform/environment.hpp"
#include "lumi/platform/os_crypto.hpp"
#include "lumi/text/strings.hpp"

#include <cstdint>

namespace lumi::platform {

bool OsCrypto::ProtectsAtRest() {
    if (const auto setting = GetEnv(kProtectionSetting);
        setting && text::EqualsIgnoreCaseAscii(text::Trim(*setting), "off"))
        return false;
    // Sealing a few bytes is the one test that holds on every system: it fails exactly where nothing could be
    // protected (no place for the envelope's key, or a damaged one).
    try {
        static constexpr std::uint8_t kProbe[] = {0};
        (void)Protect(crypto::ByteView(kProbe, sizeof kProbe), "lumivern-at-rest-probe");
        return true;
    } catch (const OsCryptoError&) {
        return false;
    }
}

}  // namespace lumi::platform
