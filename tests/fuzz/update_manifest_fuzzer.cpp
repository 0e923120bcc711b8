// What the update host sends: the manifest, and the signature field inside it.
#include "lumi/launcher/update/manifest.hpp"
#include "lumi/launcher/update/minisign.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto parsed = lumi::launcher::update::ParseManifest(input);
    if (!parsed.manifest && parsed.error.empty()) std::abort();
    // No input may ever pass as a valid signature of these bytes.
    if (!lumi::launcher::update::verify_update_signature(
            lumi::crypto::AsBytes("payload"), input,
            "RWSjLThcFbTjjIoj9W1yyniAtyR/gtcRu1rjqomvST5S/AyQH4JQd23o")) {
        std::abort();
    }
    return 0;
}
