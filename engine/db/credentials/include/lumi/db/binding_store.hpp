#pragma once

#include "lumi/crypto/ec_p256.hpp"
#include "lumi/json/json.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lumi::db {

class BindingError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The device's long-lived P-256 binding key: its identity towards the cloud worker and the key exchange.
class BindingStore {
  public:
    // The process's store over "binding/device_ec_p256.bin" in the data folder.
    static BindingStore& Instance();

    explicit BindingStore(std::filesystem::path keyFile);

    // {"kty":"EC","crv":"P-256","x":…,"y":…}
    json::Json PublicKeyJwk();
    // Signs a worker's bind nonce: 1-512 base64url characters, else BindingError.
    std::string SignNonceB64Url(std::string_view nonce);
    std::string SignTranscriptB64Url(crypto::ByteView transcript);
    // RFC 7638 thumbprint of the public key.
    std::string Fingerprint();

    const std::filesystem::path& KeyFile() const { return _keyFile; }

  private:
    const crypto::EcP256PrivateKey& Key();

    std::filesystem::path _keyFile;
    std::mutex _lock;
    std::optional<crypto::EcP256PrivateKey> _key;
};

}  // namespace lumi::db
