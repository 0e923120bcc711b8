/*
 * Exercises the stored sign-in session from saving to clearing, using real files in a sandboxed
 * data folder. Save writes one protected record, SaveSelectedOrg changes only its organisation
 * part, and Load returns the session or nothing. Damaged, foreign or wrongly placed data has to
 * read as signed out, whereas a save that cannot be made private has to throw. Tests alter the
 * files or folder modes between those calls to reach each case.
 */
#include "lumi/state/session_store.hpp"

#include "lumi/log/log.hpp"
#include "lumi/platform/file_io.hpp"
#include "lumi/platform/os_crypto.hpp"
#include "lumi/platform/private_folder.hpp"
#include "lumi/testing/engine_sandbox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace lumi::state {
namespace {

namespace fs = std::filesystem;
using lumi::testing::ScopedEnv;

class SessionStoreTest : public lumi::testing::EngineSandbox {
  protected:
    // Saves a user with no picture or organisation, the common starting point. It throws whatever
    // Save throws, which the refusal tests rely on.
    static void SignIn() {
        SessionStore::Save("jwt-1", "a@example.com", "Kim", std::nullopt, std::nullopt, std::nullopt,
                           std::nullopt);
    }

    // Undoes the protection to expose the JSON itself. The purpose text must equal the one used
    // when saving, and the file must exist because the bytes are dereferenced unchecked.
    static std::string StoredJson() {
        auto bytes = platform::ReadFileBytes(SessionStore::FilePath());
        return std::string(crypto::AsText(platform::OsCrypto::Unprotect(*bytes, "LumiVern.Session.Blob.1")));
    }
};

TEST_F(SessionStoreTest, SavedSessionIsProtectedOwnerOnlyAndLoadsBack) {
    SessionStore::Save("jwt-1", "a@example.com", "김철수", "pic", "org-1", "Acme", "ko-KR");
    auto session = SessionStore::Load();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->Jwt, "jwt-1");
    EXPECT_EQ(session->Name, "김철수");
    EXPECT_EQ(session->SelectedOrgLocale, "ko-KR");
    // Save takes no time argument, so the store has to stamp the record itself; a zero or unset
    // value fails here.
    EXPECT_GT(session->SavedAt, 1700000000);

    const std::string raw = ReadText(SessionStore::FilePath());
    EXPECT_TRUE(LooksSealed(raw));
    EXPECT_EQ(raw.find("jwt-1"), std::string::npos);
    EXPECT_EQ(Mode(SessionStore::FilePath()), platform::kOwnerOnly);
    EXPECT_EQ(SessionStore::FilePath(), dataDir() / "session.bin");
}

TEST_F(SessionStoreTest, StoredRecordHasFieldsInOrderWithNulls) {
    SignIn();
    const std::string json = StoredJson();
    // rfind with position 0 can only match at the start, which makes this a prefix test. The text
    // stops before the SavedAt value because that changes with each run.
    EXPECT_EQ(
        json.rfind(
            R"({"Jwt":"jwt-1","Email":"a@example.com","Name":"Kim","Picture":null,"SelectedOrgId":null,)"
            R"("SelectedOrgName":null,"SelectedOrgLocale":null,"SavedAt":)",
            0),
        0u)
        << json;
}

TEST_F(SessionStoreTest, LegacyFileIsMigratedOnFirstLoad) {
    WriteText(
        SessionStore::LegacyPath(),
        R"({"Jwt":"old","Email":"e","Name":null,"Picture":null,"SelectedOrgId":"o","SelectedOrgName":"n",)"
        R"("SelectedOrgLocale":null,"SavedAt":5})");
    // Loading is what migrates: the record is rewritten to the protected file and the plain one is
    // removed. The second Load below can then only be served from the new file.
    auto session = SessionStore::Load();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->Jwt, "old");
    EXPECT_EQ(session->SelectedOrgId, "o");
    EXPECT_TRUE(fs::exists(SessionStore::FilePath()));
    EXPECT_FALSE(fs::exists(SessionStore::LegacyPath()));
    EXPECT_EQ(SessionStore::Load()->Jwt, "old");
}

