#include "lumi/platform/folders.hpp"

#include "win_util.hpp"

#include <knownfolders.h>
#include <shlobj.h>

namespace lumi::platform {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> KnownFolder(REFKNOWNFOLDERID id) {
    wchar_t* found = nullptr;
    std::optional<fs::path> result;
    if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &found)) && found != nullptr &&
        *found != L'\0')
        result = fs::path(found);
    ::CoTaskMemFree(found);
    return result;
}

std::optional<fs::path> AbsoluteEnv(const wchar_t* name) {
    const wchar_t* value = ::_wgetenv(name);
    if (value == nullptr || *value == L'\0') return std::nullopt;
    fs::path p(value);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

}  // namespace

// The environment variable first, as Windows sets it for every process to the known folder's path, so that a
// process started with another value (a test, a portable profile) keeps to it; the known folder otherwise.
std::optional<fs::path> LocalAppDataDir() {
    if (auto direct = AbsoluteEnv(L"LOCALAPPDATA")) return direct;
    return KnownFolder(FOLDERID_LocalAppData);
}

std::optional<fs::path> AppDataDir() {
    if (auto direct = AbsoluteEnv(L"APPDATA")) return direct;
    return KnownFolder(FOLDERID_RoamingAppData);
}

std::optional<fs::path> UserProfileDir() {
    return KnownFolder(FOLDERID_Profile);
}

std::optional<fs::path> DocumentsDir() {
    return KnownFolder(FOLDERID_Documents);
}

fs::path ExecutablePath() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return {};
        if (length < buffer.size()) return fs::path(buffer.substr(0, length));
        buffer.resize(buffer.size() * 2);
    }
}

fs::path ExecutableDir() {
    return ExecutablePath().parent_path();
}

// The drive of the Windows folder; C:\ when it cannot be found.
fs::path SystemDriveRoot() {
    wchar_t windows[MAX_PATH] = {};
    const UINT length = ::GetSystemWindowsDirectoryW(windows, MAX_PATH);
    if (length >= 2 && length < MAX_PATH && windows[1] == L':')
        return fs::path(std::wstring{windows[0], L':', L'\\'});
    return fs::path(L"C:\\");
}

}  // namespace lumi::platform
