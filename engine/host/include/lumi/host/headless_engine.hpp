#pragma once

#include "lumi/cloud/workspace_info.hpp"
#include "lumi/json/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumi::host {

// The Engine's host mode: reads command lines on standard input, runs the background services on the
// user's behalf and reports on standard output. Process-wide.
class HeadlessEngine {
  public:
    // Runs until standard input ends (or "quit"); returns the exit code.
    static int Run(const std::vector<std::string>& args);

    // One command line; malformed lines and failures end silently.
    static void HandleCommand(std::string_view line);

    static void StartEngine();
    static void EmitStatus();
    // Writes one event line under the output lock; a failure loses the event.
    static void Emit(const json::Json& event);

    static void EmitSelfUpdate();
    static void EmitKill();
    static void EmitSafetyNumber();
    static void EmitConnectorActivated(const std::string& label, const std::string& connectionRef);
    static void EmitWorkspaceSelect(const std::vector<cloud::WorkspaceInfo>& list);

    static std::optional<std::string> CurrentOrgId();
    // The device's safety number, computed once; nullopt (retried next time) when it cannot be.
    static std::optional<std::string> SafetyNumberLocal();
};

}  // namespace lumi::host
