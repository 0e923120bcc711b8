/*
 * Builds the compact JSON text by hand and hashes it, so member order follows the sorted map and
 * no blanks enter the digest.
 */
#include "lumi/db/jwk_thumbprint.hpp"

#include "lumi/crypto/sha256.hpp"
#include "lumi/json/json.hpp"
#include "lumi/text/base64.hpp"

namespace lumi::db {

std::string JwkThumbprint(const std::map<std::string, std::string>& members) {
    std::string text = "{";
    for (const auto& [name, value] : members) {
        // Only the opening brace is present before the first member.
        if (text.size() > 1) text += ',';
        text += json::Json(name).dump();
        text += ':';
        text += json::Json(value).dump();
    }
    text += '}';
    return text::Base64UrlEncode(crypto::Sha256(text));
}

}  // namespace lumi::db
