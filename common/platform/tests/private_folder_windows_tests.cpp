/*
 * Checks the private-folder rules on Windows by editing real access lists. Folders start out as
 * CreatePrivateDirectories makes them, and the fixture then grants everyone chosen rights on top,
 * so each case differs from a private folder by that one entry. The tests look at the reported
 * problem, the exception thrown, or the access list as Mode translates it into permission bits.
 * Creation is thus both the setup for most cases and the subject of a test of its own.
 */
#include "lumi/platform/file_io.hpp"
#include "lumi/platform/private_folder.hpp"
#include "lumi/testing/user_sandbox.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>

// The Windows half of the private-folder rules: owner and access list instead of owner and mode bits.
namespace lumi::platform {
namespace {

namespace fs = std::filesystem;
using lumi::testing::UserSandbox;

class PrivateFolderTest : public UserSandbox {
  protected:
    // Uses the function under test for setup, so a fault in CreatePrivateDirectories can show up
    // in the other tests as well.
    fs::path OwnFolder(const std::string& name) {
        const fs::path dir = root() / name;
        CreatePrivateDirectories(dir);
        return dir;
    }
    // Adds an entry for everyone with `rights` to the folder's access list.
    static void Share(const fs::path& dir, DWORD rights) {
        BYTE everyone[SECURITY_MAX_SID_SIZE];
        // In and out: the buffer's capacity going in, the SID's length coming out.
        DWORD size = sizeof everyone;
        ASSERT_TRUE(::CreateWellKnownSid(WinWorldSid, nullptr, everyone, &size));
        PACL old = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        // `old` points into `descriptor` and is not an allocation of its own. The descriptor must
        // therefore live until SetEntriesInAclW has read the list, and only the descriptor is
        // freed.
        ASSERT_EQ(::GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                          nullptr, &old, nullptr, &descriptor),
                  ERROR_SUCCESS);
        EXPLICIT_ACCESSW access{};
        access.grfAccessPermissions = rights;
        // GRANT_ACCESS merges with the entries already there, so the owner keeps access;
        // SET_ACCESS would replace what the trustee had.
        access.grfAccessMode = GRANT_ACCESS;
        // The entry covers the folder alone and does not pass to files or folders created in it
        // later.
        access.grfInheritance = NO_INHERITANCE;
        access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
        access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
        // With TRUSTEE_IS_SID this field carries a pointer to the SID, not a name, hence the cast.
        access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(everyone);
        PACL shared = nullptr;
        ASSERT_EQ(::SetEntriesInAclW(1, &access, old, &shared), ERROR_SUCCESS);
        // SetNamedSecurityInfoW takes a non-const string, so it gets a copy it may write to.
        std::wstring name = dir.wstring();
        ASSERT_EQ(::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                          nullptr, shared, nullptr),
                  ERROR_SUCCESS);
        ::LocalFree(shared);
        ::LocalFree(descriptor);
    }
    // If an ASSERT in Share fails, the folder is still returned, perhaps unshared, and the test
    // goes on with the failure recorded.
    fs::path SharedFolder(const std::string& name, DWORD rights) {
        const fs::path dir = OwnFolder(name);
        Share(dir, rights);
        return dir;
    }
};

// Lets others list and enter the folder but holds no right to add, change or delete anything in
// it.
constexpr DWORD kRead = FILE_GENERIC_READ | FILE_TRAVERSE;

