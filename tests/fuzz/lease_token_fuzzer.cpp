// Lease tokens and worker keys arrive in worker messages. Each input is tried as a whole token, as a
// header and payload that we sign ourselves (so the readers behind the signature check are reached too),
// and as a key to pin. Nothing may crash or throw, and no token of the wrong shape or with a changed
// signature may pass.
#include "lumi/cloud/lease_manager.hpp"
#include "lumi/crypto/bytes.hpp"
#include "lumi/crypto/ec_p256.hpp"
#include "lumi/json/json.hpp"
#include "lumi/text/base64.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using lumi::cloud::LeaseManager;
using lumi::crypto::EcP256PrivateKey;
using Time = std::chrono::system_clock::time_point;

// A fixed key, so that the seed tokens signed with it stay valid from run to run.
constexpr std::uint8_t kKeyDer[] = {
    0x30, 0x77, 0x02, 0x01, 0x01, 0x04, 0x20, 0xf9, 0xc2, 0xbc, 0xec, 0x89, 0x60, 0xdc, 0xfd, 0xf3,
    0xc7, 0xf5, 0xa2, 0x57, 0xc0, 0x7b, 0x12, 0xb8, 0x27, 0xe2, 0x05, 0xd3, 0x8b, 0xb7, 0x2f, 0xf3,
    0xbf, 0xa8, 0x64, 0x73, 0x90, 0xfe, 0x28, 0xa0, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d,
    0x03, 0x01, 0x07, 0xa1, 0x44, 0x03, 0x42, 0x00, 0x04, 0x13, 0x3e, 0xd9, 0x1d, 0x1a, 0x89, 0xf6,
    0xa7, 0x90, 0x58, 0xcf, 0xa1, 0x46, 0x6b, 0x2b, 0x6a, 0xc9, 0x94, 0x5c, 0xc0, 0x87, 0x06, 0x79,
    0xaf, 0x7a, 0x24, 0xc2, 0x7b, 0x97, 0x51, 0x97, 0xb8, 0x1f, 0x89, 0x8c, 0xf3, 0x9a, 0x06, 0x46,
    0x15, 0x8d, 0xf4, 0x31, 0xd8, 0x02, 0xbf, 0x1c, 0x80, 0x3a, 0x13, 0x54, 0x81, 0x80, 0x32, 0x89,
    0xcb, 0xe7, 0x24, 0x95, 0x4c, 0x26, 0xdb, 0x9f, 0x9b};

const Time kNow{std::chrono::seconds(1'700'000'000)};

const EcP256PrivateKey& Key() {
    static const EcP256PrivateKey key = *EcP256PrivateKey::FromSec1Der(kKeyDer);
    return key;
}

LeaseManager& Manager() {
    // A tick of an hour: the watchdog never fires while fuzzing, and stops at once at exit.
    static LeaseManager manager([] { return kNow; }, std::chrono::hours(1));
    static const bool pinned = [] {
        manager.PinWorkerKey({{"kty", "EC"},
                              {"crv", "P-256"},
                              {"x", lumi::text::Base64UrlEncode(Key().PublicX())},
                              {"y", lumi::text::Base64UrlEncode(Key().PublicY())}});
        return true;
    }();
    (void)pinned;
    return manager;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto& key = Key();
    const auto publicKey = key.PublicKey();
    const auto dots = std::count(input.begin(), input.end(), '.');

    const auto claims = LeaseManager::VerifyLease(publicKey, input, kNow);
    if (claims && dots != 2) std::abort();

    if (dots == 1) {
        const auto signature = key.Sign(lumi::crypto::AsBytes(input));
        std::string token = std::string(input) + "." + lumi::text::Base64UrlEncode(signature);
        if (LeaseManager::VerifyLease(publicKey, token, kNow)) {
            auto forged = signature;
            forged[forged.size() - 1] ^= 0x01;
            token = std::string(input) + "." + lumi::text::Base64UrlEncode(forged);
            if (LeaseManager::VerifyLease(publicKey, token, kNow)) std::abort();
        }
    }

    auto& manager = Manager();
    if (auto jwk = lumi::json::TryParse(input)) manager.PinWorkerKey(*jwk);
    (void)manager.ApplyLease(input);
    (void)manager.IsValid();
    (void)manager.CurrentClaims();
    return 0;
}
