/*
 * Holds one P-256 key for the device, sealed on disk, and signs with it. Key() is the single way
 * to the key: under a lock it returns the cached one, else loads the file, else generates and
 * stores a new one. The JWK, fingerprint and signing methods call it, so the first successful use
 * of a missing or unusable file also writes it. All signatures and encoded coordinates leave as
 * base64url text.
 */
#include "lumi/db/binding_store.hpp"

#include "lumi/db/jwk_thumbprint.hpp"
#include "lumi/log/log.hpp"
#include "lumi/platform/file_io.hpp"
#include "lumi/platform/os_crypto.hpp"
#include "lumi/state/app_config.hpp"
#include "lumi/text/base64.hpp"
#include "protection_labels.hpp"

namespace lumi::db {

namespace fs = std::filesystem;

namespace {

bool IsBase64UrlChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A key file that is not an envelope opening for this user (one planted in the clear included) is not the
// device's key: the caller makes a new one in its place.
std::optional<crypto::EcP256PrivateKey> LoadKey(const fs::path& file) {
    try {
        auto bytes = platform::ReadFileBytes(file, 4096);
        if (!bytes) return std::nullopt;
        // The label must be the one Key() seals with, since the envelope is bound to it.
        const crypto::SecretBytes der = platform::OsCrypto::Unprotect(*bytes, labels::kDeviceBinding);
        auto key = crypto::EcP256PrivateKey::FromSec1Der(der);
        if (!key) log::Debug("binding store: the binding key file holds no valid key");
        return key;
    } catch (const platform::OsCryptoError&) {
        log::Swallowed("binding store: the binding key file cannot be opened");
        return std::nullopt;
    }
}

}  // namespace

BindingStore& BindingStore::Instance() {
    static BindingStore store(state::AppConfig::DataDir() / "binding" / "device_ec_p256.bin");
    return store;
}

BindingStore::BindingStore(fs::path keyFile) : _keyFile(std::move(keyFile)) {}

const crypto::EcP256PrivateKey& BindingStore::Key() {
    // Held through load and generation, so two threads cannot each create a key and overwrite the
    // other's file.
    std::lock_guard guard(_lock);
    if (_key) return *_key;
    if (auto loaded = LoadKey(_keyFile)) {
        _key = std::move(*loaded);
        return *_key;
    }
    // A missing or unusable key file gives the device a new identity (and a new safety number).
    auto fresh = crypto::EcP256PrivateKey::Generate();
    const crypto::Bytes sealed = platform::OsCrypto::Protect(fresh.ToSec1Der(), labels::kDeviceBinding);
    platform::CreatePrivateDirectories(_keyFile.parent_path());
    platform::OsCrypto::WriteAllBytesRestricted(_keyFile, sealed);
    // Cached only after the write: if sealing or writing throws, _key stays empty and no identity
    // is handed out that the disk does not hold.
    _key = std::move(fresh);
    return *_key;
}

json::Json BindingStore::PublicKeyJwk() {
    const auto& key = Key();
    json::Json jwk = json::Json::object();
    jwk["kty"] = "EC";
    jwk["crv"] = "P-256";
    jwk["x"] = text::Base64UrlEncode(key.PublicX());
    jwk["y"] = text::Base64UrlEncode(key.PublicY());
    return jwk;
}

std::string BindingStore::SignNonceB64Url(std::string_view nonce) {
    // Accepts 1 to 512 characters; both checks run before Key(), so a refused nonce never creates
    // a key.
    if (nonce.empty() || nonce.size() > 512) throw BindingError("bind nonce invalid length");
    for (char c : nonce) {
        if (!IsBase64UrlChar(c))
            throw BindingError("bind nonce must be base64url (domain separation from transcript)");
    }
    // Signs the characters of the nonce as received, not the bytes they would decode to.
    return text::Base64UrlEncode(Key().Sign(crypto::AsBytes(nonce)));
}

std::string BindingStore::SignTranscriptB64Url(crypto::ByteView transcript) {
    return text::Base64UrlEncode(Key().Sign(transcript));
}

// Uses the same four members as PublicKeyJwk(), so anyone holding that JWK can recompute the
// value.
std::string BindingStore::Fingerprint() {
    const auto& key = Key();
    return JwkThumbprint({{"crv", "P-256"},
                          {"kty", "EC"},
                          {"x", text::Base64UrlEncode(key.PublicX())},
                          {"y", text::Base64UrlEncode(key.PublicY())}});
}

}  // namespace lumi::db
