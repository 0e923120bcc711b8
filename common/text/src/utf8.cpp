/*
 * Repairs UTF-8, converts it to and from UTF-16 and code points, and counts or cuts it by
 * character. Ill-formed input is replaced rather than reported. The decoders run
 * ReplaceInvalidUtf8 first and then read sequences without further checks, so they depend on its
 * output being well-formed. Counting and cutting skip that step and look only for continuation
 * bytes, which lets the cuts return views into the caller's text.
 */
#include "lumi/text/utf8.hpp"

namespace lumi::text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The valid range of the second byte after lead byte `lead` (Unicode table 3-7); later bytes are 80..BF.
bool SecondByteOk(unsigned char lead, unsigned char b) {
    // The narrower ranges shut out overlong forms (E0, F0), surrogates (ED) and values past
    // U+10FFFF (F4).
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

// Zero means the byte cannot start a sequence: continuation bytes, C0 and C1, which could only
// begin overlong forms, and F5 upwards, which would pass U+10FFFF.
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
        // The byte that broke the sequence is not consumed and is looked at again as a lead. E2 82
        // 78 thus gives one U+FFFD and then "x".
        i += taken;
    }
    return out;
}

}  // namespace lumi::text

namespace lumi::text {

namespace {

// Encodes whatever it is given, surrogates included, so callers must replace those first.
void AppendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

constexpr char32_t kReplacementCode = 0xFFFD;

}  // namespace

std::string Utf16ToUtf8(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char32_t unit = units[i];
        // A high surrogate counts only with a low one right after it. D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600, and the extra ++i skips the second half.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            AppendUtf8(out, kReplacementCode);
        } else {
            AppendUtf8(out, unit);
        }
    }
    return out;
}

std::u16string Utf8ToUtf16(std::string_view bytes) {
    // Repairing first lets the loop below take the length from the lead byte alone and read the
    // following bytes without a bounds check.
    const std::string valid = ReplaceInvalidUtf8(bytes);
    std::u16string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        const auto lead = static_cast<unsigned char>(valid[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t code = length == 1   ? lead
                        : length == 2 ? (lead & 0x1F)
                        : length == 3 ? (lead & 0x0F)
                                      : (lead & 0x07);
        for (std::size_t k = 1; k < length; ++k)
            code = (code << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3Fu);
        i += length;
        if (code >= 0x10000) {
            // The reverse split: 0x1F600 less 0x10000 is 0xF600, whose top ten bits are 0x3D and
            // low ten 0x200, giving D83D DE00.
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
    }
    return out;
}

namespace {

bool IsContinuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

// The first byte is stepped over whatever it is, so a stray continuation byte at the start also
// begins a character. On ill-formed text the count can differ from CodePoints: the bytes 80 80 are
// one character here but two U+FFFD there.
std::size_t CharCount(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        ++i;
        while (i < text.size() && IsContinuation(text[i]))
            ++i;
    }
    return count;
}

// A count beyond the end returns the whole text.
std::string_view FirstChars(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < text.size(); ++n) {
        ++i;
        while (i < text.size() && IsContinuation(text[i]))
            ++i;
    }
    return text.substr(0, i);
}

std::string_view LastChars(std::string_view text, std::size_t count) {
    std::size_t i = text.size();
    // Walks back from the end over continuation bytes to the lead byte; the check on `i` stops it
    // at the start if there is none.
    for (std::size_t n = 0; n < count && i > 0; ++n) {
        --i;
        while (i > 0 && IsContinuation(text[i]))
            --i;
    }
    return text.substr(i);
}

std::u32string CodePoints(std::string_view text) {
    const std::string clean = ReplaceInvalidUtf8(text);
    std::u32string points;
    points.reserve(clean.size());
    for (std::size_t i = 0; i < clean.size();) {
        const auto lead = static_cast<unsigned char>(clean[i]);
        const std::size_t length = SequenceLength(lead);
        // The shift gives the lead byte's payload mask: 0x1F, 0x0F and 0x07 for lengths 2, 3 and
        // 4. For length 1 it would cut off bit 6, so ASCII is taken whole.
        char32_t point = length == 1 ? char32_t{lead} : static_cast<char32_t>(lead & (0x7F >> length));
        for (std::size_t k = 1; k < length; ++k)
            point = (point << 6) | (static_cast<unsigned char>(clean[i + k]) & 0x3F);
        points.push_back(point);
        i += length;
    }
    return points;
}

}  // namespace lumi::text
