#include "lumi/platform/machine_info.hpp"

#include "lumi/text/strings.hpp"

#include "lumi/platform/file_io.hpp"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>

namespace lumi::platform {

std::optional<std::string> MachineGuid() {
    auto bytes = ReadFileBytes("/etc/machine-id", 4096);
    if (!bytes) return std::nullopt;
    std::string id(text::Trim(crypto::AsText(*bytes)));
    if (id.empty()) return std::nullopt;
    return id;
}

std::string ComputerName() {
    struct utsname names {};
    if (uname(&names) == 0 && names.nodename[0] != '\0') return names.nodename;
    return "localhost";
}

std::string UserName() {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::string buffer(16384, '\0');
    if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr && found->pw_name[0] != '\0') {
        return found->pw_name;
    }
    if (const char* user = std::getenv("USER"); user != nullptr && *user != '\0') return user;
    return std::to_string(geteuid());
}

}  // namespace lumi::platform
