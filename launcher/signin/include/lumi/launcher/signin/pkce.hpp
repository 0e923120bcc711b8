#pragma once

#include <string>
#include <string_view>

namespace lumi::launcher::signin {

// RFC 7636 proof key: a 64-character verifier from the 66 unreserved characters and its S256 challenge.
struct PkcePair {
    std::string verifier;
    std::string challenge;
};

PkcePair MakePkce();
// Base64url (no padding) of the SHA-256 of the verifier's ASCII bytes.
std::string ChallengeFor(std::string_view verifier);

}  // namespace lumi::launcher::signin
