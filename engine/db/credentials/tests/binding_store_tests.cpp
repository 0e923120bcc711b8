/*
 * Checks the device key store against real key files in a sandboxed data folder. The tests build
 * several BindingStore objects on one path to stand in for restarts, since each caches its key on
 * first use. They cover persistence, signatures, the fingerprint, nonce checks, and the
 * replacement of files that are not a sealed key of this user.
 */
#include "lumi/db/binding_store.hpp"

#include "lumi/crypto/sha256.hpp"
#include "lumi/db/transcript_builder.hpp"
#include "lumi/platform/file_io.hpp"
#include "lumi/testing/engine_sandbox.hpp"
#include "lumi/text/base64.hpp"

#include <gtest/gtest.h>

namespace lumi::db {
namespace {

namespace fs = std::filesystem;

class BindingStoreTest : public lumi::testing::EngineSandbox {
  protected:
    fs::path keyFile() const { return dataDir() / "binding" / "device_ec_p256.bin"; }

    // Rebuilds the public key from the published JWK alone, so signatures are verified with what
    // an outside party would have.
    static crypto::EcP256PublicKey PublicOf(BindingStore& store) {
        const auto jwk = store.PublicKeyJwk();
        auto x = text::Base64UrlDecode(jwk["x"].get<std::string>());
        auto y = text::Base64UrlDecode(jwk["y"].get<std::string>());
        return *crypto::EcP256PublicKey::FromCoordinates(*x, *y);
    }
};

TEST_F(BindingStoreTest, KeyPersistsAcrossProcessesAndSignsVerifiably) {
    std::string fingerprint;
    {
        BindingStore store(keyFile());
        const auto jwk = store.PublicKeyJwk();
        EXPECT_EQ(jwk["kty"], "EC");
        EXPECT_EQ(jwk["crv"], "P-256");
        // 32 bytes are 256 bits, which at 6 bits a character take 43 characters without padding.
        EXPECT_EQ(jwk["x"].get<std::string>().size(), 43u);
        fingerprint = store.Fingerprint();
        EXPECT_EQ(Mode(keyFile()), platform::kOwnerOnly);
        EXPECT_TRUE(LooksSealed(ReadText(keyFile())));

        const auto pub = PublicOf(store);
        auto sig = text::Base64UrlDecode(store.SignNonceB64Url("abc-_XYZ09"));
        ASSERT_TRUE(sig);
        // The signature is the fixed-size pair of two 32-byte numbers, not the DER form, whose
        // length varies.
        EXPECT_EQ(sig->size(), 64u);
        EXPECT_TRUE(pub.Verify(crypto::AsBytes("abc-_XYZ09"), *sig));

        const crypto::Bytes transcript = {0, 0, 0, 3, 'a', 'b', 'c'};
        auto tsig = text::Base64UrlDecode(store.SignTranscriptB64Url(transcript));
        EXPECT_TRUE(pub.Verify(transcript, *tsig));
    }
    // A fresh object has nothing cached, so an equal fingerprint proves the key came from the
    // file.
    BindingStore again(keyFile());
    EXPECT_EQ(again.Fingerprint(), fingerprint);
}

TEST_F(BindingStoreTest, FingerprintIsTheThumbprintOfThePublicJwk) {
    BindingStore store(keyFile());
    const auto jwk = store.PublicKeyJwk();
    // Spelled out by hand, with sorted names and no blanks, so the test does not lean on
    // JwkThumbprint itself.
    const std::string canonical = R"({"crv":"P-256","kty":"EC","x":")" + jwk["x"].get<std::string>() +
                                  R"(","y":")" + jwk["y"].get<std::string>() + "\"}";
    EXPECT_EQ(store.Fingerprint(), text::Base64UrlEncode(crypto::Sha256(canonical)));
}

TEST_F(BindingStoreTest, NoncesOutsideTheBase64UrlDomainAreRefused) {
    BindingStore store(keyFile());
    struct Case {
        std::string nonce;
        const char* error;
    };
    // Covers both length limits, two characters of ordinary base64 that base64url lacks, and a
    // binary length prefix like the one in the transcript signed above.
    const Case cases[] = {
        {"", "bind nonce invalid length"},
        {std::string(513, 'a'), "bind nonce invalid length"},
        {"ab+c", "bind nonce must be base64url (domain separation from transcript)"},
        {"abc=", "bind nonce must be base64url (domain separation from transcript)"},
        {std::string("\0\0\0\x03", 4) + "abc",
         "bind nonce must be base64url (domain separation from transcript)"},
    };
    for (const auto& c : cases) {
        try {
            store.SignNonceB64Url(c.nonce);
            ADD_FAILURE() << "signed " << c.nonce;
        } catch (const BindingError& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    // 512 is the longest length accepted; 513 is refused above.
    EXPECT_NO_THROW(store.SignNonceB64Url(std::string(512, 'a')));
}

TEST_F(BindingStoreTest, UnusableKeyFileGivesTheDeviceANewIdentity) {
    std::string oldNumber;
    {
        BindingStore store(keyFile());
        // Asking for the fingerprint also creates the key file that the next step copies.
        oldNumber = TranscriptBuilder::SafetyNumber(store.Fingerprint());
    }
    const std::string stored = ReadText(keyFile());
    // Where switching users leaves the protection key unchanged, the copied file would still open
    // and the test would prove nothing.
    if (!SwitchUserChangesTheProtectionKey()) GTEST_SKIP() << "needs a second Windows account";
    SwitchUser("other");  // copied from another account
    WriteText(keyFile(), stored);
    BindingStore store(keyFile());
    EXPECT_NE(TranscriptBuilder::SafetyNumber(store.Fingerprint()), oldNumber);
    // The unusable file has been overwritten with the new key, not left beside it.
    EXPECT_NE(ReadText(keyFile()), stored);

    WriteText(keyFile(), "garbage");
    BindingStore third(keyFile());
    // `store` still answers from its cached key, so this compares the identity made before the
    // garbage with the one made after it.
    EXPECT_NE(third.Fingerprint(), store.Fingerprint());
}

TEST_F(BindingStoreTest, KeyPlantedInTheClearIsNeverTheDevicesIdentity) {
    { BindingStore(keyFile()).Fingerprint(); }  // the user has a master key
    const auto planted = crypto::EcP256PrivateKey::Generate();
    const auto der = planted.ToSec1Der();
    // The bytes are a valid private key in the format LoadKey parses; only the missing envelope
    // makes them unacceptable.
    WriteText(keyFile(), std::string(crypto::AsText(der)));

    BindingStore store(keyFile());
    EXPECT_NE(store.PublicKeyJwk()["x"].get<std::string>(), text::Base64UrlEncode(planted.PublicX()));
    // The planted file was replaced by a sealed one, so the clear key is gone from the path.
    EXPECT_TRUE(LooksSealed(ReadText(keyFile())));
}

}  // namespace
}  // namespace lumi::db
