#include "lumi/crypto/sha256.hpp"

#include "openssl_error.hpp"

#include <openssl/evp.h>

namespace lumi::crypto {

Sha256Digest Sha256(ByteView data) {
    Sha256Digest digest{};
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
        detail::ThrowOpenSsl("SHA-256");
    }
    return digest;
}

std::string ToHex(ByteView bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

}  // namespace lumi::crypto
