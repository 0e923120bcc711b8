#pragma once

#include "lumi/crypto/bytes.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace lumi::db {

class TranscriptBuilder {
  public:
    // 60 decimal digits derived from the device fingerprint, as 12 groups of 5 separated by blanks; the
    // cloud shows the same number for the same device.
    static std::string SafetyNumber(std::string_view fingerprint);
    static std::string SafetyNumber(std::string_view fingerprint, std::string_view tag);

    static std::string Base64Url(crypto::ByteView data);
    static std::optional<crypto::Bytes> FromBase64Url(std::string_view text);
};

}  // namespace lumi::db
