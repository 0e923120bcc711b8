#include "lumi/crypto/ec_p256.hpp"

#include <gtest/gtest.h>

namespace lumi::crypto {
namespace {

TEST(EcP256, SignaturesVerifyOnlyForTheSignedDataAndKey) {
    const auto key = EcP256PrivateKey::Generate();
    const auto pub = key.PublicKey();
    const auto sig = key.Sign(AsBytes("hello"));

    EXPECT_TRUE(pub.Verify(AsBytes("hello"), sig));
    EXPECT_FALSE(pub.Verify(AsBytes("hellO"), sig));
    auto flipped = sig;
    flipped[40] ^= 1;
    EXPECT_FALSE(pub.Verify(AsBytes("hello"), flipped));
    EXPECT_FALSE(pub.Verify(AsBytes("hello"), ByteView(sig).first(63)));
    EXPECT_FALSE(EcP256PrivateKey::Generate().PublicKey().Verify(AsBytes("hello"), sig));
}

TEST(EcP256, Sec1RoundTripKeepsTheKey) {
    const auto key = EcP256PrivateKey::Generate();
    const SecretBytes der = key.ToSec1Der();
    auto again = EcP256PrivateKey::FromSec1Der(der);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->PublicX(), key.PublicX());
    EXPECT_EQ(again->PublicY(), key.PublicY());
    EXPECT_TRUE(key.PublicKey().Verify(AsBytes("m"), again->Sign(AsBytes("m"))));
}

TEST(EcP256, MalformedPrivateKeysAreRefused) {
    const SecretBytes der = EcP256PrivateKey::Generate().ToSec1Der();
    EXPECT_FALSE(EcP256PrivateKey::FromSec1Der({}));
    EXPECT_FALSE(EcP256PrivateKey::FromSec1Der(ByteView(der).first(der.size() / 2)));
    Bytes garbage(der.begin(), der.end());
    for (auto& b : garbage)
        b = static_cast<std::uint8_t>(b ^ 0x5A);
    EXPECT_FALSE(EcP256PrivateKey::FromSec1Der(garbage));
}

TEST(EcP256, PointsOffTheCurveAreRefused) {
    const auto key = EcP256PrivateKey::Generate();
    auto x = key.PublicX();
    auto y = key.PublicY();
    EXPECT_TRUE(EcP256PublicKey::FromCoordinates(x, y));
    y[31] ^= 1;
    EXPECT_FALSE(EcP256PublicKey::FromCoordinates(x, y));
    EXPECT_FALSE(EcP256PublicKey::FromCoordinates(Bytes(32, 0), Bytes(32, 0)));
    EXPECT_FALSE(EcP256PublicKey::FromCoordinates(ByteView(x).first(31), y));
}

TEST(EcdhP256, BothSidesDeriveTheSameSecret) {
    const auto alice = EcP256PrivateKey::Generate();
    const auto bob = EcP256PrivateKey::Generate();
    const SecretBytes ab = EcdhP256(alice, bob.PublicKey());
    const SecretBytes ba = EcdhP256(bob, alice.PublicKey());
    EXPECT_EQ(ab.size(), 32u);
    EXPECT_EQ(ab, ba);
}

}  // namespace
}  // namespace lumi::crypto