TEST_F(PrivateFolderTest, OnlyTheUsersOwnUnsharedFolderIsPrivate) {
    struct Case {
        const char* name;
        DWORD othersMay;      // 0: nobody else has an entry
        const char* problem;  // a part of the expected text; nullptr when the folder is fine
    };
    const Case cases[] = {
        {"owner-only", 0, nullptr},
        {"readable-by-others", kRead, nullptr},
        {"others-write", FILE_GENERIC_WRITE | kRead, "writable by other users"},
        {"others-full-control", GENERIC_ALL, "writable by other users"},
    };
    for (const auto& c : cases) {
        // Zero skips Share altogether, so the access list stays exactly as creation left it.
        const fs::path dir = c.othersMay == 0 ? OwnFolder(c.name) : SharedFolder(c.name, c.othersMay);
        const auto problem = PrivateFolderProblem(dir);
        if (c.problem == nullptr) {
            EXPECT_EQ(problem, std::nullopt) << c.name;
        } else {
            ASSERT_TRUE(problem) << c.name;
            EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
            EXPECT_NE(problem->find(c.name), std::string::npos) << *problem;
        }
    }
    EXPECT_EQ(PrivateFolderProblem(root() / "missing"), std::nullopt);
    WriteText(root() / "a-file", "x");
    EXPECT_NE(PrivateFolderProblem(root() / "a-file")->find("not a folder"), std::string::npos);
}

TEST_F(PrivateFolderTest, CheckRefusesSharedFoldersUnchanged) {
    const fs::path shared = SharedFolder("shared", FILE_GENERIC_WRITE | kRead);
    EXPECT_THROW(CheckPrivateFolder(shared), PrivateFolderError);
    // The write bit for others is still there after the exception, so the refusal did not quietly
    // repair the folder.
    EXPECT_EQ(Mode(shared) & fs::perms::others_write, fs::perms::others_write);
    EXPECT_NO_THROW(CheckPrivateFolder(root() / "missing"));
}

TEST_F(PrivateFolderTest, CheckNarrowsFoldersOthersCanRead) {
    if (UnderWine())
        GTEST_SKIP() << "Wine keeps access lists as Unix mode bits and leaves others' bits when narrowed";
    const fs::path readable = SharedFolder("readable", kRead);
    // Confirms that sharing took effect; otherwise the check after narrowing would pass on a
    // folder that was private all along.
    EXPECT_EQ(Mode(readable) & fs::perms::others_read, fs::perms::others_read);
    CheckPrivateFolder(readable);
    EXPECT_EQ(Mode(readable), fs::perms::owner_all);
}

TEST_F(PrivateFolderTest, NewPrivateFoldersAndTheirFilesAreTheUsersAlone) {
    CreatePrivateDirectories(root() / "a" / "b");
    EXPECT_EQ(Mode(root() / "a"), fs::perms::owner_all);
    EXPECT_EQ(Mode(root() / "a" / "b"), fs::perms::owner_all);
    // Files are written one level down and in the parent, through both the atomic and the
    // appending writer, and each must end up with kOwnerOnly.
    WriteFileAtomic(root() / "a" / "b" / "secret.bin", crypto::AsBytes("x"));
    EXPECT_EQ(Mode(root() / "a" / "b" / "secret.bin"), kOwnerOnly);
    AppendToPrivateFile(root() / "a" / "log.txt", "line\n");
    EXPECT_EQ(Mode(root() / "a" / "log.txt"), kOwnerOnly);

    EXPECT_THROW(CreatePrivateDirectories(SharedFolder("shared", GENERIC_ALL)), PrivateFolderError);
}

// Finer rights (others may add entries but not remove ours, as at the root of the system drive) are not
// tested: Wine keeps access lists as the Unix mode bits of the file, which cannot express them.
TEST_F(PrivateFolderTest, ParentFolderMayNotLetOthersRemoveEntries) {
    EXPECT_EQ(ParentFolderProblem(OwnFolder("own")), std::nullopt);
    EXPECT_EQ(ParentFolderProblem(SharedFolder("readable", kRead)), std::nullopt);
    EXPECT_EQ(ParentFolderProblem(root() / "missing"), std::nullopt);
    // Only the rights are shared, as Share leaves the owner alone. GENERIC_ALL includes deleting
    // children, which kRead above lacks.
    EXPECT_TRUE(ParentFolderProblem(SharedFolder("others-own-it", GENERIC_ALL)));
}

}  // namespace
}  // namespace lumi::platform
