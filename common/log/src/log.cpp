#include "lumi/log/log.hpp"

#include <exception>
#include <map>
#include <memory>
#include <mutex>

namespace lumi::log {

namespace {

using Clock = std::chrono::steady_clock;

// The most lines remembered for holding back repeats; beyond it the oldest is forgotten.
constexpr std::size_t kRememberedLines = 64;

struct Installed {
    Sink sink;
    Level minimum = Level::Debug;
    Clock::duration repeatAfter{};
};

std::mutex _lock;
std::shared_ptr<const Installed> _installed;
// Guarded by _lock: when each recent line was last passed on.
std::map<std::string, Clock::time_point, std::less<>> _recent;

// True when `text` may go to the sink now (and remembers that it did).
bool Fresh(std::string_view text, Clock::duration repeatAfter) {
    const auto now = Clock::now();
    std::lock_guard guard(_lock);
    if (auto it = _recent.find(text); it != _recent.end()) {
        if (now - it->second < repeatAfter) return false;
        it->second = now;
        return true;
    }
    if (_recent.size() >= kRememberedLines) {
        auto oldest = _recent.begin();
        for (auto it = _recent.begin(); it != _recent.end(); ++it)
            if (it->second < oldest->second) oldest = it;
        _recent.erase(oldest);
    }
    _recent.emplace(std::string(text), now);
    return true;
}

std::shared_ptr<const Installed> Current() {
    std::lock_guard guard(_lock);
    return _installed;
}

}  // namespace

void SetSink(Sink sink, Level minimum, Clock::duration repeatAfter) {
    std::shared_ptr<const Installed> next;
    if (sink) next = std::make_shared<const Installed>(Installed{std::move(sink), minimum, repeatAfter});
    std::lock_guard guard(_lock);
    _installed = std::move(next);
    _recent.clear();
}

bool Enabled(Level level) {
    const auto installed = Current();
    return installed && level >= installed->minimum;
}

void Write(Level level, std::string_view text) {
    const auto installed = Current();
    if (!installed || level < installed->minimum || text.empty()) return;
    if (level == Level::Debug && installed->repeatAfter > Clock::duration::zero() &&
        !Fresh(text, installed->repeatAfter))
        return;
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
