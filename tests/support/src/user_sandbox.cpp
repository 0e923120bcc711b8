/*
 * Gives a test a throwaway user: a temporary folder, environment variables that point into it and,
 * on Windows, a redirected registry key. Switching user makes a home folder under the root,
 * replaces the registry redirection, then sets the variables through scoped objects that remember
 * the values they displace. Undoing is left to the destructors of the objects that hold each
 * change. The environment and the registry override belong to the whole process, so two sandboxes
 * alive at once would overwrite each other's state.
 */
#include "lumi/testing/user_sandbox.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#else
#include <unistd.h>
#endif

namespace lumi::testing {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// The char8_t string makes fs::path decode the bytes as UTF-8; a plain std::string would be read
// in the ANSI code page.
std::wstring Wide(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end())).wstring();
}
#endif

// Values are UTF-8 on both systems (Windows' narrow environment is in the ANSI code page).
std::optional<std::string> GetVariable(const std::string& name) {
#ifdef _WIN32
    const wchar_t* value = ::_wgetenv(Wide(name).c_str());
    if (value == nullptr) return std::nullopt;
    const std::u8string text = fs::path(value).u8string();
    return std::string(text.begin(), text.end());
#else
    const char* value = std::getenv(name.c_str());
    // Unset gives nullopt and set-but-empty gives "", so a later restore can tell the two apart.
    return value ? std::optional<std::string>(value) : std::nullopt;
#endif
}

// nullopt removes the variable, which is how one that was unset before the test becomes unset
// again.
void SetVariable(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
    // An empty value removes the variable.
    ::_wputenv_s(Wide(name).c_str(), value ? Wide(*value).c_str() : L"");
#else
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
#endif
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : _name(std::move(name)) {
    // The old value must be read before the new one is written, or the destructor would restore
    // the test's own value. Scopes for one name must therefore end in the reverse order of their
    // creation.
    _saved = GetVariable(_name);
    SetVariable(_name, value);
}

ScopedEnv::~ScopedEnv() {
    SetVariable(_name, _saved);
}

TempDir::TempDir() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, "lumi-test-%08x", static_cast<unsigned>(random()));
        const fs::path candidate = fs::temp_directory_path() / name;
        // False means that the folder already exists, so a name in use is skipped and the next
        // random one tried; a folder made by someone else is not adopted.
        if (fs::create_directory(candidate)) {
            // Owner-only, as mkdtemp makes it: tests of private folders start from a private one.
            fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace);
            _path = candidate;
            return;
        }
    }
    throw std::runtime_error("no temporary folder could be made");
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken its own rights to the folder away, and removal needs them back. The
    // error_code overloads keep a failed cleanup from throwing out of the destructor.
    fs::permissions(_path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(_path, ec);
}

UserSandbox::UserSandbox() {
    SwitchUser("user");
}

void UserSandbox::Set(const std::string& name, const fs::path& value) {
    // The old scope has to end before the new one begins. Say HOME was /home/me and is now R/user:
    // without this reset, setting R/other would save R/user, write R/other, and then the
    // assignment would destroy the old scope, which writes /home/me back over it.
    _env[name].reset();
    const std::u8string text = value.u8string();
    _env[name] = std::make_unique<ScopedEnv>(name, std::string(text.begin(), text.end()));
}

