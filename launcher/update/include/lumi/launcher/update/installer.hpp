#pragma once

#include "lumi/crypto/bytes.hpp"
#include "lumi/launcher/update/manifest.hpp"
#include "lumi/launcher/update/swap.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace lumi::launcher::update {

inline constexpr std::size_t kMinimumDownloadSize = 1'000'000;
inline constexpr const char* kTooSmall = "다운로드 크기가 비정상적으로 작습니다.";
inline constexpr const char* kDigestMismatch = "sha256 불일치 — 손상/위조 의심으로 설치를 중단합니다.";

struct UpdateConfig {
    UpdateSource source;
    std::string publicKey;  // minisign public key text
    std::string currentVersion;
    std::chrono::milliseconds downloadTimeout = std::chrono::minutes(5);
    // The swap of the executable, given the verified download; replace_and_restart unless a test says.
    std::function<std::string(crypto::ByteView)> replace;
};

struct CheckOutcome {
    std::optional<std::string> newerVersion;  // as written in the manifest
    std::string error;                        // set when the check failed
};

// The newer version's text when an update with download, digest and signature is published.
CheckOutcome check_update(const UpdateConfig& config);

struct InstallOutcome {
    bool nothingToInstall = false;
    std::string error;
};

// Downloads, checks size, digest and signature, swaps the executable and restarts. Returns only when
// there is nothing to install or a step failed; nothing downloaded runs unless every check passed.
InstallOutcome install_update(const UpdateConfig& config);

// The manifest's digest text as compared: trimmed, every leading lower-case "sha256:" removed, lower-cased.
std::string NormalizeDigest(std::string_view text);

// ReplaceAndRestart (swap.hpp) for the running executable. Returns the error text; on success the
// process ends.
std::string replace_and_restart(crypto::ByteView bytes);

// Deletes what earlier updates left in `folder` (the running executable's by default); errors are ignored.
void remove_update_leftovers();
void RemoveUpdateLeftovers(const std::filesystem::path& folder);

}  // namespace lumi::launcher::update
