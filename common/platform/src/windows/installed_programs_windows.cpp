#include "lumi/platform/installed_programs.hpp"

#include "lumi/text/strings.hpp"
#include "win_util.hpp"

namespace lumi::platform {

namespace {

constexpr const wchar_t* kUninstall = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

std::optional<std::wstring> DisplayName(HKEY parent, const wchar_t* subkey) {
    DWORD size = 0;
    if (::RegGetValueW(parent, subkey, L"DisplayName", RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
            ERROR_SUCCESS ||
        size == 0)
        return std::nullopt;
    std::wstring name(size / sizeof(wchar_t), L'\0');
    if (::RegGetValueW(parent, subkey, L"DisplayName", RRF_RT_REG_SZ, nullptr, name.data(), &size) !=
        ERROR_SUCCESS)
        return std::nullopt;
    name.resize(size / sizeof(wchar_t));
    while (!name.empty() && name.back() == L'\0')
        name.pop_back();
    return name;
}

void ReadUninstallKey(HKEY root, REGSAM view, std::vector<std::string>& names) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, kUninstall, 0, KEY_READ | view, &key) != ERROR_SUCCESS) return;
    // Key names are at most 255 characters.
    wchar_t subkey[256];
    for (DWORD index = 0;; ++index) {
        DWORD length = 256;
        const LSTATUS rc = ::RegEnumKeyExW(key, index, subkey, &length, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_MORE_DATA) continue;
        if (rc != ERROR_SUCCESS) break;
        if (auto name = DisplayName(key, subkey)) {
            std::string text = win::Narrow(*name);
            if (!text::IsBlank(text)) names.push_back(std::move(text));
        }
    }
    ::RegCloseKey(key);
}

}  // namespace

std::vector<std::string> InstalledProgramNames() {
    std::vector<std::string> names;
    // The 32-bit view is the WOW6432Node key that 32-bit installers write to.
    ReadUninstallKey(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, names);
    ReadUninstallKey(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, names);
    ReadUninstallKey(HKEY_CURRENT_USER, 0, names);
    return names;
}

}  // namespace lumi::platform