TEST_F(SessionStoreTest, LegacyFileIsIgnoredOnceTheProtectedFileExists) {
    SignIn();
    WriteText(SessionStore::LegacyPath(), R"({"Jwt":"stale"})");
    // The legacy file is consulted only when there is no protected one, so an old token cannot
    // replace a newer sign-in.
    EXPECT_EQ(SessionStore::Load()->Jwt, "jwt-1");
}

TEST_F(SessionStoreTest, SelectionWithoutSessionLeavesNoFile) {
    SessionStore::SaveSelectedOrg("org-1", "Acme", "ko");
    EXPECT_FALSE(SessionStore::Load());
    // A selection has no user to belong to here, so it is dropped and no record without a token is
    // created.
    EXPECT_FALSE(fs::exists(SessionStore::FilePath()));
}

TEST_F(SessionStoreTest, NewSignInClearsTheOrganisationAndSelectionKeepsTheUser) {
    SignIn();
    SessionStore::SaveSelectedOrg("org-1", "Acme", "ja");
    EXPECT_EQ(SessionStore::Load()->SelectedOrgName, "Acme");
    EXPECT_EQ(SessionStore::Load()->Email, "a@example.com");

    // Save replaces the whole record: the empty organisation arguments erase "org-1" and nothing
    // is carried over from the previous user.
    SessionStore::Save("jwt-2", "b@example.com", "Lee", std::nullopt, std::nullopt, std::nullopt,
                       std::nullopt);
    const auto session = *SessionStore::Load();
    EXPECT_EQ(session.Jwt, "jwt-2");
    EXPECT_EQ(session.SelectedOrgId, std::nullopt);
    EXPECT_EQ(session.SelectedOrgName, std::nullopt);

    SessionStore::SaveSelectedOrg("org-2", "B", "en");
    // Passing nothing for all three values deselects the organisation, while the session itself
    // remains loadable.
    SessionStore::SaveSelectedOrg(std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(SessionStore::Load()->SelectedOrgId, std::nullopt);
}

TEST_F(SessionStoreTest, ClearRemovesBothFiles) {
    SignIn();
    WriteText(SessionStore::LegacyPath(), "{}");
    SessionStore::Clear();
    EXPECT_FALSE(SessionStore::Load());
    EXPECT_FALSE(fs::exists(SessionStore::FilePath()));
    EXPECT_FALSE(fs::exists(SessionStore::LegacyPath()));
    // Clearing again with both files already gone is not an error.
    EXPECT_NO_THROW(SessionStore::Clear());
}

TEST_F(SessionStoreTest, SessionOfAnotherAccountLoadsAsSignedOutAndStays) {
    if (!SwitchUserChangesTheProtectionKey()) GTEST_SKIP() << "needs a second Windows account";
    SignIn();
    const std::string stored = ReadText(SessionStore::FilePath());
    SwitchUser("other");
    // The first account's bytes are put back under the second account, whose key cannot open them.
    // Load must report signed out and leave the file as it was.
    WriteText(SessionStore::FilePath(), stored);
    EXPECT_FALSE(SessionStore::Load());
    EXPECT_EQ(ReadText(SessionStore::FilePath()), stored);
}

TEST_F(SessionStoreTest, DamagedFilesReadAsSignedOut) {
    SignIn();
    const std::string good = ReadText(SessionStore::FilePath());
    std::string flipped = good;
    // Flips the lowest bit of one byte and keeps the length, so only an integrity check can notice
    // it. The stored file must be longer than 40 bytes.
    flipped[40] = static_cast<char>(flipped[40] ^ 1);
    // The first four entries are empty, cut short, altered or filler behind a header; the rest are
    // unprotected text. That text ranges from wrong JSON types and invalid UTF-8 to 2 MiB of open
    // braces, and none of it may make Load throw.
    const std::string cases[] = {
        "",
        good.substr(0, good.size() / 2),
        flipped,
        "LVKC1\n" + std::string(40, 'x'),
        "null",
        "[]",
        R"({"Jwt":42})",
        R"({"Jwt":"j","SavedAt":"now"})",
        R"({"Jwt":"j","SavedAt":1.5})",
        "{\"Jwt\":\"\xff\"}",
        std::string(2u << 20, '{'),
    };
    for (const auto& content : cases) {
        WriteText(SessionStore::FilePath(), content);
        EXPECT_FALSE(SessionStore::Load()) << content.substr(0, 40);
    }
}

TEST_F(SessionStoreTest, PlainTextInTheProtectedFileReadsAsSignedOutAndIsLoggedWithoutContent) {
    std::vector<std::string> lines;
    // The sink refers to the local vector, so it has to be removed before the test returns. The
    // checks in between are EXPECTs, which do not return early.
    log::SetSink([&](log::Level level, std::string_view text) {
        if (level == log::Level::Debug) lines.emplace_back(text);
    });
    SignIn();  // the user has a master key: a planted file is refused all the same
    const std::string planted = R"({"Jwt":"planted-token","SavedAt":1})";
    WriteText(SessionStore::FilePath(), planted);
    EXPECT_FALSE(SessionStore::Load());
    EXPECT_EQ(ReadText(SessionStore::FilePath()), planted);
    log::SetSink(nullptr);
    // Without a line the loop below would pass without testing anything.
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines)
        EXPECT_EQ(line.find("planted-token"), std::string::npos) << line;
}

