#pragma once

#include "lumi/json/json.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace lumi::launcher {

// What one Engine event line asks of the Launcher.
struct RelayAction {
    enum class Kind { Emit, Exit };
    Kind kind = Kind::Emit;
    std::string event;   // the Launcher event for Emit
    json::Json payload;  // the Engine's whole event object for Emit
};

// Turns the Engine's standard output into Launcher events: lines split at LF (also across reads), CR and
// surrounding whitespace removed, invalid UTF-8 replaced; "status", "orgSelect" and "selfUpdate" are
// forwarded unchanged, "kill" ends the Launcher, everything else is dropped.
class EngineOutputRelay {
  public:
    static constexpr std::size_t kMaxLine = 16u << 20;

    std::vector<RelayAction> Feed(std::string_view bytes);
    // End of output: a last line without its LF still counts.
    std::vector<RelayAction> Finish();

    static std::optional<RelayAction> ActionFor(std::string_view line);

  private:
    std::string _partial;
    bool _discarding = false;
};

}  // namespace lumi::launcher
