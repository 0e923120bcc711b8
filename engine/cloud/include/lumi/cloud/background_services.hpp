#pragma once

#include "lumi/commands/outcome.hpp"
#include "lumi/json/json.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace lumi::cloud {

// Owns every long-running activity of the Engine's link to the cloud: the worker socket, the polling
// relay that stands in while the socket is down, and the agent credential loop; every cloud command,
// whichever way it came, passes its one intake. Process-wide; Start and Stop come from the host's input
// thread (and from the socket's shutdown after a lease revocation).
class BackgroundServices {
  public:
    using Listener = std::function<void()>;
    using Reply = std::function<void(const commands::Outcome&)>;

    // Stops any earlier run, then starts a fresh one.
    static void Start();
    // Ends the current run and waits for its loops; safe to call repeatedly.
    static void Stop();
    static bool IsRunning();

    // Forwards the user's organisation choice to the running link.
    static void ResolveOrgSelection(const std::string& orgId, const std::optional<std::string>& orgName);

    // "접속중" without a socket, "연결됨" while connected, "끊김" otherwise.
    static std::string RelayStatus();
    static std::optional<std::string> RejectReason();
    static std::string ClaudeTokenStatus();
    static bool ClaudeTokenReady();
    static std::string ClaudeToken();
    static std::string ClaudeProvider();
    static int CommandsHandled();

    // The socket's command callback: the intake runs on the shared task pool, and the outcome goes back
    // as a "result" frame.
    static void OnWsCommand(const std::string& id, const std::string& kind, json::Json payload);
    // The single intake: a known id is dropped without an answer; otherwise the command runs and `reply`
    // gets its outcome exactly once.
    static void HandleCommand(const std::string& id, const std::string& kind, const json::Json& payload,
                              std::stop_token stop, const Reply& reply);

    // The delay plus a random share of it, so that many PCs do not poll in step.
    static std::chrono::milliseconds Jitter(std::chrono::milliseconds delay);

    // Listeners run on whichever thread reports the change; they must not call Stop.
    static void SubscribeStatusChanged(Listener listener);
    static void RaiseStatusChanged();

    static void ResetForTesting();
};

}  // namespace lumi::cloud
