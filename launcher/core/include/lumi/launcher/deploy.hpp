#pragma once

#include "lumi/crypto/bytes.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace lumi::launcher {

// The path of the deployed Engine, or the reason there is none.
struct DeployResult {
    std::optional<std::filesystem::path> path;
    std::string error;
};

// The first 4 bytes of the image's SHA-256 as 8 lower-case hex digits.
std::string EngineFingerprintTag(crypto::ByteView image);

// Makes sure "<local app data>/lumivern/engine/lumivern-desk-<tag>" holds `image` (same name and size means
// the same build) and returns its path. Writes through "lumivern-desk-<tag>.<pid>.tmp" and a rename;
// older Engine files are left alone.
DeployResult deploy_engine(crypto::ByteView image, const std::optional<std::filesystem::path>& localAppData,
                           long pid);

}  // namespace lumi::launcher
