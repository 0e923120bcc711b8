/*
 * Checks that protected data opens again only for the same user and label, and that other attempts
 * raise OsCryptoError. On Windows this exercises DPAPI; elsewhere the envelope depends on a master
 * key file, so further tests change that file, its folder and their permissions. The key stays
 * cached in the process, so the permission test calls ForgetCachedKey after each change; without
 * it the cached key would answer and the change would go unnoticed.
 */
#include "lumi/platform/os_crypto.hpp"

#include "lumi/platform/file_io.hpp"
#include "lumi/testing/user_sandbox.hpp"

#include <gtest/gtest.h>

namespace lumi::platform {
namespace {

namespace fs = std::filesystem;
using lumi::testing::ScopedEnv;
using lumi::testing::UserSandbox;

class OsCryptoTest : public UserSandbox {
  protected:
    // The master key is read once per process and folder; using another user's folder in between makes
    // the next use read the file again, as a new process would.
    void ForgetCachedKey() {
        SwitchUser("other");
        // Switching the user reads no key by itself; this use moves the cache on to the other
        // user's folder.
        OsCrypto::Protect(crypto::AsBytes("x"), "L");
        SwitchUser("user");
    }
};

TEST_F(OsCryptoTest, RoundTripUnderTheSameLabel) {
    const auto sealed = OsCrypto::Protect(crypto::AsBytes("db password"), "Label.A.v1");
    EXPECT_EQ(crypto::AsText(OsCrypto::Unprotect(sealed, "Label.A.v1")), "db password");
    // The label is bound into the protection: the same user with the same bytes gets nothing under
    // another label.
    EXPECT_THROW(OsCrypto::Unprotect(sealed, "Label.B.v1"), OsCryptoError);
#ifdef _WIN32
    EXPECT_EQ(OsCrypto::MasterKeyPath(), std::nullopt);  // DPAPI keeps its keys with the user's profile
#else
    EXPECT_EQ(crypto::AsText(crypto::ByteView(sealed).first(6)), "LVKC1\n");
    // The envelope adds 34 bytes, the 6-byte marker included, to the 11 of "db password".
    EXPECT_EQ(sealed.size(), 34u + 11u);

    const auto path = OsCrypto::MasterKeyPath();
    ASSERT_TRUE(path);
    EXPECT_EQ(fs::file_size(*path), 32u);
    EXPECT_EQ(Mode(*path), kOwnerOnly);
#endif
}

#ifndef _WIN32  // what follows is the master key file of the envelope; DPAPI has none of ours
TEST_F(OsCryptoTest, AnotherUsersEnvelopeDoesNotOpen) {
    const auto sealed = OsCrypto::Protect(crypto::AsBytes("secret"), "L");
    SwitchUser("other");
    // The other user has no key yet at this point; the second attempt below fails with a key that
    // exists but differs.
    EXPECT_THROW(OsCrypto::Unprotect(sealed, "L"), OsCryptoError);
    OsCrypto::Protect(crypto::AsBytes("x"), "L");  // the other user now has a key of their own
    EXPECT_THROW(OsCrypto::Unprotect(sealed, "L"), OsCryptoError);
}

#endif

TEST_F(OsCryptoTest, DataWithoutTheEnvelopeIsRefused) {
    OsCrypto::Protect(crypto::AsBytes("x"), "L");  // a master key exists: plain data is still refused
    // In turn: no marker, nothing at all, the right marker with too little behind it, and another
    // marker with ample length.
    for (std::string plain : {std::string("{\"a\":1}"), std::string(""), std::string("LVKC1\nshort"),
                              std::string("LVKC2\n") + std::string(40, 'x')}) {
        try {
            OsCrypto::Unprotect(crypto::AsBytes(plain), "L");
            ADD_FAILURE() << "accepted " << plain;
        } catch (const OsCryptoError& e) {
            // The message must not repeat the refused input, which could be a secret. Empty text
            // is left out because find would match it at position 0.
            if (!plain.empty()) {
                EXPECT_EQ(std::string(e.what()).find(plain), std::string::npos) << e.what();
            }
        }
    }
}

#ifndef _WIN32
TEST_F(OsCryptoTest, MasterKeyOthersCouldReplaceIsRefusedAndOneOthersCouldReadIsNarrowed) {
    const auto sealed = OsCrypto::Protect(crypto::AsBytes("secret"), "L");
    const auto path = *OsCrypto::MasterKeyPath();
    // Mere read access by others can be repaired: the key is still used and its mode is narrowed
    // on the way.
    fs::permissions(path, fs::perms(0644));
    ForgetCachedKey();
    EXPECT_EQ(crypto::AsText(OsCrypto::Unprotect(sealed, "L")), "secret");
    EXPECT_EQ(Mode(path), kOwnerOnly);

    // Whoever can write to the folder can swap the key file, so both opening and sealing are
    // refused, for group write as for world write.
    for (unsigned mode : {0775u, 0777u}) {
        fs::permissions(path.parent_path(), fs::perms(mode));
        ForgetCachedKey();
        EXPECT_THROW(OsCrypto::Unprotect(sealed, "L"), OsCryptoError) << std::oct << mode;
        EXPECT_THROW(OsCrypto::Protect(crypto::AsBytes("x"), "L"), OsCryptoError) << std::oct << mode;
    }
    fs::permissions(path.parent_path(), fs::perms(0700));
    // The folder is private again, so this refusal comes from the write bits of the key file
    // itself.
    fs::permissions(path, fs::perms(0622));
    ForgetCachedKey();
    EXPECT_THROW(OsCrypto::Unprotect(sealed, "L"), OsCryptoError);
    EXPECT_EQ(fs::file_size(path), 32u);
}

#endif

TEST_F(OsCryptoTest, TamperedEnvelopeIsRefused) {
    auto sealed = OsCrypto::Protect(crypto::AsBytes("secret"), "L");
    // One flipped bit in the last byte must be enough to make the whole envelope fail.
    sealed.back() ^= 1;
    EXPECT_THROW(OsCrypto::Unprotect(sealed, "L"), OsCryptoError);
}

#ifndef _WIN32
TEST_F(OsCryptoTest, DamagedMasterKeyIsNeverReplaced) {
    const auto path = *OsCrypto::MasterKeyPath();
    WriteText(path, "too short");
    EXPECT_THROW(OsCrypto::Protect(crypto::AsBytes("secret"), "L"), OsCryptoError);
    // A new key could not open what the old one sealed, so the damaged file has to stay as it is.
    EXPECT_EQ(ReadText(path), "too short");
}

TEST_F(OsCryptoTest, WithoutAPlaceForTheMasterKeyNothingIsProtected) {
    // A regular file in place of the data folder makes it impossible to create anything beneath
    // it.
    WriteText(root() / "not-a-folder", "x");
    ScopedEnv local("LOCALAPPDATA", (root() / "not-a-folder").string());
    EXPECT_THROW(OsCrypto::Protect(crypto::AsBytes("secret"), "L"), OsCryptoError);
}
#endif

}  // namespace
}  // namespace lumi::platform