#ifdef _WIN32
namespace {

// Settings the product keeps in HKEY_CURRENT_USER land in a throwaway key for the life of the sandbox.
std::shared_ptr<void> RedirectUserRegistry(const fs::path& sandbox, const std::string& user) {
    // One key for each pair of sandbox folder and user, so sandboxes with different folder names
    // do not share settings.
    const std::wstring path =
        L"Software\\lumivern-tests\\" + sandbox.filename().wstring() + L"\\" + Wide(user);
    // Any earlier override is lifted first, so the new key is made in the user's own hive and not
    // inside another redirected key.
    HKEY real = nullptr;
    ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    if (::RegOpenCurrentUser(KEY_ALL_ACCESS, &real) != ERROR_SUCCESS)
        throw std::runtime_error("no user registry");
    HKEY key = nullptr;
    const LSTATUS rc = ::RegCreateKeyExW(real, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                         KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS || ::RegOverridePredefKey(HKEY_CURRENT_USER, key) != ERROR_SUCCESS)
        throw std::runtime_error("the user registry cannot be redirected");
    // The redirection lasts as long as this pointer. Its deleter lifts the override before it
    // closes and deletes the key, and keeps the real hive's handle open until then because the
    // delete is relative to it.
    return std::shared_ptr<void>(key, [real, path](void* opened) {
        ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
        ::RegCloseKey(static_cast<HKEY>(opened));
        ::RegDeleteTreeW(real, path.c_str());
        ::RegCloseKey(real);
    });
}

// Copies the key `from` of `real`, with everything under it, to `to`; false when there is no `from`.
bool CopyKeyTree(HKEY real, const std::wstring& from, const std::wstring& to) {
    HKEY source = nullptr;
    HKEY target = nullptr;
    bool copied = false;
    // The target is created only once the source has opened, so a missing source leaves no empty
    // key behind.
    if (::RegOpenKeyExW(real, from.c_str(), 0, KEY_READ, &source) == ERROR_SUCCESS &&
        ::RegCreateKeyExW(real, to.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                          &target, nullptr) == ERROR_SUCCESS)
        copied = ::RegCopyTreeW(source, nullptr, target) == ERROR_SUCCESS;
    if (source) ::RegCloseKey(source);
    if (target) ::RegCloseKey(target);
    return copied;
}

// A program the test starts reads the real user registry (the redirection above is this process's alone).
// The product's real key is copied aside and removed, so such a program starts from no settings; at the
// end what it stored goes and the copy comes back.
std::shared_ptr<void> SetAsideRealUserSettings(const fs::path& sandbox) {
    const std::wstring product = L"Software\\lumivern";
    // A sibling of the sandbox's own key, not a child of it, so deleting a redirected user key
    // leaves the copy alone.
    const std::wstring saved = L"Software\\lumivern-tests\\" + sandbox.filename().wstring() + L"-saved";
    HKEY real = nullptr;
    if (::RegOpenCurrentUser(KEY_ALL_ACCESS, &real) != ERROR_SUCCESS)
        throw std::runtime_error("no user registry");
    const bool had = CopyKeyTree(real, product, saved);
    ::RegDeleteTreeW(real, product.c_str());
    return std::shared_ptr<void>(real, [product, saved, had](void* key) {
        const auto realKey = static_cast<HKEY>(key);
        ::RegDeleteTreeW(realKey, product.c_str());
        // Without a copy, deleting what the started programs stored is all there is to do.
        if (had) {
            CopyKeyTree(realKey, saved, product);
            ::RegDeleteTreeW(realKey, saved.c_str());
        }
        ::RegCloseKey(realKey);
    });
}

}  // namespace
#endif

void UserSandbox::StartChildrenWithoutUserSettings() {
#ifdef _WIN32
    // On a second call this puts the real settings back first, so the copy taken next is the
    // user's own and not what an earlier program stored.
    _childSettings.reset();
    ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    // The override is off only while the real key is moved aside; afterwards this process returns
    // to the key that _registry holds, which the constructor's SwitchUser has set.
    auto aside = SetAsideRealUserSettings(root());
    ::RegOverridePredefKey(HKEY_CURRENT_USER, static_cast<HKEY>(_registry.get()));
    _childSettings = std::move(aside);
#endif
}

void UserSandbox::SwitchUser(const std::string& name) {
    const fs::path home = root() / name;
    fs::create_directories(home);
#ifdef _WIN32
    // Assigning without this reset would run the old deleter last, and that deleter would lift the
    // override just installed. It also deletes the old key, so switching back to a user finds the
    // files in its home but an empty registry.
    _registry.reset();
    _registry = RedirectUserRegistry(root(), name);
#endif
    Set("HOME", home);
    // "user" gets the sandbox's standard folders; another name, say "kim", gets root/kim/local and
    // root/kim/roaming.
    Set("LOCALAPPDATA", name == "user" ? localAppData() : home / "local");
    Set("APPDATA", name == "user" ? appData() : home / "roaming");
    Set("XDG_DATA_HOME", home / "xdg-data");
    Set("XDG_CONFIG_HOME", home / "xdg-config");
}

