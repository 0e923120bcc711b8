#include "lumi/db/local_db_key_store.hpp"

#include "lumi/platform/file_io.hpp"
#include "lumi/testing/engine_sandbox.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace lumi::db {
namespace {

namespace fs = std::filesystem;

class KeyStoreTest : public lumi::testing::EngineSandbox {};

TEST_F(KeyStoreTest, KeyIsCreatedOnceAndReadBack) {
    EXPECT_FALSE(LocalDbKeyStore::HasCipherKey("native"));
    EXPECT_FALSE(LocalDbKeyStore::ResolveCipherKey("native"));
    const auto key = LocalDbKeyStore::GetOrCreateCipherKey("native");
    EXPECT_EQ(key.size(), 32u);
    EXPECT_TRUE(LocalDbKeyStore::HasCipherKey("native"));
    EXPECT_EQ(LocalDbKeyStore::GetOrCreateCipherKey("native"), key);
    EXPECT_EQ(LocalDbKeyStore::ResolveCipherKey("native"), key);
    EXPECT_NE(LocalDbKeyStore::GetOrCreateCipherKey("__mirror_erp"), key);

    const fs::path file = LocalDbKeyStore::Dir() / "__cipher_native.bin";
    EXPECT_EQ(LocalDbKeyStore::PathFor("native"), file);
    EXPECT_EQ(Mode(file), platform::kOwnerOnly);
    EXPECT_EQ(LocalDbKeyStore::Dir(), dataDir() / "db" / "keys");
}

TEST_F(KeyStoreTest, UnreadableKeyFileIsNeverReplaced) {
    LocalDbKeyStore::GetOrCreateCipherKey("native");
    const std::string stored = ReadText(LocalDbKeyStore::PathFor("native"));

    WriteText(LocalDbKeyStore::PathFor("native"), "");
    EXPECT_THROW(LocalDbKeyStore::GetOrCreateCipherKey("native"), StoreKeyError);
    EXPECT_EQ(ReadText(LocalDbKeyStore::PathFor("native")), "");

    if (!SwitchUserChangesTheProtectionKey()) GTEST_SKIP() << "needs a second Windows account";
    SwitchUser("other");  // the account's protection key changed
    const fs::path file = LocalDbKeyStore::PathFor("native");
    WriteText(file, stored);
    EXPECT_THROW(LocalDbKeyStore::GetOrCreateCipherKey("native"), StoreKeyError);
    EXPECT_FALSE(LocalDbKeyStore::ResolveCipherKey("native"));
    EXPECT_EQ(ReadText(file), stored);
}

TEST_F(KeyStoreTest, PlainKeyFileIsNotTrustedAndStaysUnchanged) {
    LocalDbKeyStore::GetOrCreateCipherKey("other");  // the user has a master key
    const std::string planted(LocalDbKeyStore::kKeySize, 'k');
    const fs::path file = LocalDbKeyStore::PathFor("native");
    WriteText(file, planted);
    EXPECT_THROW(LocalDbKeyStore::GetOrCreateCipherKey("native"), StoreKeyError);
    EXPECT_FALSE(LocalDbKeyStore::ResolveCipherKey("native"));
    EXPECT_EQ(ReadText(file), planted);
}

TEST_F(KeyStoreTest, KeyFolderOthersCanWriteIsRefused) {
    const auto key = LocalDbKeyStore::GetOrCreateCipherKey("native");
    fs::permissions(LocalDbKeyStore::Dir(), fs::perms(0775));
    EXPECT_THROW(LocalDbKeyStore::GetOrCreateCipherKey("native"), StoreKeyError);
    EXPECT_FALSE(LocalDbKeyStore::ResolveCipherKey("native"));
    EXPECT_THROW(LocalDbKeyStore::GetOrCreateCipherKey("fresh"), std::runtime_error);
    EXPECT_FALSE(LocalDbKeyStore::HasCipherKey("fresh"));
    fs::permissions(LocalDbKeyStore::Dir(), fs::perms(0700));
    EXPECT_EQ(LocalDbKeyStore::ResolveCipherKey("native"), key);
}

TEST_F(KeyStoreTest, ConcurrentCreatorsAgreeOnOneKey) {
    std::vector<crypto::SecretBytes> keys(8);
    std::vector<std::thread> threads;
    for (auto& k : keys)
        threads.emplace_back([&k] { k = LocalDbKeyStore::GetOrCreateCipherKey("__minimap_catalog"); });
    for (auto& t : threads)
        t.join();
    for (const auto& k : keys)
        EXPECT_EQ(k, keys.front());
    EXPECT_EQ(LocalDbKeyStore::ResolveCipherKey("__minimap_catalog"), keys.front());
}

TEST_F(KeyStoreTest, PurgeCountsTheFilesItDeleted) {
    LocalDbKeyStore::GetOrCreateCipherKey("__mirror_erp");
    WriteText(LocalDbKeyStore::Dir() / "__bek___mirror_erp.bin", "x");
    EXPECT_EQ(LocalDbKeyStore::PurgeKeys("__mirror_erp"), 2);
    EXPECT_FALSE(LocalDbKeyStore::HasCipherKey("__mirror_erp"));
    EXPECT_EQ(LocalDbKeyStore::PurgeKeys("__mirror_erp"), 0);
}

}  // namespace
}  // namespace lumi::db
