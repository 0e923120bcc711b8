#include "lumi/db/jwk_thumbprint.hpp"
#include "lumi/db/transcript_builder.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace lumi::db {
namespace {

// RFC 7638, section 3.1.
TEST(JwkThumbprint, Rfc7638Example) {
    const std::string n =
        "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_"
        "BJECPebWKRXjBZCiFV4n3oknj"
        "hMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_"
        "FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQ"
        "vRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-"
        "kEgU8awapJzK"
        "nqDKgw";
    EXPECT_EQ(JwkThumbprint({{"e", "AQAB"}, {"kty", "RSA"}, {"n", n}}),
              "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
}

TEST(SafetyNumber, KnownValueAndShape) {
    EXPECT_EQ(TranscriptBuilder::SafetyNumber("NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs",
                                              "Test-SafetyNumber-v1"),
              "05457 89630 17812 67775 72939 06248 31002 76842 94929 64207 61640 68449");
    const std::string number = TranscriptBuilder::SafetyNumber("any fingerprint");
    EXPECT_TRUE(std::regex_match(number, std::regex(R"(\d{5}( \d{5}){11})"))) << number;
}

TEST(SafetyNumber, SmallDigestsAreLeftPadded) {
    // SHA-256 of the tag and "fp-107" starts with a zero byte, so its integer has fewer than 78 digits.
    EXPECT_EQ(TranscriptBuilder::SafetyNumber("fp-107", "Test-SafetyNumber-v1"),
              "00040 15512 88523 92268 99267 01658 77733 92806 59860 13033 59980 34281");
}

TEST(TranscriptBuilder, Base64UrlHelpersRoundTrip) {
    const crypto::Bytes data = {0xFB, 0xFF, 0x00};
    EXPECT_EQ(TranscriptBuilder::Base64Url(data), "-_8A");
    EXPECT_EQ(TranscriptBuilder::FromBase64Url("-_8A"), data);
    EXPECT_FALSE(TranscriptBuilder::FromBase64Url("*"));
}

}  // namespace
}  // namespace lumi::db
