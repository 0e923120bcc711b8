#include "lumi/platform/environment.hpp"

#ifdef _WIN32
#include "windows/win_util.hpp"

#include <shellapi.h>

#include <fcntl.h>
#include <io.h>
#else
#include <csignal>
#endif

#include <cstdlib>

namespace lumi::platform {

std::optional<std::string> GetEnv(std::string_view name) {
#ifdef _WIN32
    const wchar_t* value = ::_wgetenv(win::Widen(name).c_str());
    if (value == nullptr) return std::nullopt;
    return win::Narrow(value);
#else
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
#endif
}

std::filesystem::path PathFromUtf8(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string PathToUtf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
#ifdef _WIN32
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide != nullptr) {
        std::vector<std::string> args;
        for (int i = 1; i < count; ++i)
            args.push_back(win::Narrow(wide[i]));
        ::LocalFree(wide);
        return args;
    }
#endif
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void UseRawStandardStreams() {
#ifdef _WIN32
    for (int fd : {0, 1, 2})
        ::_setmode(fd, _O_BINARY);
#else
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

std::tm UtcTime(std::time_t t) {
    std::tm utc{};
#ifdef _WIN32
    ::gmtime_s(&utc, &t);
#else
    ::gmtime_r(&t, &utc);
#endif
    return utc;
}

}  // namespace lumi::platform
