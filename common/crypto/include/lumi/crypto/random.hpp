#pragma once

#include "lumi/crypto/bytes.hpp"

namespace lumi::crypto {

// Fills `out` from the operating system's cryptographically secure generator; throws CryptoError.
void RandomFill(std::span<std::uint8_t> out);
Bytes RandomBytes(std::size_t count);
SecretBytes RandomSecret(std::size_t count);

// A uniform value in [0, bound) without modulo bias; bound must be positive.
std::uint32_t RandomBelow(std::uint32_t bound);

}  // namespace lumi::crypto
