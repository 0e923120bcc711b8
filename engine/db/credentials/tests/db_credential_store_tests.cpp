#include "lumi/db/db_credential_store.hpp"

#include "lumi/log/log.hpp"
#include "lumi/platform/file_io.hpp"
#include "lumi/testing/engine_sandbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace lumi::db {
namespace {

namespace fs = std::filesystem;

class CredentialStoreTest : public lumi::testing::EngineSandbox {
  protected:
    static Cred Sample() {
        Cred c;
        c.Engine = "postgres";
        c.Host = "10.0.0.5";
        c.Port = 5432;
        c.Database = "erp";
        c.User = "reader";
        c.Password = "s3cr3t-pw";
        return c;
    }
};

TEST_F(CredentialStoreTest, SavedCredentialIsProtectedAndResolvesBack) {
    DbCredentialStore::Save("erp_main", Sample());
    const fs::path file = DbCredentialStore::Dir() / "erp_main.bin";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(Mode(file), platform::kOwnerOnly);
    EXPECT_EQ(ReadText(file).find("s3cr3t-pw"), std::string::npos);
    EXPECT_EQ(DbCredentialStore::Resolve("erp_main"), Sample());

    Cred slack;
    slack.Engine = "slack";
    slack.AccessToken = "xoxb-1";
    slack.TokenExpiresAt = 1'900'000'000'000LL;
    DbCredentialStore::Save("erp_main", slack);  // a re-attach replaces the record
    EXPECT_EQ(DbCredentialStore::Resolve("erp_main"), slack);
}

TEST_F(CredentialStoreTest, RecordKeepsFieldOrderWithNulls) {
    EXPECT_EQ(CredToJson(Sample()).dump(),
              R"({"Engine":"postgres","Host":"10.0.0.5","Port":5432,"Database":"erp","User":"reader",)"
              R"("Password":"s3cr3t-pw","ConnectionString":null,"FilePath":null,"CipherKeyRef":null,)"
              R"("AccessToken":null,"RefreshToken":null,"TokenExpiresAt":null})");
}

TEST_F(CredentialStoreTest, MissingOrDamagedFilesResolveToNothing) {
    EXPECT_FALSE(DbCredentialStore::Resolve("missing"));
    DbCredentialStore::Save("a", Sample());
    const std::string good = ReadText(DbCredentialStore::PathFor("a"));
    const std::string cases[] = {"",
                                 good.substr(0, 30),
                                 good.substr(0, good.size() - 1),
                                 "{\"Engine\":1}",
                                 "{\"Engine\":\"x\",\"Port\":99999999999}",
                                 "{\"Engine\":\"x\",\"Port\":\"5432\"}",
                                 "[1]"};
    for (const auto& content : cases) {
        WriteText(DbCredentialStore::PathFor("a"), content);
        EXPECT_FALSE(DbCredentialStore::Resolve("a")) << content.substr(0, 30);
    }
    if (!SwitchUserChangesTheProtectionKey()) GTEST_SKIP() << "needs a second Windows account";
    SwitchUser("other");
    WriteText(DbCredentialStore::PathFor("a"), good);
    EXPECT_FALSE(DbCredentialStore::Resolve("a"));
    EXPECT_EQ(ReadText(DbCredentialStore::PathFor("a")), good);
}

TEST_F(CredentialStoreTest, PlainCredentialFileIsNotTrustedAndIsLoggedWithoutContent) {
    std::vector<std::string> lines;
    log::SetSink([&](log::Level, std::string_view text) { lines.emplace_back(text); });
    DbCredentialStore::Save("a",
                            Sample());  // the user has a master key: a planted file is refused all the same
    const std::string planted = CredToJson(Sample()).dump();
    WriteText(DbCredentialStore::PathFor("a"), planted);
    EXPECT_FALSE(DbCredentialStore::Resolve("a"));
    EXPECT_EQ(ReadText(DbCredentialStore::PathFor("a")), planted);
    log::SetSink(nullptr);
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines)
        EXPECT_EQ(line.find("s3cr3t-pw"), std::string::npos) << line;
}

TEST_F(CredentialStoreTest, FolderOthersCanWriteHoldsNoCredential) {
    DbCredentialStore::Save("a", Sample());
    fs::permissions(DbCredentialStore::Dir(), fs::perms(0777));
    EXPECT_FALSE(DbCredentialStore::Resolve("a"));
    EXPECT_THROW(DbCredentialStore::Save("b", Sample()), std::runtime_error);
    EXPECT_FALSE(fs::exists(DbCredentialStore::PathFor("b")));
}

TEST_F(CredentialStoreTest, ListAndDeleteWorkOnSafeRefs) {
    EXPECT_TRUE(DbCredentialStore::ListRefs().empty());
    DbCredentialStore::Save("b/x", Sample());
    DbCredentialStore::Save("a", Sample());
    WriteText(DbCredentialStore::Dir() / "notes.txt", "ignored");
    fs::create_directories(DbCredentialStore::Dir() / "keys");
    auto refs = DbCredentialStore::ListRefs();
    std::sort(refs.begin(), refs.end());
    EXPECT_EQ(refs, (std::vector<std::string>{"a", "b_x"}));

    DbCredentialStore::Delete("b/x");
    DbCredentialStore::Delete("never-there");
    EXPECT_EQ(DbCredentialStore::ListRefs(), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace lumi::db
