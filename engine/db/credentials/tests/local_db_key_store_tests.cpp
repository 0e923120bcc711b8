#include "lumi/db/local_db_key_store.hpp"

#include "lumi/platform/file_io.hpp"
#include "lumi/testing/engine_sandbox.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace lumi::db {
namespace {

namespace fs = std::filesystem;

class KeyStoreTest : public lumi::testing::EngineSandbox {
  protected:
    const LocalDbKeyStore keys{"org-a"};
};

TEST_F(KeyStoreTest, KeyIsCreatedOnceAndReadBack) {
    EXPECT_FALSE(keys.HasCipherKey("native"));
    EXPECT_FALSE(keys.ResolveCipherKey("native"));
    const auto key = keys.GetOrCreateCipherKey("native");
    EXPECT_EQ(key.size(), 32u);
    EXPECT_TRUE(keys.HasCipherKey("native"));
    EXPECT_EQ(keys.GetOrCreateCipherKey("native"), key);
    EXPECT_EQ(keys.ResolveCipherKey("native"), key);
    EXPECT_NE(keys.GetOrCreateCipherKey("__mirror_erp"), key);

    const fs::path file = keys.Dir() / "__cipher_native.bin";
    EXPECT_EQ(keys.PathFor("native"), file);
    EXPECT_EQ(Mode(file), platform::kOwnerOnly);
    EXPECT_EQ(keys.Dir(), dataDir() / "orgs" / "org-a" / "db" / "keys");
    // Another organisation's store of the same name has a key of its own.
    const LocalDbKeyStore other{"org-b"};
    EXPECT_FALSE(other.ResolveCipherKey("native"));
    EXPECT_NE(other.GetOrCreateCipherKey("native"), key);
    EXPECT_EQ(keys.ResolveCipherKey("native"), key);
}

TEST_F(KeyStoreTest, UnreadableKeyFileIsNeverReplaced) {
    keys.GetOrCreateCipherKey("native");
    const std::string stored = ReadText(keys.PathFor("native"));

    WriteText(keys.PathFor("native"), "");
    EXPECT_THROW(keys.GetOrCreateCipherKey("native"), StoreKeyError);
    EXPECT_EQ(ReadText(keys.PathFor("native")), "");

    if (!SwitchUserChangesTheProtectionKey()) GTEST_SKIP() << "needs a second Windows account";
    SwitchUser("other");  // the account's protection key changed
    const fs::path file = keys.PathFor("native");
    WriteText(file, stored);
    EXPECT_THROW(keys.GetOrCreateCipherKey("native"), StoreKeyError);
    EXPECT_FALSE(keys.ResolveCipherKey("native"));
    EXPECT_EQ(ReadText(file), stored);
}

TEST_F(KeyStoreTest, PlainKeyFileIsNotTrustedAndStaysUnchanged) {
    keys.GetOrCreateCipherKey("other");  // the user has a master key
    const std::string planted(LocalDbKeyStore::kKeySize, 'k');
    const fs::path file = keys.PathFor("native");
    WriteText(file, planted);
    EXPECT_THROW(keys.GetOrCreateCipherKey("native"), StoreKeyError);
    EXPECT_FALSE(keys.ResolveCipherKey("native"));
    EXPECT_EQ(ReadText(file), planted);
}

TEST_F(KeyStoreTest, KeyFolderOthersCanWriteIsRefused) {
    const auto key = keys.GetOrCreateCipherKey("native");
    fs::permissions(keys.Dir(), fs::perms(0775));
    EXPECT_THROW(keys.GetOrCreateCipherKey("native"), StoreKeyError);
    EXPECT_FALSE(keys.ResolveCipherKey("native"));
    EXPECT_THROW(keys.GetOrCreateCipherKey("fresh"), std::runtime_error);
    EXPECT_FALSE(keys.HasCipherKey("fresh"));
    fs::permissions(keys.Dir(), fs::perms(0700));
    EXPECT_EQ(keys.ResolveCipherKey("native"), key);
}

TEST_F(KeyStoreTest, ConcurrentCreatorsAgreeOnOneKey) {
    std::vector<crypto::SecretBytes> created(8);
    std::vector<std::thread> threads;
    for (auto& k : created)
        threads.emplace_back([this, &k] { k = keys.GetOrCreateCipherKey("__minimap_catalog"); });
    for (auto& t : threads)
        t.join();
    for (const auto& k : created)
        EXPECT_EQ(k, created.front());
    EXPECT_EQ(keys.ResolveCipherKey("__minimap_catalog"), created.front());
}

TEST_F(KeyStoreTest, PurgeCountsTheFilesItDeleted) {
    keys.GetOrCreateCipherKey("__mirror_erp");
    WriteText(keys.Dir() / "__bek___mirror_erp.bin", "x");
    EXPECT_EQ(keys.PurgeKeys("__mirror_erp"), 2);
    EXPECT_FALSE(keys.HasCipherKey("__mirror_erp"));
    EXPECT_EQ(keys.PurgeKeys("__mirror_erp"), 0);
}

}  // namespace
}  // namespace lumi::db
