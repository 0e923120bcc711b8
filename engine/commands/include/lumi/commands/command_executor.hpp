#pragma once

#include "lumi/commands/outcome.hpp"
#include "lumi/json/json.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace lumi::tasks {
class TaskPool;
}

namespace lumi::commands {

class CommandProgress;

// Whether a command id may name files: a plain file-name part on every system; anything else could reach
// outside the temporary folders.
bool IsPlainCommandId(std::string_view id);

// Runs cloud commands and gives their outcomes. Connector commands and local reads run at once; agent
// commands (and kinds nobody handles) run one at a time under the execution lock, where a foreground
// command may cancel a silent background run that has had its fair share of time. A command waiting for
// the lock holds no thread: it waits in a queue, and one keep-alive thread speaks for all of them.
class CommandExecutor {
  public:
    using Handler =
        std::function<Outcome(const std::string& id, const json::Json& payload, std::stop_token stop)>;
    using AgentRunner = std::function<Outcome(const std::string& id, const std::string& kind,
                                              const json::Json& payload, std::stop_token stop)>;
    using Done = std::function<void(const Outcome&)>;

    struct Timing {
        // How long a silent background run keeps the lock before a foreground command may cancel it.
        std::chrono::milliseconds progressHeartbeat{20000};
        // How often a waiting command is kept alive towards the cloud.
        std::chrono::milliseconds lockWaitSlice{15000};
    };

    struct Deps {
        tasks::TaskPool& pool;
        CommandProgress& progress;
        // Raises the self-update event towards the Launcher.
        std::function<void()> selfUpdate;
        // The Engine's private temporary folder, under which runs keep their files; empty: none.
        std::filesystem::path tempRoot;
        Timing timing;
    };

    explicit CommandExecutor(Deps deps);
    // Shutdown, then the keep-alive thread ends.
    ~CommandExecutor();
    CommandExecutor(const CommandExecutor&) = delete;
    CommandExecutor& operator=(const CommandExecutor&) = delete;

    // The seven connector kinds answered without the lock.
    static bool IsConnectorKind(const std::string& kind);

    // Handlers arrive with the subsystems that own them; a kind without one is answered as unknown. Set
    // them before commands flow.
    void SetConnectorHandler(const std::string& kind, Handler handler);
    void SetLocalReadHandler(Handler handler);
    void SetAgentRunner(AgentRunner runner);

    // Starts one command and returns at once; `done` gets its outcome exactly once, on a pool thread (or on
    // the caller's, when the pool is shut). Never called twice for one id. A stop while the command waits
    // for the lock answers "The operation was canceled.".
    void Submit(const std::string& id, const std::string& kind, json::Json payload, std::stop_token stop,
                Done done);
    // The same, waiting for the outcome.
    Outcome RunAsync(const std::string& id, const std::string& kind, const json::Json& payload,
                     std::stop_token stop);

    bool IsBusy() const;
    // The Launcher is told to update itself now when no locked command runs, else as soon as none does.
    // Never lost: the check and the hand-over happen under one lock.
    void RequestSelfUpdateWhenIdle();

    // Answers every waiting command as cancelled and refuses new ones; running commands go on (the owner
    // stops them through their tokens and its pool).
    void Shutdown();

    // Forgets everything kept on this PC for one connection; each step ignores its own failure.
    static void PurgeConnectorLocal(const std::string& orgId, const std::string& connRef);

  private:
    struct Waiting;
    struct BackgroundRun {
        std::shared_ptr<std::stop_source> source;
        std::chrono::steady_clock::time_point startedAt;
    };
    class LockedRun;

    std::optional<Outcome> RunUnlocked(const std::string& id, const std::string& kind,
                                       const json::Json& payload, std::stop_token stop);
    void StartLocked(std::shared_ptr<Waiting> command);
    void RunLocked(const std::shared_ptr<Waiting>& command);
    void ReleaseLock();
    void CancelWaiting(const std::shared_ptr<Waiting>& command);
    void PreemptBackgroundRunLocked();
    void KeepWaitersAlive(std::stop_token stop);
    void CleanupRunTempFiles(const std::string& id) const;

    // Constant after construction.
    tasks::TaskPool& _pool;
    CommandProgress& _progress;
    const std::function<void()> _selfUpdate;
    const std::filesystem::path _tempRoot;
    const Timing _timing;

    // Guarded by _handlersLock.
    mutable std::mutex _handlersLock;
    std::map<std::string, Handler> _connectorHandlers;
    Handler _localRead;
    AgentRunner _agentRunner;

    // Guarded by _lock: the execution lock and its queue.
    mutable std::mutex _lock;
    std::condition_variable_any _waitersChanged;
    bool _busy = false;
    bool _shutdown = false;
    bool _pendingSelfUpdate = false;
    std::deque<std::shared_ptr<Waiting>> _waiting;
    std::optional<BackgroundRun> _backgroundRun;

    // Last, so it stops before the state it reads goes away.
    std::jthread _keeper;
};

// A command ended by its stop token.
class OperationCancelled : public std::runtime_error {
  public:
    OperationCancelled() : std::runtime_error("The operation was canceled.") {}
};

}  // namespace lumi::commands
