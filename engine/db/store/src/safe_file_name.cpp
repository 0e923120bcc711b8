#include "lumi/db/safe_file_name.hpp"

namespace lumi::db {

std::string SafeFileName(std::string_view ref) {
    if (ref.empty()) return "_";
    std::string name;
    name.reserve(ref.size());
    for (const char c : ref) {
        // One "_" per character, not per byte of its UTF-8 form.
        if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '_' || c == '-';
        name += keep ? c : '_';
    }
    return name;
}

}  // namespace lumi::db