// A file that cannot be opened reads as "", the same as an empty one. Binary mode keeps line
// endings as stored.
std::string UserSandbox::ReadText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void UserSandbox::WriteText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

#ifdef _WIN32
namespace {

// The access rules of `file` in POSIX terms: the owner's bits for what the current user is allowed, the
// others' bits for what anyone else (but SYSTEM and the administrators, who can take everything anyway) is.
fs::perms ModeFromAccessList(const fs::path& file) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        throw std::runtime_error("no access rules for " + file.string());
    HANDLE token = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
    // The SID lies in this same buffer, behind the TOKEN_USER that points to it, so the vector
    // must outlive every use of `self`.
    std::vector<BYTE> user(256);
    DWORD size = static_cast<DWORD>(user.size());
    ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
    ::CloseHandle(token);
    const PSID self = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    const bool folder = fs::is_directory(file);
    fs::perms mode = fs::perms::none;
    // One matching right is enough for a bit: permission to append alone already counts as write.
    // Execute is reported for folders only, where it means passing through.
    const auto bits = [folder](DWORD mask, fs::perms read, fs::perms write, fs::perms exec) {
        fs::perms out = fs::perms::none;
        if ((mask & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) != 0) out |= read;
        if ((mask & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL)) != 0) out |= write;
        if (folder && (mask & (FILE_TRAVERSE | GENERIC_EXECUTE | GENERIC_ALL)) != 0) out |= exec;
        return out;
    };
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!::GetAce(dacl, i, &entry)) continue;
        const auto* header = static_cast<ACE_HEADER*>(entry);
        // Inherit-only entries apply to children and not to this object, so they are passed over.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0)
            continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        const PSID sid = &allowed->SidStart;
        // Rights from several entries add up. Full control for the current user alone makes a
        // folder 0700, and read access for Everyone on top makes it 0704; group bits are never
        // set.
        if (::EqualSid(sid, self)) {
            mode |= bits(allowed->Mask, fs::perms::owner_read, fs::perms::owner_write, fs::perms::owner_exec);
        } else if (!::IsWellKnownSid(sid, WinLocalSystemSid) &&
                   !::IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
            mode |=
                bits(allowed->Mask, fs::perms::others_read, fs::perms::others_write, fs::perms::others_exec);
        }
    }
    ::LocalFree(descriptor);
    return mode;
}

}  // namespace
#endif

bool UserSandbox::UnderWine() {
#ifdef _WIN32
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

bool UserSandbox::LooksSealed(const std::string& raw) {
#ifdef _WIN32
    // A DPAPI blob starts with its version, 1, as a little-endian 32-bit number.
    return raw.size() > 4 && raw.compare(0, 4, std::string("\x01\0\0\0", 4)) == 0;
#else
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    return raw.rfind("LVKC1\n", 0) == 0;
#endif
}

bool UserSandbox::SwitchUserChangesTheProtectionKey() {
#ifdef _WIN32
    // A switch changes variables and a registry key, not the Windows account that DPAPI's keys
    // belong to.
    return false;
#else
    return true;
#endif
}

bool UserSandbox::CanHandToAnotherUser() {
#ifdef _WIN32
    return false;
#else
    return ::geteuid() == 0;
#endif
}

void UserSandbox::HandToAnotherUser(const fs::path& file) {
#ifdef _WIN32
    throw std::logic_error("no other account to hand " + file.string() + " to");
#else
    constexpr uid_t kNobody = 65534;
    // lchown changes a symbolic link itself, not its target. Giving a file away takes root, so ask
    // CanHandToAnotherUser first.
    if (::lchown(file.c_str(), kNobody, kNobody) != 0)
        throw std::runtime_error("chown failed: " + file.string());
#endif
}

fs::perms UserSandbox::Mode(const fs::path& file) {
#ifdef _WIN32
    return ModeFromAccessList(file);
#else
    return fs::status(file).permissions() & fs::perms::mask;
#endif
}

}  // namespace lumi::testing
