#pragma once

// Small Windows helpers shared by the platform sources; Windows headers stay out of the public headers.
#include <windows.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace lumi::platform::win {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

// "<system message> (os error <n>)", in the system's language.
std::string ErrorText(DWORD error);
[[noreturn]] void ThrowLastError(const std::string& what, const std::filesystem::path& path);

// A path as the user reads it (UTF-8), for messages.
std::string PathText(const std::filesystem::path& path);

class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE h) : _h(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    ~Handle() { Reset(); }
    Handle(Handle&& other) noexcept : _h(std::exchange(other._h, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            Reset();
            _h = std::exchange(other._h, nullptr);
        }
        return *this;
    }
    HANDLE get() const { return _h; }
    explicit operator bool() const { return _h != nullptr; }
    void Reset() {
        if (_h != nullptr) ::CloseHandle(_h);
        _h = nullptr;
    }

  private:
    HANDLE _h = nullptr;
};

// The SID of the user this process runs as (a copy in a byte buffer).
const std::vector<BYTE>& CurrentUserSid();

// A security descriptor whose DACL grants the current user full control and nobody else anything, not
// inherited from the parent; with `inheritable`, files and folders created inside inherit it.
class OwnerOnlySecurity {
  public:
    explicit OwnerOnlySecurity(bool inheritable);
    SECURITY_ATTRIBUTES* attributes() { return &_attributes; }
    PACL acl() { return reinterpret_cast<PACL>(_acl.data()); }

  private:
    std::vector<BYTE> _acl;
    SECURITY_DESCRIPTOR _descriptor{};
    SECURITY_ATTRIBUTES _attributes{};
};

// Applies OwnerOnlySecurity to an existing file or folder. Returns the Win32 error, 0 on success.
DWORD SetOwnerOnly(const std::filesystem::path& path, bool inheritable);

struct Ownership {
    bool ownedByUser = false;             // the owner is the current user
    bool ownedBySystem = false;           // the owner is SYSTEM, Administrators or TrustedInstaller
    bool othersMayWrite = false;          // someone else may change the contents (or the access rules)
    bool othersMayDeleteEntries = false;  // someone else may remove or rename entries inside (folders)
    bool othersMayRead = false;           // someone else has any access at all
};

// The owner and access rules of `path` (a link itself when `follow` is false); the Win32 error otherwise.
std::variant<Ownership, DWORD> InspectOwnership(const std::filesystem::path& path, bool follow);

}  // namespace lumi::platform::win
