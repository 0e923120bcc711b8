#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace lumi::log {

enum class Level { Debug, Info, Warning, Error };

// Where log lines go. A program installs one sink at start (the Engine: its diagnostic file); until then,
// and in tests that install none, lines are dropped. The sink is called outside any lock of ours, from
// whichever thread logs, and must not throw. Never pass a secret: a line may end up in a file the user
// sends to support.
using Sink = std::function<void(Level level, std::string_view text)>;

// Replaces the process's sink; lines below `minimum` are not formatted or passed on. An empty sink
// uninstalls it. This is the one mutable process-wide value of the logging seam, set once by main().
//
// A debug line the sink took less than `repeatAfter` ago is not passed on again: a loop that fails the same
// way every few seconds (a PC left offline for months) must not fill a log that is never rotated. Lines of
// the other levels always go through.
void SetSink(Sink sink, Level minimum = Level::Debug,
             std::chrono::steady_clock::duration repeatAfter = std::chrono::hours(1));

bool Enabled(Level level);
void Write(Level level, std::string_view text);

inline void Debug(std::string_view text) {
    Write(Level::Debug, text);
}
inline void Info(std::string_view text) {
    Write(Level::Info, text);
}
inline void Warning(std::string_view text) {
    Write(Level::Warning, text);
}
inline void Error(std::string_view text) {
    Write(Level::Error, text);
}

// For a catch block that goes on after a failure: logs at debug level "<what>: <the exception's message>"
// (or "unknown exception"). Call it only inside a catch block.
void Swallowed(std::string_view what);

// "debug", "info", "warning" or "error".
std::string_view LevelName(Level level);

}  // namespace lumi::log
