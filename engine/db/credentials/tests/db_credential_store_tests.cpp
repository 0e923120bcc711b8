#include "lumi/db/db_credential_store.hpp"

#include "lumi/db/org_data_dir.hpp"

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
    const DbCredentialStore store{"org-a"};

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
    store.Save("erp_main", Sample());
    const fs::path file = store.Dir() / "erp_main.bin";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(Mode(file), platform::kOwnerOnly);
    EXPECT_EQ(ReadText(file).find("s3cr3t-pw"), std::string::npos);
    EXPECT_EQ(store.Resolve("erp_main"), Sample());

    Cred slack;
    slack.Engine = "slack";
    slack.AccessToken = "xoxb-1";
    slack.TokenExpiresAt = 1'900'000'000'000LL;
    store.Save("erp_main", slack);  // a re-attach replaces the record
    EXPECT_EQ(store.Resolve("erp_main"), slack);
}

TEST_F(CredentialStoreTest, RecordKeepsFieldOrderWithNulls) {
    EXPECT_EQ(CredToJson(Sample()).dump(),
              R"({"Engine":"postgres","Host":"10.0.0.5","Port":5432,"Database":"erp","User":"reader",)"
              R"("Password":"s3cr3t-pw","ConnectionString":null,"FilePath":null,"CipherKeyRef":null,)"
              R"("AccessToken":null,"RefreshToken":null,"TokenExpiresAt":null})");
}

TEST_F(CredentialStoreTest, MissingOrDamagedFilesResolveToNothing) {
    EXPECT_FALSE(store.Resolve("missing"));
    store.Save("a", Sample());
    const std::string good = ReadText(store.PathFor("a"));
    const std::string cases[] = {"",
                                 good.substr(0, 30),
                                 good.substr(0, good.size() - 1),
                                 "{\"Engine\":1}",
                                 "{\"Engine\":\"x\",\"Port\":99999999999}",
                                 "{\"Engine\":\"x\",\"Port\":\"5432\"}",
                                 "[1]"};
    for (const auto& content : cases) {
        WriteText(store.PathFor("a"), content);
        EXPECT_FALSE(store.Resolve("a")) << content.substr(0, 30);
    }
    if (!SwitchUserChangesTheProtectionKey()) GTEST_SKIP() << "needs a second Windows account";
    SwitchUser("other");
    WriteText(store.PathFor("a"), good);
    EXPECT_FALSE(store.Resolve("a"));
    EXPECT_EQ(ReadText(store.PathFor("a")), good);
}

TEST_F(CredentialStoreTest, PlainCredentialFileIsNotTrustedAndIsLoggedWithoutContent) {
    std::vector<std::string> lines;
    log::SetSink([&](log::Level, std::string_view text) { lines.emplace_back(text); });
    store.Save("a",
               Sample());  // the user has a master key: a planted file is refused all the same
    const std::string planted = CredToJson(Sample()).dump();
    WriteText(store.PathFor("a"), planted);
    EXPECT_FALSE(store.Resolve("a"));
    EXPECT_EQ(ReadText(store.PathFor("a")), planted);
    log::SetSink(nullptr);
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines)
        EXPECT_EQ(line.find("s3cr3t-pw"), std::string::npos) << line;
}

TEST_F(CredentialStoreTest, FolderOthersCanWriteHoldsNoCredential) {
    store.Save("a", Sample());
    fs::permissions(store.Dir(), fs::perms(0777));
    EXPECT_FALSE(store.Resolve("a"));
    EXPECT_THROW(store.Save("b", Sample()), std::runtime_error);
    EXPECT_FALSE(fs::exists(store.PathFor("b")));
}

// Two organisations that name a connection alike each keep their own login.
TEST_F(CredentialStoreTest, EachOrganisationKeepsItsOwnLoginForTheSameName) {
    const DbCredentialStore other{"org-b"};
    Cred theirs = Sample();
    theirs.Host = "10.9.9.9";
    theirs.Password = "their-pw";
    store.Save("duzon", Sample());
    other.Save("duzon", theirs);
    EXPECT_EQ(store.Resolve("duzon"), Sample());
    EXPECT_EQ(other.Resolve("duzon"), theirs);
    EXPECT_NE(store.PathFor("duzon"), other.PathFor("duzon"));

    other.Delete("duzon");
    EXPECT_EQ(store.Resolve("duzon"), Sample());
    EXPECT_EQ(store.ListRefs(), std::vector<std::string>{"duzon"});
    EXPECT_TRUE(other.ListRefs().empty());
    EXPECT_THROW(DbCredentialStore{""}, OrgDataError);
}

TEST_F(CredentialStoreTest, ListAndDeleteWorkOnSafeRefs) {
    EXPECT_TRUE(store.ListRefs().empty());
    store.Save("b/x", Sample());
    store.Save("a", Sample());
    WriteText(store.Dir() / "notes.txt", "ignored");
    fs::create_directories(store.Dir() / "keys");
    auto refs = store.ListRefs();
    std::sort(refs.begin(), refs.end());
    EXPECT_EQ(refs, (std::vector<std::string>{"a", "b_x"}));

    store.Delete("b/x");
    store.Delete("never-there");
    EXPECT_EQ(store.ListRefs(), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace lumi::db
