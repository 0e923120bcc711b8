/*
 * Turns a connection reference into a file name by trimming its ends and then replacing characters
 * one UTF-8 sequence at a time. For example, " ..Büro/1. " becomes "B_ro_1".
 */
#include "lumi/db/safe_ref.hpp"

namespace lumi::db {

namespace {

bool IsTrimmed(char c) {
    // The range from tab to carriage return covers codes 9 to 13, line feed included.
    return c == '.' || c == ' ' || (c >= '\t' && c <= '\r');
}

bool IsKept(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

// Length of the UTF-8 sequence that starts with `lead`, so one character becomes one "_"; a stray byte
// counts alone.
std::size_t SequenceLength(unsigned char lead) {
    // Continuation bytes, 0xC0, 0xC1 and anything above 0xF4 cannot start a sequence and count as
    // 1.
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC2) return 2;
    return 1;
}

}  // namespace

std::string SafeRef(std::string_view ref) {
    while (!ref.empty() && IsTrimmed(ref.front()))
        ref.remove_prefix(1);
    while (!ref.empty() && IsTrimmed(ref.back()))
        ref.remove_suffix(1);

    std::string out;
    out.reserve(ref.size());
    for (std::size_t i = 0; i < ref.size();) {
        const char c = ref[i];
        if (IsKept(c)) {
            out += c;
            ++i;
            continue;
        }
        std::size_t len = SequenceLength(static_cast<unsigned char>(c));
        for (std::size_t k = 1; k < len; ++k) {
            // A cut or broken sequence shrinks to its lead byte, so the next character is not
            // swallowed: C3 A9 gives "_", but C3 followed by "a" gives "_a".
            if (i + k >= ref.size() || (static_cast<unsigned char>(ref[i + k]) & 0xC0) != 0x80) {
                len = 1;
                break;
            }
        }
        out += '_';
        i += len;
    }
    return out.empty() ? "_" : out;
}

}  // namespace lumi::db
