/*
 * Answers request paths from the interface files compiled into the program. A path is reduced to a
 * key, looked up through a seeded hash table under several spellings, and the entry found is
 * decompressed into a fresh Asset. The tables are constant and nothing is cached, so calls share
 * no changing state.
 */
#include "lumi/launcher/ui/assets.hpp"

#include "asset_table.hpp"

#include <brotli/decode.h>

namespace lumi::launcher::ui {

namespace {

using namespace generated;

// One probe decides: the mask needs kSlotCount to be a power of two, and the generator must give
// each key its own slot. A negative slot is empty; the key comparison turns away unknown paths
// that hash to a used one.
const AssetEntry* Find(std::string_view key) {
    const std::uint32_t slot =
        Hash(key.data(), key.size(), kSeed) & static_cast<std::uint32_t>(kSlotCount - 1);
    const int index = kSlots[slot];
    if (index < 0 || kEntries[index].key != key) return nullptr;
    return &kEntries[index];
}

std::string ContentType(std::string_view key) {
    const auto dot = key.rfind('.');
    const std::string_view ext = dot == std::string_view::npos ? std::string_view() : key.substr(dot);
    if (ext == ".html") return "text/html";
    if (ext == ".js") return "text/javascript";
    if (ext == ".css") return "text/css";
    if (ext == ".svg") return "image/svg+xml";
    return "application/octet-stream";
}

}  // namespace

std::optional<Asset> get_asset(std::string_view path) {
    // The path part only: no query or fragment.
    std::string key(path.substr(0, path.find_first_of("?#")));
    if (key.empty() || key.front() != '/') key.insert(key.begin(), '/');
    const AssetEntry* entry = Find(key);
    if (entry == nullptr) entry = Find(key + ".html");
    // "/docs" and "/docs/" both try "/docs/index.html".
    if (entry == nullptr) entry = Find(key + (key.back() == '/' ? "" : "/") + "index.html");
    if (entry == nullptr) entry = Find("/index.html");
    if (entry == nullptr) return std::nullopt;

    // The type comes from the entry's key, not the request, so "/index" is still served as
    // text/html.
    Asset asset{entry->key, std::string(entry->rawSize, '\0'), ContentType(entry->key)};
    std::size_t size = asset.bytes.size();
    // `size` goes in as the buffer's capacity and comes back as the bytes written.
    if (BrotliDecoderDecompress(entry->size, entry->data, &size,
                                reinterpret_cast<std::uint8_t*>(asset.bytes.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        size != entry->rawSize) {
        return std::nullopt;
    }
    return asset;
}

std::vector<std::string> AssetKeys() {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < kEntryCount; ++i)
        keys.emplace_back(kEntries[i].key);
    return keys;
}

std::optional<std::string> ScriptSourceHash(std::string_view key) {
    for (std::size_t i = 0; i < kScriptHashCount; ++i) {
        if (kScriptHashes[i].key == key) return std::string(kScriptHashes[i].hash);
    }
    return std::nullopt;
}

}  // namespace lumi::launcher::ui
