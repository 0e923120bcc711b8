#pragma once

#include "lumi/json/json.hpp"
#include "lumi/launcher/engine_state.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace lumi::launcher {

// Where the relay delivers: events for the page, and the Engine's request to end the Launcher.
struct RelaySink {
    std::function<void(const std::string& event, const json::Json& payload)> emit;
    std::function<void()> exitLauncher;
    // Optional: the Engine's exit code (or minus the signal) once it has ended and been reaped.
    std::function<void(int code)> engineExited;
};

// Starts the deployed Engine with "--headless" and piped standard streams, stores its handle in `state`
// and relays its output to `sink` on a background thread; standard error is read and discarded. The
// Engine is never killed or restarted: it ends when its standard input closes. Returns the start error.
std::optional<std::string> spawn_engine(const std::filesystem::path& path, EngineState& state,
                                        RelaySink sink);

}  // namespace lumi::launcher
