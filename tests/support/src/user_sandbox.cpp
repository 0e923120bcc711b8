#include "lumi/testing/user_sandbox.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace lumi::testing {

namespace fs = std::filesystem;

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : _name(std::move(name)) {
    if (const char* old = std::getenv(_name.c_str())) _saved = old;
    if (value)
        ::setenv(_name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(_name.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (_saved)
        ::setenv(_name.c_str(), _saved->c_str(), 1);
    else
        ::unsetenv(_name.c_str());
}

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "lumi-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    _path = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::permissions(_path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(_path, ec);
}

UserSandbox::UserSandbox() {
    SwitchUser("user");
}

void UserSandbox::Set(const std::string& name, const fs::path& value) {
    _env[name].reset();
    _env[name] = std::make_unique<ScopedEnv>(name, value.string());
}

void UserSandbox::SwitchUser(const std::string& name) {
    const fs::path home = root() / name;
    fs::create_directories(home);
    Set("HOME", home);
    Set("LOCALAPPDATA", name == "user" ? localAppData() : home / "local");
    Set("APPDATA", name == "user" ? appData() : home / "roaming");
    Set("XDG_DATA_HOME", home / "xdg-data");
    Set("XDG_CONFIG_HOME", home / "xdg-config");
}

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

fs::perms UserSandbox::Mode(const fs::path& file) {
    return fs::status(file).permissions() & fs::perms::mask;
}

}  // namespace lumi::testing
