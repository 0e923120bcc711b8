#include "lumi/platform/os_crypto.hpp"

#include "lumi/platform/file_io.hpp"
#include "win_util.hpp"

#include <dpapi.h>

namespace lumi::platform {

namespace fs = std::filesystem;

namespace {

DATA_BLOB Blob(crypto::ByteView data) {
    return DATA_BLOB{static_cast<DWORD>(data.size()), const_cast<BYTE*>(data.data())};
}

}  // namespace

// DPAPI keeps the key with the user's Windows profile; there is no key file of ours.
std::optional<fs::path> OsCrypto::MasterKeyPath() {
    return std::nullopt;
}

crypto::Bytes OsCrypto::Protect(crypto::ByteView data, std::string_view label) {
    DATA_BLOB in = Blob(data);
    DATA_BLOB entropy = Blob(crypto::AsBytes(label));
    DATA_BLOB out{};
    if (!::CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        throw OsCryptoError("protection failed: " + win::ErrorText(::GetLastError()));
    crypto::Bytes sealed(out.pbData, out.pbData + out.cbData);
    ::LocalFree(out.pbData);
    return sealed;
}

crypto::SecretBytes OsCrypto::Unprotect(crypto::ByteView data, std::string_view label) {
    DATA_BLOB in = Blob(data);
    DATA_BLOB entropy = Blob(crypto::AsBytes(label));
    DATA_BLOB out{};
    // Plain data anyone could have written is not a DPAPI blob and fails here too: never taken for a secret.
    if (data.empty() ||
        !::CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        throw OsCryptoError("the protected data cannot be opened by this user");
    crypto::SecretBytes plain(out.pbData, out.pbData + out.cbData);
    ::SecureZeroMemory(out.pbData, out.cbData);
    ::LocalFree(out.pbData);
    return plain;
}

void OsCrypto::RestrictToOwner(const fs::path& path) {
    platform::RestrictToOwner(path);
}

void OsCrypto::WriteAllBytesRestricted(const fs::path& path, crypto::ByteView data) {
    WriteFileAtomic(path, data, kOwnerOnly);
}

}  // namespace lumi::platform
