#pragma once

#include <functional>
#include <optional>
#include <string>

namespace lumi::cloud {

// Owns every long-running activity of the Engine's link to the cloud and the status values the host
// reports. Process-wide; Start and Stop come from the host's input thread.
class BackgroundServices {
  public:
    using Listener = std::function<void()>;

    // Stops any earlier run, then starts a fresh one.
    static void Start();
    // Ends the current run; safe to call repeatedly.
    static void Stop();
    static bool IsRunning();

    // Forwards the user's organisation choice to the running link.
    static void ResolveOrgSelection(const std::string& orgId, const std::optional<std::string>& orgName);

    // "접속중" without a socket, "연결됨" while connected, "끊김" otherwise.
    static std::string RelayStatus();
    static std::optional<std::string> RejectReason();
    static std::string ClaudeTokenStatus();
    static bool ClaudeTokenReady();
    static int CommandsHandled();

    // Listeners run on whichever thread reports the change; they must not call Stop.
    static void SubscribeStatusChanged(Listener listener);
    static void RaiseStatusChanged();

    static void ResetForTesting();
};

}  // namespace lumi::cloud
