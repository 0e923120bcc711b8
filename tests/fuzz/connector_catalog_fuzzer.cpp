// The connector catalog comes from the cloud: whatever the bytes, the parser returns signatures that the
// matching can use as they are (a key, lower-case non-blank keywords, non-blank paths), and never throws.
#include "lumi/catalog/connector_signatures.hpp"
#include "lumi/text/strings.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto signatures = lumi::catalog::ParseConnectorSignatures(text);
    for (const auto& s : signatures) {
        if (lumi::text::IsBlank(s.key) || (s.keywords.empty() && s.paths.empty())) std::abort();
        if (s.engine && s.engine->empty()) std::abort();
        for (const auto& k : s.keywords) {
            if (lumi::text::IsBlank(k) || lumi::text::ToLowerAscii(k) != k) std::abort();
        }
        for (const auto& p : s.paths) {
            if (lumi::text::IsBlank(p)) std::abort();
        }
    }
    // The matching takes whatever the parser gave.
    (void)lumi::catalog::MatchInstalledProducts(signatures, {std::string(text.substr(0, 64)), "", "Server"},
                                                [](const std::string& path) { return path.size() % 2 == 0; });
    return 0;
}
