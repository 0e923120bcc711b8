#pragma once

#include "lumi/crypto/bytes.hpp"

namespace lumi::crypto {

// RFC 5869 HKDF with SHA-256 (extract, then expand to `length` bytes, at most 8160).
SecretBytes HkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);

}  // namespace lumi::crypto
