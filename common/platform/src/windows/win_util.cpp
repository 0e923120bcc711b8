/*
 * Gives the Windows sources text conversion, error messages, and the reading and setting of file
 * access rules. The rules rest on the SID of the process's user, fetched once and then kept: it
 * goes into the owner-only access list, and InspectOwnership compares owners and entries with it.
 * OwnerOnlySecurity wraps that list in a descriptor, and SetOwnerOnly puts the same list on an
 * existing path. SetOwnerOnly and InspectOwnership return Win32 codes for failed file calls, but a
 * failure to read the SID or build the list is thrown.
 */
#include "win_util.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <stdexcept>

namespace lumi::platform::win {

namespace fs = std::filesystem;

std::wstring Widen(std::string_view utf8) {
    // The conversion call fails on a zero length, so empty text returns early. The first call
    // below only counts; as the length is explicit, no terminator is counted and the string gets
    // its exact size.
    if (utf8.empty()) return {};
    const int size =
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
    return wide;
}

std::string Narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), size, nullptr,
                          nullptr);
    return utf8;
}

std::string ErrorText(DWORD error) {
    wchar_t* buffer = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string message =
        length > 0 ? Narrow(std::wstring_view(buffer, length)) : std::string("system error");
    if (buffer != nullptr) ::LocalFree(buffer);
    // System messages usually end in a full stop and a line break, which would split the result:
    // "Access is denied.\r\n" for error 5 becomes "Access is denied (os error 5)".
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                                message.back() == '.'))
        message.pop_back();
    return message + " (os error " + std::to_string(error) + ")";
}

std::string PathText(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

void ThrowLastError(const std::string& what, const fs::path& path) {
    // Read before anything else, since the text conversions below make system calls that can
    // overwrite the thread's last error.
    const DWORD error = ::GetLastError();
    throw std::system_error(static_cast<int>(error), std::system_category(),
                            what + " " + PathText(path) + ": " + ErrorText(error));
}

const std::vector<BYTE>& CurrentUserSid() {
    // The static is initialised once, even with several threads calling; if the lambda throws, the
    // next call tries again.
    static const std::vector<BYTE> sid = [] {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
            throw std::runtime_error("cannot read this process's user: " + ErrorText(::GetLastError()));
        const Handle owned(token);
        // The call with no buffer is expected to fail and serves only to fill in the size.
        DWORD size = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<BYTE> buffer(size);
        if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
            throw std::runtime_error("cannot read this process's user: " + ErrorText(::GetLastError()));
        // This SID points into buffer, which is gone when the lambda returns, so its bytes are
        // copied out.
        const PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
        const DWORD length = ::GetLengthSid(user);
        std::vector<BYTE> copy(length);
        ::CopySid(length, copy.data(), user);
        return copy;
    }();
    return sid;
}

namespace {

PSID UserSid() {
    return const_cast<BYTE*>(CurrentUserSid().data());
}

std::vector<BYTE> OwnerOnlyAcl(bool inheritable) {
    // ACCESS_ALLOWED_ACE already contains the first DWORD of the SID, so this is four bytes more
    // than the list needs; the slack does no harm.
    const DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(UserSid());
    std::vector<BYTE> acl(size);
    auto* list = reinterpret_cast<PACL>(acl.data());
    const DWORD inherit = inheritable ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
    if (!::InitializeAcl(list, size, ACL_REVISION) ||
        !::AddAccessAllowedAceEx(list, ACL_REVISION, inherit, FILE_ALL_ACCESS, UserSid()))
        throw std::runtime_error("cannot build an access list: " + ErrorText(::GetLastError()));
    return acl;
}

// Decides who does not count as someone else: the current user, SYSTEM, Administrators and
// TrustedInstaller. InspectOwnership uses it both for the owner and for the entries it skips.
bool IsTrustedSid(PSID sid) {
    if (::EqualSid(sid, UserSid())) return true;
    if (::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid))
        return true;
    // NT SERVICE\TrustedInstaller owns the system's own folders.
    wchar_t* text = nullptr;
    // Stays false when the SID cannot be turned into text, so an unreadable SID counts as someone
    // else.
    bool installer = false;
    if (::ConvertSidToStringSidW(sid, &text)) {
        installer =
            std::wstring_view(text) == L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
        ::LocalFree(text);
    }
    return installer;
}

// Includes rights that lead to writing indirectly: WRITE_DAC and WRITE_OWNER let their holder
// grant itself the rest.
constexpr DWORD kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                               DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL |
                               MAXIMUM_ALLOWED;
// Narrower than kWriteRights: the rights to add files or subfolders are left out, so a parent
// folder where others may only add entries still passes.
constexpr DWORD kEntryRights = FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER | GENERIC_ALL | MAXIMUM_ALLOWED;

}  // namespace

