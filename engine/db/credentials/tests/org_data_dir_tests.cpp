#include "lumi/db/org_data_dir.hpp"

#include "lumi/db/db_credential_store.hpp"
#include "lumi/db/local_db_key_store.hpp"
#include "lumi/testing/engine_sandbox.hpp"

#include <gtest/gtest.h>

#include <set>

namespace lumi::db {
namespace {

namespace fs = std::filesystem;

TEST(OrgFolderName, NamesEachOrganisationAloneAndSafely) {
    const struct {
        std::string id;
        std::string folder;
    } cases[] = {
        {"org-7f3a_1", "org-7f3a_1"},
        {"Org", "%4Frg"},  // a file system that ignores case must not join "Org" and "org"
        {"org", "org"},
        {"a/b", "a%2Fb"},
        {"a\\b", "a%5Cb"},
        {"..", "%2E%2E"},
        {"a%2Fb", "a%252%46b"},
        {"a b", "a%20b"},
        {"회사", "%ED%9A%8C%EC%82%AC"},
    };
    std::set<std::string> folders;
    for (const auto& c : cases) {
        EXPECT_EQ(OrgFolderName(c.id), c.folder) << c.id;
        folders.insert(c.folder);
    }
    EXPECT_EQ(folders.size(), std::size(cases));
    EXPECT_THROW(OrgFolderName(""), OrgDataError);
    EXPECT_EQ(OrgDbSubdir("a/b"), fs::path("orgs") / "a%2Fb" / "db");
}

class LegacyAdoptionTest : public lumi::testing::EngineSandbox {
  protected:
    // The layout before organisations had folders: a saved login, a store key and the native store.
    void WriteLegacyLayout() {
        WriteText(dataDir() / "db" / "duzon.bin", "login");
        WriteText(dataDir() / "db" / "keys" / "__cipher_native.bin", "key");
        WriteText(dataDir() / "db" / "native.db", "rows");
    }
};

TEST_F(LegacyAdoptionTest, TheFirstSelectedOrganisationGetsTheOldDataOnceAndWhole) {
    WriteLegacyLayout();
    PrepareOrgDbDir("org-a");

    const fs::path mine = OrgDbDir("org-a");
    EXPECT_FALSE(fs::exists(dataDir() / "db"));
    EXPECT_EQ(ReadText(mine / "duzon.bin"), "login");
    EXPECT_EQ(ReadText(mine / "keys" / "__cipher_native.bin"), "key");
    EXPECT_EQ(ReadText(mine / "native.db"), "rows");
    EXPECT_TRUE(IsKnownOrg(dataDir(), "org-a"));

    // A second start, and another organisation's first selection, change nothing of it.
    PrepareOrgDbDir("org-a");
    PrepareOrgDbDir("org-b");
    EXPECT_EQ(ReadText(mine / "native.db"), "rows");
    EXPECT_TRUE(IsKnownOrg(dataDir(), "org-b"));
    EXPECT_TRUE(fs::is_empty(OrgDbDir("org-b")));
    EXPECT_FALSE(fs::exists(DbCredentialStore("org-b").PathFor("duzon")));
    EXPECT_FALSE(LocalDbKeyStore("org-b").HasCipherKey("native"));
}

TEST_F(LegacyAdoptionTest, AnOrganisationWithAFolderKeepsItsOwnAndTheOldDataStaysAside) {
    PrepareOrgDbDir("org-a");
    WriteText(OrgDbDir("org-a") / "native.db", "mine");
    WriteLegacyLayout();

    EXPECT_EQ(AdoptLegacyDbDir(dataDir(), "org-a"), LegacyAdoption::KeptAside);
    PrepareOrgDbDir("org-a");
    EXPECT_EQ(ReadText(OrgDbDir("org-a") / "native.db"), "mine");
    EXPECT_EQ(ReadText(dataDir() / "db" / "native.db"), "rows");
    EXPECT_EQ(AdoptLegacyDbDir(dataDir(), "org-b"), LegacyAdoption::Adopted);
    EXPECT_EQ(AdoptLegacyDbDir(dataDir(), "org-b"), LegacyAdoption::NothingToAdopt);
    EXPECT_EQ(ReadText(OrgDbDir("org-b") / "native.db"), "rows");
}

TEST_F(LegacyAdoptionTest, NoOrganisationIsKnownBeforeItsFirstSelection) {
    EXPECT_FALSE(IsKnownOrg(dataDir(), ""));
    EXPECT_FALSE(IsKnownOrg(dataDir(), "org-a"));
    EXPECT_THROW(PrepareOrgDbDir(""), OrgDataError);
    EXPECT_FALSE(fs::exists(dataDir() / "orgs"));
}

}  // namespace
}  // namespace lumi::db
