#include "lumi/crypto/aes_gcm.hpp"
#include "lumi/crypto/crypto_error.hpp"
#include "lumi/crypto/hkdf.hpp"
#include "lumi/crypto/random.hpp"
#include "lumi/crypto/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lumi::crypto {
namespace {

Bytes FromHex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

TEST(Sha256, KnownAnswers) {
    EXPECT_EQ(ToHex(Sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(ToHex(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// RFC 5869, appendix A, test cases 1-3.
TEST(HkdfSha256, Rfc5869Vectors) {
    struct Case {
        const char* ikm;
        const char* salt;
        const char* info;
        std::size_t length;
        const char* okm;
    };
    const Case cases[] = {
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
         42, "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f"
         "303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
         "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f"
         "909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
         "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf"
         "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
         82,
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
         "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        const SecretBytes okm = HkdfSha256(FromHex(c.ikm), FromHex(c.salt), FromHex(c.info), c.length);
        EXPECT_EQ(ToHex(okm), c.okm);
    }
    EXPECT_THROW(HkdfSha256(FromHex("00"), {}, {}, 0), CryptoError);
    EXPECT_THROW(HkdfSha256(FromHex("00"), {}, {}, 255 * 32 + 1), CryptoError);
}

// The GCM paper's test cases 13 and 14 (AES-256, zero key and nonce).
TEST(Aes256Gcm, KnownAnswers) {
    const Bytes key(32, 0);
    const Bytes nonce(12, 0);
    auto empty = Aes256GcmEncrypt(key, nonce, {}, {});
    EXPECT_TRUE(empty.ciphertext.empty());
    EXPECT_EQ(ToHex(empty.tag), "530f8afbc74536b9a963b4f1c4cb738b");

    auto block = Aes256GcmEncrypt(key, nonce, Bytes(16, 0), {});
    EXPECT_EQ(ToHex(block.ciphertext), "cea7403d4d606b6e074ec5d3baf39d18");
    EXPECT_EQ(ToHex(block.tag), "d0d1c8a799996bf0265b98b5d48ab919");
}

TEST(Aes256Gcm, OpensOnlyWithTheSameKeyNonceAadAndTag) {
    const Bytes key = RandomBytes(32);
    const Bytes nonce = RandomBytes(12);
    const std::string aad = "label";
    const auto sealed = Aes256GcmEncrypt(key, nonce, AsBytes("secret text"), AsBytes(aad));

    auto opened = Aes256GcmDecrypt(key, nonce, sealed.ciphertext, sealed.tag, AsBytes(aad));
    ASSERT_TRUE(opened);
    EXPECT_EQ(AsText(*opened), "secret text");

    Bytes otherKey = key;
    otherKey[0] ^= 1;
    Bytes tampered = sealed.ciphertext;
    tampered[3] ^= 0x80;
    auto badTag = sealed.tag;
    badTag[15] ^= 1;
    EXPECT_FALSE(Aes256GcmDecrypt(otherKey, nonce, sealed.ciphertext, sealed.tag, AsBytes(aad)));
    EXPECT_FALSE(Aes256GcmDecrypt(key, nonce, tampered, sealed.tag, AsBytes(aad)));
    EXPECT_FALSE(Aes256GcmDecrypt(key, nonce, sealed.ciphertext, badTag, AsBytes(aad)));
    EXPECT_FALSE(Aes256GcmDecrypt(key, nonce, sealed.ciphertext, sealed.tag, AsBytes("other label")));
    EXPECT_FALSE(
        Aes256GcmDecrypt(key, nonce, sealed.ciphertext, ByteView(sealed.tag).first(8), AsBytes(aad)));
    EXPECT_THROW(Aes256GcmEncrypt(Bytes(16, 0), nonce, {}, {}), CryptoError);
}

TEST(Random, BelowStaysInRangeAndReachesEveryValue) {
    bool seen[66] = {};
    for (int i = 0; i < 20000; ++i) {
        const std::uint32_t v = RandomBelow(66);
        ASSERT_LT(v, 66u);
        seen[v] = true;
    }
    for (bool s : seen)
        EXPECT_TRUE(s);
    EXPECT_NE(RandomBytes(32), RandomBytes(32));
}

}  // namespace
}  // namespace lumi::crypto
