#include "lumi/log/log.hpp"

#include <exception>
#include <memory>
#include <mutex>

namespace lumi::log {

namespace {

struct Installed {
    Sink sink;
    Level minimum = Level::Debug;
};

std::mutex _lock;
std::shared_ptr<const Installed> _installed;

std::shared_ptr<const Installed> Current() {
    std::lock_guard guard(_lock);
    return _installed;
}

}  // namespace

void SetSink(Sink sink, Level minimum) {
    std::shared_ptr<const Installed> next;
    if (sink) next = std::make_shared<const Installed>(Installed{std::move(sink), minimum});
    std::lock_guard guard(_lock);
    _installed = std::move(next);
}

bool Enabled(Level level) {
    const auto installed = Current();
    return installed && level >= installed->minimum;
}

void Write(Level level, std::string_view text) {
    const auto installed = Current();
    if (!installed || level < installed->minimum || text.empty()) return;
    try {
        installed->sink(level, text);
    } catch (...) {
        // A sink that fails has nowhere to report it; the line is lost rather than the caller's work.
    }
}

void Swallowed(std::string_view what) {
    if (!Enabled(Level::Debug)) return;
    std::string message = "unknown exception";
    try {
        throw;
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        // Not an std::exception: nothing more to say about it.
    }
    std::string line(what);
    line += ": ";
    line += message;
    Write(Level::Debug, line);
}

std::string_view LevelName(Level level) {
    switch (level) {
        case Level::Debug:
            return "debug";
        case Level::Info:
            return "info";
        case Level::Warning:
            return "warning";
        case Level::Error:
            return "error";
    }
    return "info";
}

}  // namespace lumi::log
