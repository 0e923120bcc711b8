#pragma once

#include <cstddef>
#include <cstdint>

// The embedded interface, as the build step generates it.
namespace lumi::launcher::ui::generated {

struct AssetEntry {
    const char* key;
    const unsigned char* data;  // Brotli-compressed
    std::size_t size;
    std::size_t rawSize;
};

struct ScriptHash {
    const char* key;
    const char* hash;  // 'sha256-<base64>' of the uncompressed script
};

extern const AssetEntry kEntries[];
extern const std::size_t kEntryCount;
extern const std::uint32_t kSeed;
extern const std::size_t kSlotCount;
extern const int kSlots[];
extern const ScriptHash kScriptHashes[];
extern const std::size_t kScriptHashCount;

// FNV-1a with the table's seed; the generator uses the same function.
inline std::uint32_t Hash(const char* key, std::size_t length, std::uint32_t seed) {
    std::uint32_t h = 2166136261u ^ seed;
    for (std::size_t i = 0; i < length; ++i)
        h = (h ^ static_cast<unsigned char>(key[i])) * 16777619u;
    return h;
}

}  // namespace lumi::launcher::ui::generated
