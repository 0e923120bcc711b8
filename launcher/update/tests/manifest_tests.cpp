#include "lumi/launcher/update/manifest.hpp"
#include "lumi/launcher/update/minisign.hpp"
#include "update_test_support.hpp"

#include <gtest/gtest.h>

namespace lumi::launcher::update {
namespace {

TEST(IsNewer, NumericPiecesCompare) {
    struct Case {
        const char* candidate;
        const char* current;
        bool newer;
    };
    const Case cases[] = {
        {"v1.2.4", "1.2.3", true},  {"1.2.3", "1.2.3", false},  {"1.2.3.1", "1.2.3", true},
        {"1.2", "1.2.0", false},    {"1.10.0", "1.9.9", true},  {"1.2.3-rc1", "1.2.3", false},
        {"1.2.3-1", "1.2.3", true}, {"V2.0.0", "1.0.0", false}, {"  v2.0.0 ", "1.9.9", true},
        {"vv1.0.1", "1.0.0", true}, {"1.0.0+7", "1.0.0", true}, {"18446744073709551616", "1", false},
        {"1..2", "1.0.1", true},    {"", "0.0.0", false},       {"0.1.112", "0.1.111", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

TEST(ParseManifest, ValidManifestsAndWhatCountsAsAbsent) {
    auto full =
        ParseManifest(R"({"version":"v1.4.0","url":"https://x/a.exe","sha256":"ab","signature":"c2ln",)"
                      R"("mac":null,"macSha256":"m","other":{"deep":[1]}})");
    ASSERT_TRUE(full.manifest) << full.error;
    EXPECT_EQ(full.manifest->version, "v1.4.0");
    EXPECT_TRUE(full.manifest->OffersThisPlatform());
    EXPECT_EQ(full.manifest->mac, std::nullopt);

    auto bare = ParseManifest(R"({"version":"1.0.0","url":null,"sha256":"","signature":""})");
    ASSERT_TRUE(bare.manifest);
    EXPECT_FALSE(bare.manifest->OffersThisPlatform());
    EXPECT_TRUE(ParseManifest(R"({"version":"1","url":"","sha256":"","signature":""})")
                    .manifest->OffersThisPlatform());

    // Only the top level's members count: nested ones, and repeats of other members, are not read.
    auto nested = ParseManifest(R"({"x":1,"x":2,"other":{"version":"9","version":"8","url":"u"},)"
                                R"("list":[{"version":"7"}],"version":"1"})");
    ASSERT_TRUE(nested.manifest) << nested.error;
    EXPECT_EQ(nested.manifest->version, "1");
    EXPECT_EQ(nested.manifest->url, std::nullopt);
}

TEST(ParseManifest, MalformedOrHostileManifestsAreRefusedWithTheReason) {
    struct Case {
        std::string body;
        std::string error;  // a part of the error text
    };
    const Case cases[] = {
        {R"({"url":"u"})", "missing field `version`"},
        {R"({"version":"1","version":"2"})", "duplicate field `version`"},
        {R"({"version":"1","signature":"a","signature":"a"})", "duplicate field `signature`"},
        {R"({"version":1})", "invalid type: integer `1`"},
        {R"({"version":null})", "invalid type: null"},
        {R"({"version":"1","url":5})", "expected a string for `url`"},
        {R"({"version":"1","sha256":["a"]})", "invalid type: sequence"},
        {R"({"version":"1","url":{"url":"u"}})", "invalid type: map, expected a string for `url`"},
        {R"({"version":"1","sha256":[1,{"sha256":"a"}],"sha256":"b"})", "duplicate field `sha256`"},
        {R"(["version"])", "expected struct UpdateManifest"},
        {"<html><body>404 Not Found</body></html>", "parse error"},
        {"", "parse error"},
        {std::string(100000, '[') + std::string(100000, ']'), "nesting too deep"},
        {"{\"version\":\"" + std::string(2u << 20, 'x') + "\"}", "larger than 1 MiB"},
    };
    for (const auto& c : cases) {
        const auto result = ParseManifest(c.body);
        EXPECT_FALSE(result.manifest) << c.body.substr(0, 60);
        EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
    }
}

class SignatureTest : public ::testing::Test {
  protected:
    testing::MinisignKey key;
    const std::string payload = std::string(2000, 'P') + "payload";
};

TEST_F(SignatureTest, OnlyPrehashedSignaturesByThePublishedKeyPass) {
    const std::string good = key.Sign(payload);
    EXPECT_EQ(verify_update_signature(crypto::AsBytes(payload), good, key.publicKey), std::nullopt);
    EXPECT_EQ(verify_update_signature(crypto::AsBytes(payload), " " + good + "\n", key.publicKey),
              std::nullopt);

    testing::MinisignKey other;
    const std::string rejected = kSignatureRejected;
    EXPECT_EQ(verify_update_signature(crypto::AsBytes(payload + "x"), good, key.publicKey), rejected);
    EXPECT_EQ(verify_update_signature(crypto::AsBytes(payload), other.Sign(payload), key.publicKey),
              rejected);
    EXPECT_EQ(
        verify_update_signature(crypto::AsBytes(payload), key.Sign(payload, /*legacy=*/true), key.publicKey),
        rejected);
}

TEST_F(SignatureTest, BrokenFieldsReportTheirStep) {
    const auto err = [&](const std::string& field, const std::string& pub) {
        return verify_update_signature(crypto::AsBytes(payload), field, pub).value_or("");
    };
    const std::string good = key.Sign(payload);
    EXPECT_EQ(err("not base64!", key.publicKey).rfind("서명 base64 디코드 실패: ", 0), 0u);
    EXPECT_EQ(err(good.substr(0, good.size() - 1), key.publicKey).rfind("서명 base64 디코드 실패: ", 0), 0u);
    EXPECT_EQ(err(text::Base64Encode(std::string_view("\xff\xfe")), key.publicKey)
                  .rfind("서명 텍스트 디코드 실패: ", 0),
              0u);
    EXPECT_EQ(err(text::Base64Encode(std::string_view("just one line")), key.publicKey)
                  .rfind("서명 파싱 실패: ", 0),
              0u);
    EXPECT_EQ(err(good, "RWQ=").rfind("공개키 디코드 실패: ", 0), 0u);
}

}  // namespace
}  // namespace lumi::launcher::update
