#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumi::launcher::update {

// A release's signature carries its version in the trusted comment, which the global signature covers:
// blank-separated "key:value" tokens, one of them "version:<v>", for example
//   timestamp:1767225600 file:tirval-launcher version:1.4.0
// Other tokens are minisign's own and are not read. The manifest's `version` is not signed; this is.

struct SignedVersion {
    std::optional<std::string> version;
    std::string error;  // why the comment names no usable version
};

// The version named by `trustedComment`. Refused: no "version:" token, more than one, an empty value, or
// one with characters other than letters, digits, ".", "-" and "+".
SignedVersion ParseSignedVersion(std::string_view trustedComment);

// Whether a verified signature's trusted comment allows installing the manifest's version over the
// running `currentVersion`: it must name exactly the manifest's version (trimmed, as written), and that
// version must be newer. Returns the refusal text.
std::optional<std::string> CheckSignedVersion(std::string_view trustedComment,
                                              std::string_view manifestVersion,
                                              std::string_view currentVersion);

}  // namespace lumi::launcher::update
