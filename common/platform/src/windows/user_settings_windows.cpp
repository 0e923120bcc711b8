/*
 * Keeps text settings as REG_SZ values under one key of the current user's registry, converting
 * between UTF-8 and UTF-16 on the way; a failed read gives nullopt, a failed write throws.
 */
#include "lumi/platform/user_settings.hpp"

#include "win_util.hpp"

#include <stdexcept>

namespace lumi::platform {

namespace {

constexpr const wchar_t* kKey = L"Software\\lumivern";

}  // namespace

std::optional<std::string> ReadUserSetting(std::string_view name) {
    const std::wstring value = win::Widen(name);
    DWORD size = 0;
    if (::RegGetValueW(HKEY_CURRENT_USER, kKey, value.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
            ERROR_SUCCESS ||
        size == 0)
        return std::nullopt;
    std::wstring text(size / sizeof(wchar_t), L'\0');
    if (::RegGetValueW(HKEY_CURRENT_USER, kKey, value.c_str(), RRF_RT_REG_SZ, nullptr, text.data(), &size) !=
        ERROR_SUCCESS)
        return std::nullopt;
    // Sizes are in bytes and include the terminator: "ab" comes back as 6 bytes, thus 3 units, and
    // the loop drops the null to leave two characters.
    text.resize(size / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0')
        text.pop_back();
    return win::Narrow(text);
}

void WriteUserSetting(std::string_view name, const std::string& value) {
    HKEY key = nullptr;
    LSTATUS rc =
        ::RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (rc == ERROR_SUCCESS) {
        const std::wstring data = win::Widen(value);
        // REG_SZ data is stored with its terminating null, hence the + 1: "ab" is written as 6
        // bytes.
        rc = ::RegSetValueExW(key, win::Widen(name).c_str(), 0, REG_SZ,
                              reinterpret_cast<const BYTE*>(data.c_str()),
                              static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
        ::RegCloseKey(key);
    }
    if (rc != ERROR_SUCCESS)
        throw std::runtime_error("the setting cannot be stored: " + win::ErrorText(static_cast<DWORD>(rc)));
}

}  // namespace lumi::platform
