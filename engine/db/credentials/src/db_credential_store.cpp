/*
 * Stores each login as a sealed JSON file in its organisation's folder and reads it back. Save
 * turns the Cred into JSON text, seals it, prepares the folder and writes; Resolve goes the other
 * way after checking that the folder is private. Both wipe the JSON document they pass through.
 * Save reports failures by throwing, while Resolve, ListRefs and Delete let a file error pass as
 * no result.
 */
#include "lumi/db/db_credential_store.hpp"

#include "lumi/db/org_data_dir.hpp"
#include "lumi/db/safe_ref.hpp"
#include "lumi/log/log.hpp"
#include "lumi/platform/environment.hpp"
#include "lumi/platform/file_io.hpp"
#include "lumi/platform/os_crypto.hpp"
#include "lumi/state/app_config.hpp"
#include "lumi/state/private_dirs.hpp"
#include "protection_labels.hpp"

namespace lumi::db {

namespace fs = std::filesystem;

DbCredentialStore::DbCredentialStore(std::string_view orgId) : _orgId(orgId), _subdir(OrgDbSubdir(orgId)) {}

fs::path DbCredentialStore::Dir() const {
    return state::AppConfig::DataDir() / _subdir;
}

// References that differ only in replaced characters share a file: "a/b" and "a_b" both give
// "a_b.bin".
fs::path DbCredentialStore::PathFor(std::string_view ref) const {
    return Dir() / (SafeRef(ref) + ".bin");
}

void DbCredentialStore::Save(std::string_view ref, const Cred& cred) const {
    json::Json doc = CredToJson(cred);
    std::string text = doc.dump();
    WipeJsonStrings(doc);
    crypto::Bytes sealed;
    try {
        sealed = platform::OsCrypto::Protect(crypto::AsBytes(text), labels::kDbCredential);
    } catch (...) {
        // Protect can throw, and the plain text must be wiped on that path too.
        crypto::SecureZero(text.data(), text.size());
        throw;
    }
    crypto::SecureZero(text.data(), text.size());
    // Must precede the write: it may move older connection data into place as this folder, which
    // works only while the folder does not exist yet.
    PrepareOrgDbDir(_orgId);
    platform::OsCrypto::WriteAllBytesRestricted(PathFor(ref), sealed);
}

std::optional<Cred> DbCredentialStore::Resolve(std::string_view ref) const {
    try {
        state::CheckPrivateDataDir(_subdir);
        auto bytes = platform::ReadFileBytes(PathFor(ref), 1u << 20);
        if (!bytes) return std::nullopt;
        // Only an envelope that opens for this user counts: a plain file there could have been planted.
        const crypto::SecretBytes plain = platform::OsCrypto::Unprotect(*bytes, labels::kDbCredential);
        auto doc = json::TryParse(crypto::AsText(plain));
        if (!doc) {
            log::Debug("credential store: a stored credential is not valid JSON");
            return std::nullopt;
        }
        auto cred = CredFromJson(*doc);
        // Wiped whether or not the conversion succeeded, as the document still holds the password
        // text.
        WipeJsonStrings(*doc);
        if (!cred) log::Debug("credential store: a stored credential has members of the wrong type");
        return cred;
    } catch (...) {
        log::Swallowed("credential store: a stored credential cannot be used");
        return std::nullopt;
    }
}

std::vector<std::string> DbCredentialStore::ListRefs() const {
    std::vector<std::string> refs;
    std::error_code ec;
    for (auto it = fs::directory_iterator(Dir(), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const fs::path& p = it->path();
        if (!it->is_regular_file(ec) || p.extension() != ".bin") continue;
        // SafeRef leaves its own results unchanged, so a name written by Save can be passed back
        // to Resolve or Delete as listed here.
        std::string stem = platform::PathToUtf8(p.stem());
        if (stem.find_first_not_of(" \t") != std::string::npos) refs.push_back(std::move(stem));
    }
    // An error midway drops the names gathered so far, and a missing folder also ends here.
    if (ec) return {};
    return refs;
}

void DbCredentialStore::Delete(std::string_view ref) const {
    std::error_code ec;
    fs::remove(PathFor(ref), ec);
}

}  // namespace lumi::db
