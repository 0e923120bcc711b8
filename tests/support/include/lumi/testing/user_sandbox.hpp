#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace lumi::testing {

// Sets an environment variable for the life of the object and restores the earlier value afterwards.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string _name;
    std::optional<std::string> _saved;
};

// A fresh temporary folder, removed with everything in it at the end of the test.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return _path; }

  private:
    std::filesystem::path _path;
};

// A test whose user folders (local app data, app data, home) all live in a temporary folder, so nothing
// touches the real profile and every test starts from an empty one.
class UserSandbox : public ::testing::Test {
  public:
    static std::string ReadText(const std::filesystem::path& file);
    // Creates the parent folders as needed.
    static void WriteText(const std::filesystem::path& file, const std::string& text);
    // The access rules of `file` as permission bits (on Windows: the owner's bits for the current user's
    // entries in its access list, the others' bits for anyone else's).
    static std::filesystem::perms Mode(const std::filesystem::path& file);
    // Handing a file to another user needs the administrator of a POSIX system; Wine runs one account.
    static bool CanHandToAnotherUser();
    // Whether this Windows program runs under Wine, whose emulation some tests cannot rely on.
    static bool UnderWine();
    static void HandToAnotherUser(const std::filesystem::path& file);
    // Whether `raw` has the form of data the OS protection sealed: the envelope here, a DPAPI blob on
    // Windows.
    static bool LooksSealed(const std::string& raw);
    // Whether another account's protected data stays closed to this one in a sandbox: here the master key
    // is in the sandbox's folders; DPAPI's key is the Windows account's, which a sandbox cannot switch.
    static bool SwitchUserChangesTheProtectionKey();

  protected:
    UserSandbox();

    const std::filesystem::path& root() const { return _temp.path(); }
    std::filesystem::path localAppData() const { return root() / "local"; }
    std::filesystem::path appData() const { return root() / "roaming"; }

    // Points the user folders at another sandbox, as another OS account on the same machine would see.
    void SwitchUser(const std::string& name);

    // Programs this test starts see no stored user settings, and what they store is gone after the test.
    // (Windows: they read the real user registry, so the tests that start them take turns; see the lock
    // in their CMake registration.)
    void StartChildrenWithoutUserSettings();

  private:
    TempDir _temp;
    std::map<std::string, std::unique_ptr<ScopedEnv>> _env;
    // Windows: this process's view of the user's registry, redirected to a key of the sandbox's own.
    std::shared_ptr<void> _registry;
    // Windows: the real registry's product key, set aside while this test's programs run.
    std::shared_ptr<void> _childSettings;
    void Set(const std::string& name, const std::filesystem::path& value);
};

}  // namespace lumi::testing
