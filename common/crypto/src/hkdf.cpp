#include "lumi/crypto/hkdf.hpp"

#include "lumi/crypto/crypto_error.hpp"
#include "openssl_error.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

namespace lumi::crypto {

SecretBytes HkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
    if (length == 0 || length > 255 * 32) throw CryptoError("HKDF: output length out of range");

    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                          EVP_KDF_free);
    if (!kdf) detail::ThrowOpenSsl("HKDF fetch");
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                                  EVP_KDF_CTX_free);
    if (!ctx) detail::ThrowOpenSsl("HKDF context");

    // OpenSSL takes non-const pointers in OSSL_PARAM but does not write through them.
    auto octets = [](const char* name, ByteView v) {
        return OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(v.data()), v.size());
    };
    char digest[] = "SHA256";
    // An empty salt or info is left out: OpenSSL refuses empty octet strings, and RFC 5869 treats a missing
    // salt as the empty one (a block of zeros) and a missing info as empty.
    OSSL_PARAM params[5];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = octets(OSSL_KDF_PARAM_KEY, ikm);
    if (!salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
    if (!info.empty()) params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
    params[n] = OSSL_PARAM_construct_end();
    SecretBytes out(length);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) detail::ThrowOpenSsl("HKDF derive");
    return out;
}

}  // namespace lumi::crypto
