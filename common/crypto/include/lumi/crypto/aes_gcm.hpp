#pragma once

#include "lumi/crypto/bytes.hpp"

#include <array>
#include <optional>

namespace lumi::crypto {

inline constexpr std::size_t kAesKeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

struct GcmCiphertext {
    Bytes ciphertext;
    std::array<std::uint8_t, kGcmTagSize> tag{};
};

// AES-256-GCM with a 96-bit nonce and a 128-bit tag. Throws CryptoError on a key or nonce of the
// wrong size.
GcmCiphertext Aes256GcmEncrypt(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad);

// nullopt when the tag does not authenticate the ciphertext and aad under this key.
std::optional<SecretBytes> Aes256GcmDecrypt(ByteView key, ByteView nonce, ByteView ciphertext, ByteView tag,
                                            ByteView aad);

}  // namespace lumi::crypto