// The descriptor points into _acl and _attributes points at the descriptor, so this object must
// stay alive and in place for as long as attributes() is in use.
OwnerOnlySecurity::OwnerOnlySecurity(bool inheritable) : _acl(OwnerOnlyAcl(inheritable)) {
    ::InitializeSecurityDescriptor(&_descriptor, SECURITY_DESCRIPTOR_REVISION);
    ::SetSecurityDescriptorDacl(&_descriptor, TRUE, acl(), FALSE);
    ::SetSecurityDescriptorControl(&_descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    _attributes.nLength = sizeof(_attributes);
    _attributes.lpSecurityDescriptor = &_descriptor;
    _attributes.bInheritHandle = FALSE;
}

DWORD SetOwnerOnly(const fs::path& path, bool inheritable) {
    OwnerOnlySecurity security(inheritable);
    std::wstring name = path.wstring();
    return ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, security.acl(), nullptr);
}

std::variant<Ownership, DWORD> InspectOwnership(const fs::path& path, bool follow) {
    // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS;
    // FILE_FLAG_OPEN_REPARSE_POINT makes it open a link itself and not the target.
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    Handle file(::CreateFileW(path.c_str(), READ_CONTROL,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              flags, nullptr));
    if (!file) return ::GetLastError();
    // After GetSecurityInfo, owner and dacl point into descriptor, so they may be used only until
    // it is freed at the end.
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD rc =
        ::GetSecurityInfo(file.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                          &owner, nullptr, &dacl, nullptr, &descriptor);
    if (rc != ERROR_SUCCESS) return rc;
    Ownership result;
    result.ownedByUser = owner != nullptr && ::EqualSid(owner, UserSid());
    // Excludes the user's own SID, which IsTrustedSid also accepts, so the two ownership flags are
    // never both true.
    result.ownedBySystem = owner != nullptr && !result.ownedByUser && IsTrustedSid(owner);
    if (dacl == nullptr) {
        // No access list at all lets everyone do everything.
        result.othersMayWrite = result.othersMayDeleteEntries = result.othersMayRead = true;
    } else {
        // A list that exists but has no entries is the opposite of no list: it grants nothing, the
        // loop does not run and the three flags stay false.
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            void* entry = nullptr;
            if (!::GetAce(dacl, i, &entry)) continue;
            const auto* header = static_cast<ACE_HEADER*>(entry);
            // Deny entries only narrow access; entries for children only do not apply to this object.
            if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0)
                continue;
            auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
            const PSID sid = &allowed->SidStart;
            if (IsTrustedSid(sid)) continue;
            // The flags build on one another: an entry with FILE_READ_DATA sets only
            // othersMayRead, FILE_APPEND_DATA adds othersMayWrite, and FILE_DELETE_CHILD sets all
            // three.
            const DWORD mask = allowed->Mask;
            if (mask != 0) result.othersMayRead = true;
            if ((mask & kWriteRights) != 0) result.othersMayWrite = true;
            if ((mask & kEntryRights) != 0) result.othersMayDeleteEntries = true;
        }
    }
    ::LocalFree(descriptor);
    return result;
}

}  // namespace lumi::platform::win
