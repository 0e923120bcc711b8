#include "lumi/text/utf8.hpp"

namespace lumi::text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The valid range of the second byte after lead byte `lead` (Unicode table 3-7); later bytes are 80..BF.
bool SecondByteOk(unsigned char lead, unsigned char b) {
    switch (lead) {
        case 0xE0:
            return b >= 0xA0 && b <= 0xBF;
        case 0xED:
            return b >= 0x80 && b <= 0x9F;
        case 0xF0:
            return b >= 0x90 && b <= 0xBF;
        case 0xF4:
            return b >= 0x80 && b <= 0x8F;
        default:
            return b >= 0x80 && b <= 0xBF;
    }
}

std::size_t SequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

}  // namespace

std::string ReplaceInvalidUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        const std::size_t length = SequenceLength(lead);
        if (length == 1) {
            out += bytes[i++];
            continue;
        }
        if (length == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // Take as many bytes as form a valid prefix; a sequence cut short is replaced as one unit.
        std::size_t taken = 1;
        while (taken < length && i + taken < bytes.size()) {
            const auto b = static_cast<unsigned char>(bytes[i + taken]);
            const bool ok = taken == 1 ? SecondByteOk(lead, b) : (b >= 0x80 && b <= 0xBF);
            if (!ok) break;
            ++taken;
        }
        if (taken == length)
            out.append(bytes.substr(i, length));
        else
            out += kReplacement;
        i += taken;
    }
    return out;
}

}  // namespace lumi::text
