/*
 * Decides whether data was signed with the private half of a given public key, returning nullopt
 * on success and an error text otherwise. The signature field is Base64 around a small text file;
 * its lines are split, checked and decoded into two signatures and a comment. The first signature
 * covers a digest of the data, the second covers the first signature plus the comment, so the
 * comment is bound to this data. Sizes are checked before any fixed offset is used.
 */
#include "lumi/launcher/update/minisign.hpp"

#include "lumi/text/base64.hpp"
#include "lumi/text/strings.hpp"
#include "lumi/text/utf8.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace lumi::launcher::update {

namespace {

constexpr std::size_t kKeyIdSize = 8;
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

struct SignatureFile {
    std::vector<std::uint8_t> signature;  // algorithm (2) + key id (8) + Ed25519 signature (64)
    std::string trustedComment;
    std::vector<std::uint8_t> globalSignature;  // 64
};

struct ParseError {
    std::string text;
};

// "a\r\nb\n" gives "a" and "b": a final newline adds no empty line, but a blank line in between is
// kept. The views point into the argument, which must outlive them.
std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

SignatureFile ParseSignatureFile(std::string_view text) {
    const auto lines = Lines(text);
    if (lines.size() < 4) throw ParseError{"incomplete signature file"};
    if (lines[0].substr(0, kUntrusted.size()) != kUntrusted) throw ParseError{"missing untrusted comment"};
    auto signature = text::Base64Decode(text::Trim(lines[1]));
    // The exact size, 2 + 8 + 64 = 74 bytes, keeps the fixed offsets used later for key id and
    // signature in range.
    if (!signature || signature->size() != 2 + kKeyIdSize + crypto_sign_BYTES)
        throw ParseError{"invalid signature line"};
    if (lines[2].substr(0, kTrusted.size()) != kTrusted) throw ParseError{"missing trusted comment"};
    auto global = text::Base64Decode(text::Trim(lines[3]));
    if (!global || global->size() != crypto_sign_BYTES) throw ParseError{"invalid global signature line"};
    return {std::move(*signature), std::string(lines[2].substr(kTrusted.size())), std::move(*global)};
}

}  // namespace

std::optional<std::string> verify_update_signature(crypto::ByteView data, std::string_view signatureField,
                                                   std::string_view publicKey, std::string* trustedComment) {
    auto decoded = text::Base64Decode(text::Trim(signatureField));
    if (!decoded) return "서명 base64 디코드 실패: not standard padded base64";
    const std::string fileText(decoded->begin(), decoded->end());
    // Replacement leaves valid UTF-8 unchanged, so any difference means the text held an invalid
    // sequence.
    if (text::ReplaceInvalidUtf8(fileText) != fileText)
        return "서명 텍스트 디코드 실패: invalid utf-8 sequence";

    SignatureFile file;
    try {
        file = ParseSignatureFile(fileText);
    } catch (const ParseError& e) {
        return "서명 파싱 실패: " + e.text;
    }

    auto key = text::Base64Decode(text::Trim(publicKey));
    if (!key || key->size() != 2 + kKeyIdSize + crypto_sign_PUBLICKEYBYTES || (*key)[0] != 'E' ||
        (*key)[1] != 'd') {
        return "공개키 디코드 실패: not a minisign Ed25519 public key";
    }
    // A repeated call returns 1, which is not a failure; only a negative result is.
    if (sodium_init() < 0) return kSignatureRejected;

    const std::uint8_t* keyId = key->data() + 2;
    const std::uint8_t* pk = key->data() + 2 + kKeyIdSize;
    const std::uint8_t* sig = file.signature.data() + 2 + kKeyIdSize;
    // "ED" marks a pre-hashed signature; the older "Ed" form signs the raw file and is refused.
    const bool prehashed = file.signature[0] == 'E' && file.signature[1] == 'D';
    if (!prehashed || std::memcmp(file.signature.data() + 2, keyId, kKeyIdSize) != 0)
        return kSignatureRejected;

    std::uint8_t digest[crypto_generichash_BYTES_MAX];
    // Unkeyed BLAKE2b at its full 64 bytes; the signature is checked over this digest, not over
    // the data itself.
    crypto_generichash(digest, sizeof digest, data.data(), data.size(), nullptr, 0);
    if (crypto_sign_verify_detached(sig, digest, sizeof digest, pk) != 0) return kSignatureRejected;

    // The second signed message is the 64 signature bytes followed directly by the comment,
    // without its "trusted comment: " prefix.
    std::vector<std::uint8_t> global(sig, sig + crypto_sign_BYTES);
    global.insert(global.end(), file.trustedComment.begin(), file.trustedComment.end());
    if (crypto_sign_verify_detached(file.globalSignature.data(), global.data(), global.size(), pk) != 0) {
        return kSignatureRejected;
    }
    // Written only after both signatures hold; on every refusal the caller's string stays as it
    // was.
    if (trustedComment != nullptr) *trustedComment = file.trustedComment;
    return std::nullopt;
}

}  // namespace lumi::launcher::update
