#pragma once

#include "lumi/crypto/bytes.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace lumi::launcher::update {

inline constexpr const char* kSignatureRejected = "서명 검증 실패 — 진위 확인 불가로 설치를 거부합니다.";

// Checks `data` against `signatureField` (standard base64 of a minisign signature file) and the minisign
// public key text `publicKey`. Only pre-hashed signatures (BLAKE2b-512, then Ed25519) by that key, with a
// valid global signature over the trusted comment, pass. Returns the error text, or nothing when valid;
// then `trustedComment`, when given, receives the comment the signature vouches for.
std::optional<std::string> verify_update_signature(crypto::ByteView data, std::string_view signatureField,
                                                   std::string_view publicKey,
                                                   std::string* trustedComment = nullptr);

}  // namespace lumi::launcher::update
