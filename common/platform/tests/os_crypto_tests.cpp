#include "lumi/platform/os_crypto.hpp"

#include "lumi/platform/file_io.hpp"
#include "lumi/testing/user_sandbox.hpp"

#include <gtest/gtest.h>

namespace lumi::platform {
namespace {

namespace fs = std::filesystem;
using lumi::testing::ScopedEnv;
using lumi::testing::UserSandbox;

class OsCryptoTest : public UserSandbox {};

TEST_F(OsCryptoTest, RoundTripUnderTheSameLabel) {
    const auto sealed = OsCrypto::Protect(crypto::AsBytes("db password"), "Label.A.v1");
    EXPECT_EQ(crypto::AsText(crypto::ByteView(sealed).first(6)), "LVKC1\n");
    EXPECT_EQ(sealed.size(), 34u + 11u);
    EXPECT_EQ(crypto::AsText(OsCrypto::Unprotect(sealed, "Label.A.v1")), "db password");
    EXPECT_THROW(OsCrypto::Unprotect(sealed, "Label.B.v1"), OsCryptoError);

    const auto path = OsCrypto::MasterKeyPath();
    ASSERT_TRUE(path);
    EXPECT_EQ(fs::file_size(*path), 32u);
    EXPECT_EQ(Mode(*path), kOwnerOnly);
}

TEST_F(OsCryptoTest, AnotherUsersEnvelopeDoesNotOpen) {
    const auto sealed = OsCrypto::Protect(crypto::AsBytes("secret"), "L");
    SwitchUser("other");
    EXPECT_THROW(OsCrypto::Unprotect(sealed, "L"), OsCryptoError);
    OsCrypto::Protect(crypto::AsBytes("x"), "L");  // the other user now has a key of their own
    EXPECT_THROW(OsCrypto::Unprotect(sealed, "L"), OsCryptoError);
}

TEST_F(OsCryptoTest, DataWithoutTheEnvelopeIsReturnedUnchanged) {
    for (std::string plain : {std::string("{\"a\":1}"), std::string(""), std::string("LVKC1\nshort")}) {
        EXPECT_EQ(crypto::AsText(OsCrypto::Unprotect(crypto::AsBytes(plain), "L")), plain);
    }
}

TEST_F(OsCryptoTest, TamperedEnvelopeIsRefused) {
    auto sealed = OsCrypto::Protect(crypto::AsBytes("secret"), "L");
    sealed.back() ^= 1;
    EXPECT_THROW(OsCrypto::Unprotect(sealed, "L"), OsCryptoError);
}

TEST_F(OsCryptoTest, DamagedMasterKeyIsNeverReplaced) {
    const auto path = *OsCrypto::MasterKeyPath();
    WriteText(path, "too short");
    EXPECT_THROW(OsCrypto::Protect(crypto::AsBytes("secret"), "L"), OsCryptoError);
    EXPECT_EQ(ReadText(path), "too short");
}

TEST_F(OsCryptoTest, WithoutAPlaceForTheMasterKeyNothingIsProtected) {
    WriteText(root() / "not-a-folder", "x");
    ScopedEnv local("LOCALAPPDATA", (root() / "not-a-folder").string());
    EXPECT_THROW(OsCrypto::Protect(crypto::AsBytes("secret"), "L"), OsCryptoError);
}

}  // namespace
}  // namespace lumi::platform
