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

// The random 32-byte SQLCipher keys of one organisation's local stores, one protected file per store in
// the "keys" folder of the organisation's "db" folder (OrgDbDir). Callers zero the key (SecretBytes does)
// once their store is open.
class LocalDbKeyStore {
  public:
    static constexpr std::size_t kKeySize = 32;

    // Throws OrgDataError for an empty organisation id.
    explicit LocalDbKeyStore(std::string_view orgId);

    std::filesystem::path Dir() const;
    std::filesystem::path PathFor(std::string_view ref) const;

    // The store's key, created on first use. A key file that exists but cannot be read or unprotected is
    // never replaced (the store it opens would be lost for good): StoreKeyError instead.
    crypto::SecretBytes GetOrCreateCipherKey(std::string_view ref) const;
    // nullopt when missing or unreadable; never creates.
    std::optional<crypto::SecretBytes> ResolveCipherKey(std::string_view ref) const;
    bool HasCipherKey(std::string_view ref) const;
    // Deletes the store's key files; returns how many were deleted.
    int PurgeKeys(std::string_view ref) const;

  private:
    std::string _orgId;
    std::filesystem::path _subdir;  // below the data folder
};

}  // namespace lumi::db
