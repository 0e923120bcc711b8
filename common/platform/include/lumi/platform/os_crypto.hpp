#pragma once

#include "lumi/crypto/bytes.hpp"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace lumi::platform {

class OsCryptoError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Protection of secrets at rest, bound to the current user (DPAPI on Windows). Here: the envelope
// "LVKC1" LF, 12-byte nonce, 16-byte tag, ciphertext; AES-256-GCM under a 32-byte per-user master key
// kept in an owner-only file, with the purpose label as associated data.
class OsCrypto {
  public:
    // Throws OsCryptoError when no master key can be created or read; nothing is then ever written
    // unprotected by callers, since they write only what this returns.
    static crypto::Bytes Protect(crypto::ByteView data, std::string_view label);

    // Opens an envelope made by Protect with the same label and master key. Throws OsCryptoError for data
    // that is not an envelope (plain data anyone could have written is never taken for a secret) and for
    // an envelope that does not open.
    static crypto::SecretBytes Unprotect(crypto::ByteView data, std::string_view label);

    static void RestrictToOwner(const std::filesystem::path& path);

    // Owner-only atomic replacement of `path` (see platform::WriteFileAtomic).
    static void WriteAllBytesRestricted(const std::filesystem::path& path, crypto::ByteView data);

    // Where the master key lives; nullopt when the user's data folder cannot be found.
    static std::optional<std::filesystem::path> MasterKeyPath();

    // Whether what Protect seals is protected at rest on this PC: false when the setting kProtectionSetting
    // is "off", or when nothing can be sealed (no place for the key, a damaged key). Stores that keep
    // company values (catalog samples, mirrors) keep them only where this holds.
    static bool ProtectsAtRest();
    static constexpr std::string_view kProtectionSetting = "LUMIVERN_OS_PROTECTION";
};

}  // namespace lumi::platform
