#include "lumi/launcher/signin/pkce.hpp"

#include "lumi/crypto/random.hpp"
#include "lumi/crypto/sha256.hpp"
#include "lumi/text/base64.hpp"

namespace lumi::launcher::signin {

namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
static_assert(kAlphabet.size() == 66);
}  // namespace

std::string ChallengeFor(std::string_view verifier) {
    return text::Base64UrlEncode(crypto::Sha256(verifier));
}

PkcePair MakePkce() {
    PkcePair pair;
    pair.verifier.reserve(64);
    for (int i = 0; i < 64; ++i)
        pair.verifier += kAlphabet[crypto::RandomBelow(static_cast<std::uint32_t>(kAlphabet.size()))];
    pair.challenge = ChallengeFor(pair.verifier);
    return pair;
}

}  // namespace lumi::launcher::signin
