#include "lumi/platform/os_crypto.hpp"

#include "lumi/crypto/aes_gcm.hpp"
#include "lumi/crypto/crypto_error.hpp"
#include "lumi/crypto/random.hpp"
#include "lumi/platform/file_io.hpp"
#include "lumi/platform/folders.hpp"
#include "lumi/platform/private_folder.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace lumi::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMagic = "LVKC1\n";
constexpr std::size_t kHeaderSize = kMagic.size() + crypto::kGcmNonceSize + crypto::kGcmTagSize;  // 34

// The master key is read once per process and path; the path follows the environment, so a test (or a
// changed profile) that points elsewhere gets that folder's key.
struct MasterKeyCache {
    std::mutex lock;
    fs::path path;
    crypto::SecretBytes key;
};

MasterKeyCache& Cache() {
    static MasterKeyCache cache;
    return cache;
}

// Whoever can replace the master key can forge every envelope, so its folder and file must be the user's
// own. A key others could read (an earlier version's) is narrowed rather than refused: refusing would lose
// every secret protected under it.
void CheckMasterKeyFile(const fs::path& path) {
    try {
        CheckPrivateFolder(path.parent_path());
    } catch (const PrivateFolderError& e) {
        throw OsCryptoError(std::string("the protection key's folder is not private: ") + e.what());
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;  // missing: reading it reports that
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw OsCryptoError("the protection key is not the user's own");
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) RestrictToOwner(path);
}

crypto::SecretBytes ReadMasterKey(const fs::path& path) {
    CheckMasterKeyFile(path);
    auto bytes = ReadFileBytes(path, 4096);
    if (!bytes) throw OsCryptoError("the protection key cannot be read");
    if (bytes->size() != crypto::kAesKeySize) throw OsCryptoError("the protection key is damaged");
    return std::move(*bytes);
}

// The user's master key; created on first use when `create` is set. Never replaces an existing key file,
// even an unreadable one: every secret protected under it would be lost for good.
crypto::SecretBytes MasterKey(bool create) {
    auto path = OsCrypto::MasterKeyPath();
    if (!path) throw OsCryptoError("no per-user data folder for the protection key");

    auto& cache = Cache();
    std::lock_guard guard(cache.lock);
    if (cache.path == *path && !cache.key.empty()) return cache.key;

    std::error_code ec;
    const bool exists = fs::exists(fs::symlink_status(*path, ec));
    if (!exists && !create) throw OsCryptoError("no protection key has been created for this user");
    crypto::SecretBytes key;
    if (exists) {
        key = ReadMasterKey(*path);
    } else {
        try {
            CreatePrivateDirectories(path->parent_path());
            crypto::SecretBytes fresh = crypto::RandomSecret(crypto::kAesKeySize);
            key = WriteFileIfAbsent(*path, fresh) ? std::move(fresh) : ReadMasterKey(*path);
        } catch (const std::system_error& e) {
            throw OsCryptoError(std::string("the protection key cannot be created: ") + e.what());
        } catch (const crypto::CryptoError& e) {
            throw OsCryptoError(std::string("the protection key cannot be created: ") + e.what());
        } catch (const PrivateFolderError& e) {
            throw OsCryptoError(std::string("the protection key cannot be created: ") + e.what());
        }
    }
    cache.path = *path;
    cache.key = key;
    return key;
}

}  // namespace

std::optional<fs::path> OsCrypto::MasterKeyPath() {
    auto local = LocalAppDataDir();
    if (!local) return std::nullopt;
    return *local / "lumivern" / "keyring" / "user-master.key";
}

crypto::Bytes OsCrypto::Protect(crypto::ByteView data, std::string_view label) {
    const crypto::SecretBytes key = MasterKey(/*create=*/true);
    try {
        const crypto::Bytes nonce = crypto::RandomBytes(crypto::kGcmNonceSize);
        const auto sealed = crypto::Aes256GcmEncrypt(key, nonce, data, crypto::AsBytes(label));
        crypto::Bytes out;
        out.reserve(kHeaderSize + sealed.ciphertext.size());
        out.insert(out.end(), kMagic.begin(), kMagic.end());
        out.insert(out.end(), nonce.begin(), nonce.end());
        out.insert(out.end(), sealed.tag.begin(), sealed.tag.end());
        out.insert(out.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
        return out;
    } catch (const crypto::CryptoError& e) {
        throw OsCryptoError(std::string("protection failed: ") + e.what());
    }
}

crypto::SecretBytes OsCrypto::Unprotect(crypto::ByteView data, std::string_view label) {
    const bool enveloped =
        data.size() >= kHeaderSize &&
        std::equal(kMagic.begin(), kMagic.end(), reinterpret_cast<const char*>(data.data()));
    // Anyone who can write the user's files could plant plain data; only an envelope that opens is trusted.
    if (!enveloped) throw OsCryptoError("the data is not protected for this user");

    const crypto::SecretBytes key = MasterKey(/*create=*/false);
    const auto nonce = data.subspan(kMagic.size(), crypto::kGcmNonceSize);
    const auto tag = data.subspan(kMagic.size() + crypto::kGcmNonceSize, crypto::kGcmTagSize);
    const auto ciphertext = data.subspan(kHeaderSize);
    auto plain = crypto::Aes256GcmDecrypt(key, nonce, ciphertext, tag, crypto::AsBytes(label));
    if (!plain) throw OsCryptoError("the protected data cannot be opened by this user");
    return std::move(*plain);
}

void OsCrypto::RestrictToOwner(const fs::path& path) {
    platform::RestrictToOwner(path);
}

void OsCrypto::WriteAllBytesRestricted(const fs::path& path, crypto::ByteView data) {
    WriteFileAtomic(path, data, kOwnerOnly);
}

}  // namespace lumi::platform
