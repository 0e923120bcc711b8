/*
 * Creates, reads and deletes the sealed cipher keys of an organisation's local stores.
 * GetOrCreateCipherKey and ResolveCipherKey share ReadKey, which throws on an unusable key; the
 * first passes the error on and the second turns it into nullopt. A key file is written only where
 * none exists, so a damaged one stays in place.
 */
#include "lumi/db/local_db_key_store.hpp"

#include "lumi/crypto/random.hpp"
#include "lumi/db/org_data_dir.hpp"
#include "lumi/db/safe_ref.hpp"
#include "lumi/log/log.hpp"
#include "lumi/platform/file_io.hpp"
#include "lumi/platform/os_crypto.hpp"
#include "lumi/platform/private_folder.hpp"
#include "lumi/state/app_config.hpp"
#include "lumi/state/private_dirs.hpp"
#include "protection_labels.hpp"

namespace lumi::db {

namespace fs = std::filesystem;

namespace {

crypto::SecretBytes ReadKey(const fs::path& subdir, const fs::path& file) {
    try {
        // Checked before the file is read, so a key from a folder that fails the privacy check is
        // not used.
        state::CheckPrivateDataDir(subdir);
    } catch (const platform::PrivateFolderError& e) {
        throw StoreKeyError(std::string("the store key folder is not private: ") + e.what());
    }
    auto bytes = platform::ReadFileBytes(file, 4096);
    if (!bytes) throw StoreKeyError("the store key file cannot be read");
    crypto::SecretBytes key;
    try {
        key = platform::OsCrypto::Unprotect(*bytes, labels::kStoreKey);
    } catch (const platform::OsCryptoError& e) {
        throw StoreKeyError(std::string("the store key cannot be unprotected: ") + e.what());
    }
    // An envelope may open and still hold the wrong number of bytes; only exactly 32 count as a
    // key.
    if (key.size() != LocalDbKeyStore::kKeySize) throw StoreKeyError("the store key file is damaged");
    return key;
}

bool Exists(const fs::path& file) {
    std::error_code ec;
    // Looks at the link itself, so a dangling link counts as present and no key is created over
    // it. A status error counts as absent, and the later write still refuses to replace a file.
    return fs::exists(fs::symlink_status(file, ec));
}

}  // namespace

LocalDbKeyStore::LocalDbKeyStore(std::string_view orgId)
    : _orgId(orgId), _subdir(OrgDbSubdir(orgId) / "keys") {}

fs::path LocalDbKeyStore::Dir() const {
    return state::AppConfig::DataDir() / _subdir;
}

fs::path LocalDbKeyStore::PathFor(std::string_view ref) const {
    return Dir() / ("__cipher_" + SafeRef(ref) + ".bin");
}

crypto::SecretBytes LocalDbKeyStore::GetOrCreateCipherKey(std::string_view ref) const {
    const fs::path file = PathFor(ref);
    if (Exists(file)) return ReadKey(_subdir, file);

    crypto::SecretBytes key = crypto::RandomSecret(kKeySize);
    const crypto::Bytes sealed = platform::OsCrypto::Protect(key, labels::kStoreKey);
    // May move an older folder into place, bringing a key file of this name with it. The write
    // below then finds it and that key is returned instead of the new one. The "keys" folder is
    // made afterwards, as making it first would create the organisation's folder and block the
    // move.
    PrepareOrgDbDir(_orgId);
    state::EnsurePrivateDataDir(_subdir);
    // Never replace: when another process created the key meanwhile, its key is the one its store uses.
    if (!platform::WriteFileIfAbsent(file, sealed)) return ReadKey(_subdir, file);
    return key;
}

std::optional<crypto::SecretBytes> LocalDbKeyStore::ResolveCipherKey(std::string_view ref) const {
    try {
        const fs::path file = PathFor(ref);
        if (!Exists(file)) return std::nullopt;
        return ReadKey(_subdir, file);
    } catch (...) {
        log::Swallowed("store keys: a store key cannot be used");
        return std::nullopt;
    }
}

// Tells only that the file exists; ResolveCipherKey may still give nullopt for it.
bool LocalDbKeyStore::HasCipherKey(std::string_view ref) const {
    return Exists(PathFor(ref));
}

int LocalDbKeyStore::PurgeKeys(std::string_view ref) const {
    int deleted = 0;
    // Two file names belong to one reference, so the count is 0, 1 or 2. A missing file and a
    // failed removal both add nothing.
    for (const fs::path& file : {PathFor(ref), Dir() / ("__bek_" + SafeRef(ref) + ".bin")}) {
        std::error_code ec;
        if (fs::remove(file, ec)) ++deleted;
    }
    return deleted;
}

}  // namespace lumi::db
