#include "lumi/crypto/random.hpp"

#include "lumi/crypto/crypto_error.hpp"
#include "openssl_error.hpp"

#include <openssl/rand.h>

#include <limits>

namespace lumi::crypto {

void RandomFill(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t chunk = std::min<std::size_t>(out.size() - done, std::numeric_limits<int>::max());
        if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) detail::ThrowOpenSsl("RAND_bytes");
        done += chunk;
    }
}

Bytes RandomBytes(std::size_t count) {
    Bytes out(count);
    RandomFill(out);
    return out;
}

SecretBytes RandomSecret(std::size_t count) {
    SecretBytes out(count);
    RandomFill(out);
    return out;
}

std::uint32_t RandomBelow(std::uint32_t bound) {
    if (bound == 0) throw CryptoError("RandomBelow: bound must be positive");
    // Rejection sampling: drop the top values that would make some results more likely.
    const std::uint32_t limit =
        std::numeric_limits<std::uint32_t>::max() - std::numeric_limits<std::uint32_t>::max() % bound;
    for (;;) {
        std::uint32_t value = 0;
        RandomFill({reinterpret_cast<std::uint8_t*>(&value), sizeof value});
        if (value < limit) return value % bound;
    }
}

}  // namespace lumi::crypto
