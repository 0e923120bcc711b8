#pragma once

#include "lumi/commands/outcome.hpp"
#include "lumi/json/json.hpp"

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

namespace lumi::commands {

// Runs one cloud command and gives its outcome. Connector commands and local reads run at once; agent
// commands (and kinds nobody handles) run one at a time under the execution lock, where a foreground
// command may cancel a silent background run that has had its fair share of time.
class CommandExecutor {
  public:
    using Handler =
        std::function<Outcome(const std::string& id, const json::Json& payload, std::stop_token stop)>;
    using AgentRunner = std::function<Outcome(const std::string& id, const std::string& kind,
                                              const json::Json& payload, std::stop_token stop)>;

    // The seven connector kinds answered without the lock.
    static bool IsConnectorKind(const std::string& kind);

    // Handlers arrive with the subsystems that own them; a kind without one is answered as unknown.
    static void SetConnectorHandler(const std::string& kind, Handler handler);
    static void SetLocalReadHandler(Handler handler);
    static void SetAgentRunner(AgentRunner runner);

    // Never called twice for one id. A stop while waiting for the lock throws OperationCancelled.
    static Outcome RunAsync(const std::string& id, const std::string& kind, const json::Json& payload,
                            std::stop_token stop);

    static bool IsBusy();
    // The Launcher is told to update itself once the running command ends.
    static void RequestSelfUpdateWhenIdle();

    // Forgets everything kept on this PC for one connection; each step ignores its own failure.
    static void PurgeConnectorLocal(const std::string& connRef);

    // How long a silent background run keeps the lock before a foreground command may cancel it, and
    // the slice of each wait for the lock; tests shorten them.
    struct Timing {
        std::chrono::milliseconds progressHeartbeat{20000};
        std::chrono::milliseconds lockWaitSlice{15000};
    };
    static void SetTimingForTesting(Timing timing);
    static void ResetForTesting();
};

// A command ended by its stop token.
class OperationCancelled : public std::runtime_error {
  public:
    OperationCancelled() : std::runtime_error("The operation was canceled.") {}
};

}  // namespace lumi::commands
