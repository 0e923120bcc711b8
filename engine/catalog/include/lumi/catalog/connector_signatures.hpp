#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumi::catalog {

// How one product of the organisation's connector catalog shows itself on a PC.
struct ConnectorSignature {
    std::string key;
    std::optional<std::string> engine;
    std::vector<std::string> keywords;  // lower case, matched inside installed-program names
    std::vector<std::string> paths;     // installation folders
    bool operator==(const ConnectorSignature&) const = default;
};

// The signatures of a connector catalog (a JSON array, or an object with a "connectors" array), in catalog
// order. Elements that are not usable are skipped; text that is no catalog gives none. Never throws.
std::vector<ConnectorSignature> ParseConnectorSignatures(std::string_view catalogText);

// A product found installed, with the reason in the user's words.
struct ProductHit {
    std::string key;
    std::optional<std::string> engine;
    std::string evidence;
    bool operator==(const ProductHit&) const = default;
};

// At most one hit per product key: installed-program names first (in the order given, each against the
// signatures in catalog order), then installation folders that exist.
std::vector<ProductHit> MatchInstalledProducts(
    const std::vector<ConnectorSignature>& signatures, const std::vector<std::string>& programNames,
    const std::function<bool(const std::string& path)>& folderExists);

}  // namespace lumi::catalog
