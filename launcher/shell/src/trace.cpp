/*
 * Appends time-stamped lines to a file named by the environment and prints errors to standard
 * error; the variable is read again on each call.
 */
#include "trace.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace lumi::shell {

bool TraceEnabled() {
    const char* path = std::getenv("LUMI_LAUNCHER_TRACE");
    return path != nullptr && *path != '\0';
}

void Trace(const std::string& line) {
    if (!TraceEnabled()) return;
    // Keeps lines from different threads from mixing. The file is opened and closed for each line,
    // so a reader sees it at once.
    static std::mutex lock;
    std::lock_guard guard(lock);
    // The steady clock has no fixed start, so only differences between lines mean something: 5200
    // after 5000 is 200 ms later.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    std::ofstream(std::getenv("LUMI_LAUNCHER_TRACE"), std::ios::app) << ms << ' ' << line << '\n';
}

void Diagnostic(const std::string& line) {
    std::fprintf(stderr, "[error] %s\n", line.c_str());
}

}  // namespace lumi::shell
