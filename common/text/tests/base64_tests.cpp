/*
 * Checks both Base64 alphabets in both directions against published vectors, then checks that
 * malformed text is refused. The refusal lists matter most, as each entry breaks a rule of length,
 * alphabet, padding or leftover bits.
 */
#include "lumi/text/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumi::text {
namespace {

std::string AsText(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// RFC 4648, section 10.
TEST(Base64, Rfc4648TestVectors) {
    struct Case {
        const char* plain;
        const char* standard;
        const char* url;
    };
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Base64Encode(std::string_view(c.plain)), c.standard);
        EXPECT_EQ(Base64UrlEncode(std::string_view(c.plain)), c.url);
        // Asserted, not expected, because the next line dereferences the optional.
        ASSERT_TRUE(Base64Decode(c.standard)) << c.standard;
        EXPECT_EQ(AsText(*Base64Decode(c.standard)), c.plain);
        ASSERT_TRUE(Base64UrlDecode(c.url)) << c.url;
        EXPECT_EQ(AsText(*Base64UrlDecode(c.url)), c.plain);
    }
}

TEST(Base64, UrlAlphabetAndPaddingAreMappedBack) {
    // These bits split into the values 62, 63, 62, 63, 63 and 32, so the two characters that
    // differ between the alphabets both appear.
    const std::vector<std::uint8_t> bytes = {0xFB, 0xFF, 0xBF, 0xFE};
    EXPECT_EQ(Base64Encode(bytes), "+/+//g==");
    EXPECT_EQ(Base64UrlEncode(bytes), "-_-__g");
    for (const char* text : {"-_-__g", "-_-__g==", "+/+//g", "+/+//g=="}) {
        auto decoded = Base64UrlDecode(text);
        ASSERT_TRUE(decoded) << text;
        EXPECT_EQ(*decoded, bytes) << text;
    }
}

TEST(Base64, StrictDecodingRefusesMalformedText) {
    // "Zh==" has sound length and padding but leaves the bits 0001 over, and "Zm8-" uses the URL
    // alphabet, which the standard decoder does not map.
    const char* bad[] = {"Zg",       "Zg=",  "Zg===", "Z===", "Zm9v\n", " Zm9v",
                         "Zm9v!A==", "Zh==", "Zm8-",  "Zm=v", "===="};
    for (const char* text : bad)
        EXPECT_FALSE(Base64Decode(text)) << text;
}

TEST(Base64, UrlDecodingRefusesMalformedText) {
    // "a=bc" has a valid length, so it is the '=' inside the body that gets it refused.
    const char* bad[] = {"Z", "Zm9vY", "Zh", "Zm9v*", "Zg=", "a=bc"};
    for (const char* text : bad)
        EXPECT_FALSE(Base64UrlDecode(text)) << text;
}

}  // namespace
}  // namespace lumi::text
