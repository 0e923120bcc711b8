/*
 * Takes the version out of a signature's comment and decides whether an update may be installed
 * under it. CheckSignedVersion first needs exactly one well-formed "version:" token, then equality
 * with the manifest's version, and last a version newer than the running one. The comment must
 * already have passed signature verification, since nothing here checks where it came from.
 */
#include "lumi/launcher/update/signed_version.hpp"

#include "lumi/launcher/update/manifest.hpp"
#include "lumi/text/strings.hpp"

namespace lumi::launcher::update {

namespace {

constexpr std::string_view kVersionKey = "version:";

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool IsVersionChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '-' || c == '+';
}

}  // namespace

SignedVersion ParseSignedVersion(std::string_view trustedComment) {
    std::optional<std::string_view> found;
    std::string_view rest = trustedComment;
    // Each pass drops leading blanks and one token, so the text shrinks until it is empty.
    // Trailing blanks give an empty token, which the prefix test skips.
    while (!rest.empty()) {
        std::size_t start = 0;
        while (start < rest.size() && IsBlank(rest[start]))
            ++start;
        std::size_t end = start;
        while (end < rest.size() && !IsBlank(rest[end]))
            ++end;
        const std::string_view token = rest.substr(start, end - start);
        rest.remove_prefix(end);
        // The key must open the token: "myversion:1.4.0" does not count as a version.
        if (token.substr(0, kVersionKey.size()) != kVersionKey) continue;
        // Two versions would let the reader pick; a signed comment names one.
        if (found) return {std::nullopt, "the trusted comment names more than one version"};
        found = token.substr(kVersionKey.size());
    }
    if (!found) return {std::nullopt, "the trusted comment names no version"};
    if (found->empty()) return {std::nullopt, "the trusted comment's version is empty"};
    for (char c : *found) {
        if (!IsVersionChar(c)) return {std::nullopt, "the trusted comment's version has a stray character"};
    }
    return {std::string(*found), {}};
}

std::optional<std::string> CheckSignedVersion(std::string_view trustedComment,
                                              std::string_view manifestVersion,
                                              std::string_view currentVersion) {
    const auto signedVersion = ParseSignedVersion(trustedComment);
    if (!signedVersion.version) {
        return "서명된 버전 확인 실패 — " + signedVersion.error + "; 진위 확인 불가로 설치를 거부합니다.";
    }
    const std::string& v = *signedVersion.version;
    // The comparison is textual and only the manifest's side is trimmed: " 1.4.0\n" matches
    // "1.4.0", but "v1.4.0" does not.
    if (v != text::Trim(manifestVersion)) {
        return "서명된 버전(" + v + ")이 매니페스트 버전(" + std::string(text::Trim(manifestVersion)) +
               ")과 다름 — 위조 의심으로 설치를 거부합니다.";
    }
    if (!is_newer(v, currentVersion)) {
        return "서명된 버전(" + v + ")이 현재 버전(" + std::string(currentVersion) +
               ")보다 새롭지 않음 — 다운그레이드를 거부합니다.";
    }
    return std::nullopt;
}

}  // namespace lumi::launcher::update
