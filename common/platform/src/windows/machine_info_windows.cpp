/*
 * Reads the machine's registry id, the computer name and the user name as UTF-8; an id that cannot
 * be read becomes nullopt, while the two names fall back to fixed words.
 */
#include "lumi/platform/machine_info.hpp"

#include "lumi/text/strings.hpp"
#include "win_util.hpp"

namespace lumi::platform {

std::optional<std::string> MachineGuid() {
    wchar_t value[256] = {};
    DWORD size = sizeof value;
    // The 64-bit view: a 32-bit process would otherwise read the redirected (and usually absent) value.
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                       RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, value, &size) != ERROR_SUCCESS)
        return std::nullopt;
    std::string id(text::Trim(win::Narrow(value)));
    if (id.empty()) return std::nullopt;
    return id;
}

std::string ComputerName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (::GetComputerNameW(name, &size) && size > 0) return win::Narrow(std::wstring_view(name, size));
    return "localhost";
}

std::string UserName() {
    wchar_t name[257] = {};
    DWORD size = 257;
    // GetUserNameW counts the terminating null in size, GetComputerNameW does not: "ann" gives 4
    // here, so size - 1 keeps the three characters.
    if (::GetUserNameW(name, &size) && size > 1) return win::Narrow(std::wstring_view(name, size - 1));
    return "user";
}

}  // namespace lumi::platform
