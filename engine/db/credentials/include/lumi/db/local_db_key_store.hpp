#pragma once

#include "lumi/crypto/bytes.hpp"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace lumi::db {

class StoreKeyError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The random 32-byte SQLCipher keys of the Engine's local stores, one protected file per store in the data
// folder's "db/keys" folder. Callers zero the key (SecretBytes does) once their store is open.
class LocalDbKeyStore {
  public:
    static constexpr std::size_t kKeySize = 32;

    static std::filesystem::path Dir();
    static std::filesystem::path PathFor(std::string_view ref);

    // The store's key, created on first use. A key file that exists but cannot be read or unprotected is
    // never replaced (the store it opens would be lost for good): StoreKeyError instead.
    static crypto::SecretBytes GetOrCreateCipherKey(std::string_view ref);
    // nullopt when missing or unreadable; never creates.
    static std::optional<crypto::SecretBytes> ResolveCipherKey(std::string_view ref);
    static bool HasCipherKey(std::string_view ref);
    // Deletes the store's key files; returns how many were deleted.
    static int PurgeKeys(std::string_view ref);
};

}  // namespace lumi::db
