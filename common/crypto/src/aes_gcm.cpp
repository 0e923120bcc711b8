/*
 * Encrypts and decrypts whole buffers with AES-256-GCM through OpenSSL's EVP interface. Both
 * directions first check sizes, then share one setup step that loads key and nonce and feeds in
 * the additional data, and only then process the text. Encryption reads the tag after finalising,
 * while decryption must supply it before. A failed authentication comes back as nullopt; wrong key
 * or nonce sizes throw.
 */
#include "lumi/crypto/aes_gcm.hpp"

#include "lumi/crypto/crypto_error.hpp"
#include "openssl_error.hpp"

#include <openssl/evp.h>

#include <limits>
#include <memory>

namespace lumi::crypto {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// OpenSSL receives key and nonce as bare pointers, so a short one would be read past its end. Data
// lengths are later cast to int, hence the limit of 2,147,483,647 bytes.
void CheckSizes(ByteView key, ByteView nonce, std::size_t dataSize, std::size_t aadSize) {
    if (key.size() != kAesKeySize) throw CryptoError("AES-256-GCM: key must be 32 bytes");
    if (nonce.size() != kGcmNonceSize) throw CryptoError("AES-256-GCM: nonce must be 12 bytes");
    constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<int>::max());
    if (dataSize > kMax || aadSize > kMax) throw CryptoError("AES-256-GCM: input too large");
}

// No nonce length is set because 12 bytes is OpenSSL's default for GCM.
CipherCtx Begin(bool encrypt, ByteView key, ByteView nonce, ByteView aad) {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) detail::ThrowOpenSsl("AES-GCM context");
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data(), encrypt ? 1 : 0) !=
        1) {
        detail::ThrowOpenSsl("AES-GCM init");
    }
    int len = 0;
    // A null output pointer marks the input as additional data, which is authenticated but not
    // encrypted. It has to go in before any text.
    if (!aad.empty() &&
        EVP_CipherUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
        detail::ThrowOpenSsl("AES-GCM aad");
    }
    return ctx;
}

}  // namespace

// The caller must never use a nonce twice with the same key; GCM loses both secrecy and
// authenticity if that happens.
GcmCiphertext Aes256GcmEncrypt(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
    CheckSizes(key, nonce, plaintext.size(), aad.size());
    CipherCtx ctx = Begin(true, key, nonce, aad);
    GcmCiphertext out;
    out.ciphertext.resize(plaintext.size());
    int len = 0;
    if (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), out.ciphertext.data(), &len, plaintext.data(),
                                                static_cast<int>(plaintext.size())) != 1) {
        detail::ThrowOpenSsl("AES-GCM encrypt");
    }
    int tail = 0;
    // GCM adds no padding, so this writes no bytes, but it completes the tag and must precede the
    // request for it.
    if (EVP_EncryptFinal_ex(ctx.get(), out.ciphertext.data() + len, &tail) != 1)
        detail::ThrowOpenSsl("AES-GCM final");
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), out.tag.data()) !=
        1) {
        detail::ThrowOpenSsl("AES-GCM tag");
    }
    return out;
}

std::optional<SecretBytes> Aes256GcmDecrypt(ByteView key, ByteView nonce, ByteView ciphertext, ByteView tag,
                                            ByteView aad) {
    CheckSizes(key, nonce, ciphertext.size(), aad.size());
    if (tag.size() != kGcmTagSize) return std::nullopt;
    CipherCtx ctx = Begin(false, key, nonce, aad);
    // The zeroing allocator wipes this buffer on the failing returns below too.
    SecretBytes plain(ciphertext.size());
    int len = 0;
    if (!ciphertext.empty() && EVP_DecryptUpdate(ctx.get(), plain.data(), &len, ciphertext.data(),
                                                 static_cast<int>(ciphertext.size())) != 1) {
        return std::nullopt;
    }
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize),
                            const_cast<std::uint8_t*>(tag.data())) != 1) {
        detail::ThrowOpenSsl("AES-GCM tag");
    }
    int tail = 0;
    // The tag is compared here. Until this succeeds the decrypted bytes are unauthenticated and
    // must not leave the function.
    if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &tail) != 1) return std::nullopt;
    return plain;
}

}  // namespace lumi::crypto