TEST_F(SessionStoreTest, DataFolderOfAnotherOwnerOrWritableByOthersHoldsNoSession) {
    SignIn();
    fs::permissions(dataDir(), fs::perms(0775));
    // Group write access alone is enough to hide a valid session and to make saving throw.
    EXPECT_FALSE(SessionStore::Load());
    EXPECT_THROW(SignIn(), platform::PrivateFolderError);

    fs::permissions(dataDir(), fs::perms(0755));  // an earlier version's folder: narrowed, then used
    // The session from before is still there, so neither the refused load nor the refused save
    // damaged it.
    EXPECT_EQ(SessionStore::Load()->Jwt, "jwt-1");
    EXPECT_EQ(Mode(dataDir()), fs::perms::owner_all);

    if (!CanHandToAnotherUser()) GTEST_SKIP() << "needs another user to hand a folder to";
    HandToAnotherUser(dataDir());
    EXPECT_FALSE(SessionStore::Load());
    EXPECT_THROW(SignIn(), platform::PrivateFolderError);
}

TEST_F(SessionStoreTest, SaveWithoutProtectionFailsAndWritesNothing) {
    if (!platform::OsCrypto::MasterKeyPath()) GTEST_SKIP() << "DPAPI keeps no key file that could be blocked";
    // LOCALAPPDATA is pointed at a plain file, so no key file can be created below it. Save must
    // then fail with OsCryptoError and not fall back to storing the session unprotected.
    WriteText(root() / "blocked", "x");
    ScopedEnv local("LOCALAPPDATA", (root() / "blocked").string());
    AppConfig::SetRoot((root() / "r").string());
    EXPECT_THROW(SignIn(), platform::OsCryptoError);
    EXPECT_FALSE(fs::exists(SessionStore::FilePath()));
}

TEST_F(SessionStoreTest, ReadersNeverMeetAPartialFile) {
    // A session must exist before the reader starts, or an early Load would rightly find nothing.
    SignIn();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) {
            // The email grows from 0 to 3980 characters, so successive files differ in length and
            // a half-written one would not load.
            SessionStore::Save("jwt-" + std::to_string(i), std::string(static_cast<std::size_t>(i) * 20, 'e'),
                               "n", std::nullopt, "o", "n", "l");
        }
        stop = true;
    });
    int reads = 0;
    while (!stop) {
        ASSERT_TRUE(SessionStore::Load()) << "after " << reads << " reads";
        ++reads;
    }
    writer.join();
}

}  // namespace
}  // namespace lumi::state
