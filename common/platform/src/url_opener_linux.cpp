#include "lumi/platform/url_opener.hpp"

#include "lumi/platform/child_signals.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace lumi::platform {

namespace {

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) {
        if (!part.empty()) parts.push_back(part);
    }
    return parts;
}

std::vector<std::string> CommandFor(const std::string& command, const std::string& url) {
    std::vector<std::string> argv;
    std::istringstream words(command);
    bool substituted = false;
    for (std::string word; words >> word;) {
        if (auto at = word.find("%s"); at != std::string::npos) {
            word.replace(at, 2, url);
            substituted = true;
        }
        argv.push_back(word);
    }
    if (!substituted && !argv.empty()) argv.push_back(url);
    return argv;
}

// Starts `argv`; a browser that keeps running is fine, one that fails at once is reported.
std::optional<std::string> TryOpener(const std::vector<std::string>& argv) {
    std::vector<std::string> store = argv;
    std::vector<char*> args;
    for (auto& a : store)
        args.push_back(a.data());
    args.push_back(nullptr);
    const DefaultChildSignals signals;
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], nullptr, signals.attributes(), args.data(), environ);
    if (rc != 0) return argv[0] + ": " + std::strerror(rc);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
            return argv[0] + " failed to open the browser (status " + std::to_string(status) + ")";
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // Still running, as a browser started directly does: reap it whenever it ends.
            std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

std::optional<std::string> OpenUrl(const std::string& url) {
    std::vector<std::vector<std::string>> candidates;
    if (const char* browser = std::getenv("BROWSER"); browser != nullptr && *browser != '\0') {
        for (const auto& command : Split(browser, ':'))
            candidates.push_back(CommandFor(command, url));
    }
    candidates.push_back({"xdg-open", url});
    std::string lastError = "no browser could be opened";
    for (const auto& argv : candidates) {
        if (argv.empty()) continue;
        auto error = TryOpener(argv);
        if (!error) return std::nullopt;
        lastError = *error;
    }
    return lastError;
}

}  // namespace lumi::platform
