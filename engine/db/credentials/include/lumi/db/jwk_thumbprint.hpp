#pragma once

#include <map>
#include <string>

namespace lumi::db {

// RFC 7638 JWK thumbprint: SHA-256 over the compact JSON of the key's required members in lexicographic
// order, base64url. `members` holds those members (a std::map keeps them sorted).
std::string JwkThumbprint(const std::map<std::string, std::string>& members);

}  // namespace lumi::db
