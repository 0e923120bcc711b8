#include "lumi/platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace lumi::platform {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> AbsoluteEnv(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    fs::path p(value);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

std::optional<fs::path> HomeDir() {
    if (auto home = AbsoluteEnv("HOME")) return home;
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::string buffer(16384, '\0');
    if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return fs::path(found->pw_dir);
    }
    return std::nullopt;
}

std::optional<fs::path> UserFolder(const char* windowsName, const char* xdgName, const char* homeRelative) {
    if (auto direct = AbsoluteEnv(windowsName)) return direct;
    if (auto xdg = AbsoluteEnv(xdgName)) return xdg;
    if (auto home = HomeDir()) return *home / homeRelative;
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> LocalAppDataDir() {
    return UserFolder("LOCALAPPDATA", "XDG_DATA_HOME", ".local/share");
}

std::optional<fs::path> AppDataDir() {
    return UserFolder("APPDATA", "XDG_CONFIG_HOME", ".config");
}

std::optional<fs::path> UserProfileDir() {
    return HomeDir();
}

std::optional<fs::path> DocumentsDir() {
    if (auto home = HomeDir()) return *home / "Documents";
    return std::nullopt;
}

fs::path ExecutablePath() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self;
}

fs::path ExecutableDir() {
    return ExecutablePath().parent_path();
}

fs::path SystemDriveRoot() {
    return "/";
}

}  // namespace lumi::platform
