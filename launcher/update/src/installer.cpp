/*
 * Turns a published manifest into an installed update. check_update only reports a newer version;
 * install_update fetches the manifest again, downloads into memory, verifies, and hands the bytes
 * to the swap. Each step returns its error text at once, so the swap is reached only after every
 * check has passed. RemoveUpdateLeftovers later clears the files that swaps leave beside the
 * executable.
 */
#include "lumi/launcher/update/installer.hpp"

#include "lumi/crypto/sha256.hpp"
#include "lumi/http/http_client.hpp"
#include "lumi/launcher/update/minisign.hpp"
#include "lumi/launcher/update/signed_version.hpp"
#include "lumi/platform/file_io.hpp"
#include "lumi/platform/folders.hpp"
#include "lumi/text/strings.hpp"

#include <unistd.h>

#include <cerrno>

namespace lumi::launcher::update {

namespace fs = std::filesystem;

namespace {

// A download is held in memory whole; this bounds what a hostile server can make us hold.
constexpr std::size_t kMaxDownloadSize = 512u << 20;

}  // namespace

// The prefix goes before lower-casing, so "sha256:sha256:AB12" gives "ab12" while "SHA256:AB12"
// keeps its prefix and can match no digest.
std::string NormalizeDigest(std::string_view text) {
    std::string_view t = text::Trim(text);
    while (t.substr(0, 7) == "sha256:")
        t.remove_prefix(7);
    return text::ToLowerAscii(t);
}

// Both fields stay empty when the version is not newer or this platform is not offered; neither
// counts as an error.
CheckOutcome check_update(const UpdateConfig& config) {
    auto fetched = fetch_manifest(config.source);
    if (!fetched.manifest) return {std::nullopt, fetched.error};
    const auto& m = *fetched.manifest;
    if (is_newer(m.version, config.currentVersion) && m.OffersThisPlatform()) return {m.version, {}};
    return {};
}

// Works from its own manifest, which may name a later version than an earlier check_update
// reported.
InstallOutcome install_update(const UpdateConfig& config) {
    auto fetched = fetch_manifest(config.source);
    if (!fetched.manifest) return {false, fetched.error};
    const auto& m = *fetched.manifest;
    if (!is_newer(m.version, config.currentVersion) || !m.OffersThisPlatform()) return {true, {}};

    http::HttpRequest request;
    request.url = *m.url;
    request.timeout = config.downloadTimeout;
    request.caFile = config.source.caFile;
    request.maxBodySize = kMaxDownloadSize;
    request.maxRedirects = kMaxUpdateRedirects;
    const auto download = http::Send(request);
    if (!download.response) return {false, download.error};
    const std::string& body = download.response->body;

    if (body.size() < kMinimumDownloadSize) return {false, kTooSmall};
    if (crypto::ToHex(crypto::Sha256(body)) != NormalizeDigest(*m.sha256)) return {false, kDigestMismatch};
    // Filled only once the signature is valid, so the version check has to come after it.
    std::string trustedComment;
    if (auto error =
            verify_update_signature(crypto::AsBytes(body), *m.signature, config.publicKey, &trustedComment)) {
        return {false, *error};
    }
    // The manifest's version is unsigned: only the signed one may decide that this build is newer.
    if (auto error = CheckSignedVersion(trustedComment, m.version, config.currentVersion))
        return {false, *error};
    // Coming back from the swap means it failed, unless a test's `replace` returns; the text is
    // passed on as the error.
    return {false, config.replace ? config.replace(crypto::AsBytes(body))
                                  : replace_and_restart(crypto::AsBytes(body))};
}

std::string replace_and_restart(crypto::ByteView bytes) {
    const fs::path exe = platform::ExecutablePath();
    // errno may be 0 although no path was found; ENOENT then keeps the message an error.
    if (exe.empty()) return "현재 exe 경로 확인 실패: " + platform::ErrnoText(errno == 0 ? ENOENT : errno);
    return ReplaceAndRestart(bytes, exe, ::getpid(), SystemSwapOperations());
}

void remove_update_leftovers() {
    const fs::path exe = platform::ExecutablePath();
    if (!exe.empty()) RemoveUpdateLeftovers(exe.parent_path());
}

// A folder that cannot be read ends the loop quietly. "lumivern-old-4312" is deleted,
// "lumivern-old-" and "lumivern-old-12.bak" are kept.
void RemoveUpdateLeftovers(const fs::path& folder) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        for (std::string_view prefix : {kOldPrefix, kUpdatePrefix}) {
            // Only our own names: the prefix and a process id.
            if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
                name.find_first_not_of("0123456789", prefix.size()) == std::string::npos) {
                // Separate from `ec`, so that one file that cannot be deleted does not end the
                // loop.
                std::error_code ignored;
                fs::remove(it->path(), ignored);
            }
        }
    }
}

}  // namespace lumi::launcher::update
