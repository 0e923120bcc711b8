#pragma once

#include "lumi/crypto/bytes.hpp"

#include <array>

namespace lumi::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest Sha256(ByteView data);
inline Sha256Digest Sha256(std::string_view text) {
    return Sha256(AsBytes(text));
}

// Lower-case hexadecimal, as digests are written in files and manifests.
std::string ToHex(ByteView bytes);

}  // namespace lumi::crypto
