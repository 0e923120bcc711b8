#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumi::launcher::update {

// The published update manifest. Absent optional members mean no update is offered to this platform.
struct UpdateManifest {
    std::string version;
    std::optional<std::string> url;
    std::optional<std::string> sha256;
    std::optional<std::string> signature;
    std::optional<std::string> mac;
    std::optional<std::string> macSha256;
    std::optional<std::string> macSignature;

    bool OffersThisPlatform() const { return url && sha256 && signature; }
};

struct ManifestResult {
    std::optional<UpdateManifest> manifest;
    std::string error;
};

// Strict reading: `version` required; none of the seven members twice; each a string (or null, for the
// optional ones). The error text names the problem.
ManifestResult ParseManifest(std::string_view body);

// The manifest and the download may each sit behind this many redirects (to https URLs only), as files
// served from a mirror or a storage bucket do.
inline constexpr int kMaxUpdateRedirects = 5;

struct UpdateSource {
    std::string manifestUrl;
    std::optional<std::filesystem::path> caFile;  // tests: a private authority
    std::chrono::milliseconds manifestTimeout = std::chrono::seconds(10);
};

// GET the manifest with a cache-busting "?t=<unix seconds>" and no-cache headers; the status is not
// examined, whatever body arrives is parsed.
ManifestResult fetch_manifest(const UpdateSource& source);

// Whether version text `candidate` is greater than `current`, compared by numeric pieces.
bool is_newer(std::string_view candidate, std::string_view current);

}  // namespace lumi::launcher::update
