#pragma once

#include "lumi/cloud/cloud_access.hpp"
#include "lumi/cloud/command_ledger.hpp"
#include "lumi/cloud/worker_socket.hpp"
#include "lumi/commands/outcome.hpp"
#include "lumi/json/json.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace lumi::commands {
class CommandExecutor;
}

namespace lumi::cloud {

// How the relay reaches the cloud, as the Launcher shows it ("접속중", "연결됨", "끊김": RelayStateText).
enum class RelayState { NoSocket, Connected, Disconnected };
std::string RelayStateText(RelayState state);

// The organisation's credential for agent runs ("대기 중", "수령됨", "발급 대기", "연결 오류").
enum class CredentialState { Waiting, Received, NotIssued, Unreachable };
std::string CredentialStateText(CredentialState state);

// Owns every long-running activity of the Engine's link to the cloud: the worker socket, the polling relay
// that stands in while the socket is down, and the agent credential loop; every cloud command, whichever
// way it came, passes its one intake.
//
// Start and Stop are called from one thread only, the host's; so are the destructor and
// ResolveOrgSelection. Everything else is safe from any thread.
class BackgroundServices {
  public:
    using Listener = std::function<void()>;
    // True when the answer went out; a throw counts as not sent.
    using Reply = std::function<bool(const commands::Outcome&)>;

    struct Timing {
        std::chrono::milliseconds pollBusy{5000};
        std::chrono::milliseconds pollIdle{15000};
        std::chrono::milliseconds pollMax{60000};
        std::chrono::milliseconds credentialEvery{60000};
        WorkerSocket::Timing socket;

        // The product's periods; LUMIVERN_LOOP_SCALE_PERCENT (1-99) shortens all of them together, for tests
        // that cannot wait a minute for a silent link to be noticed.
        static Timing FromEnvironment();
    };

    struct Deps {
        commands::CommandExecutor& executor;
        WorkerAccess& worker;
        RestAccess& rest;
        LeaseManager& leases;
        agent::ApprovalGate& approvals;
        commands::CommandProgress& progress;
        DeviceIdentity identity;
        Timing timing;
        // Raised on every change of the values the host reports; from any thread, must not call Stop.
        Listener statusChanged;
        // The worker revoked the lease: the host stops everything, tells the Launcher and exits.
        Listener leaseRevoked;
        // "launcher_update" arrived.
        Listener selfUpdate;
    };

    explicit BackgroundServices(Deps deps);
    ~BackgroundServices();
    BackgroundServices(const BackgroundServices&) = delete;
    BackgroundServices& operator=(const BackgroundServices&) = delete;

    // Stops any earlier run, then starts a fresh one.
    void Start();
    // Ends the current run and waits for its loops, whose requests stop at once; safe to call repeatedly.
    void Stop();
    bool IsRunning() const;

    // Forwards the user's organisation choice to the running link.
    void ResolveOrgSelection(const std::string& orgId, const std::optional<std::string>& orgName);

    RelayState Relay() const;
    std::optional<std::string> RejectReason() const;
    CredentialState ClaudeTokenStatus() const;
    bool ClaudeTokenReady() const;
    std::string ClaudeToken() const;
    std::string ClaudeProvider() const;
    int CommandsHandled() const;
    CommandLedger::Usage KeptAnswers() const;

    // The socket's command callback: the outcome goes back as a "result" frame on the link of the
    // organisation the command came from, and nowhere else.
    void OnWsCommand(const std::string& id, const std::string& kind, json::Json payload,
                     const std::string& orgId);
    // The single intake. A new id runs (without blocking the caller for its lock) and `reply` gets its
    // outcome once; an answer that does not go out is kept and sent when a link of `origin`'s kind and
    // organisation can take it. A known id is not run again: when its answer never went out, that answer
    // is sent by `origin` (on the relay's or the answer loop's next turn); otherwise it is dropped.
    CommandLedger::Admission HandleCommand(const std::string& id, const std::string& kind, json::Json payload,
                                           std::stop_token stop, const CommandOrigin& origin, Reply reply);

    // The delay plus a random share of it, so that many PCs do not poll in step.
    static std::chrono::milliseconds Jitter(std::chrono::milliseconds delay);

  private:
    struct Run;
    void CredentialLoop(std::stop_token stop);
    void RelayLoop(std::stop_token stop);
    void AnswerLoop(std::stop_token stop);
    void WakeAnswerLoop();
    bool PostResult(const std::string& id, const commands::Outcome& outcome);
    void SendKeptAnswers(const CommandOrigin& origin,
                         const std::function<bool(const std::string&, const commands::Outcome&)>& send);
    std::shared_ptr<WorkerSocket> CurrentSocket() const;
    std::optional<std::string> CommandOrg(const std::string& id) const;
    void RaiseStatusChanged();

    // Constant after construction.
    commands::CommandExecutor& _executor;
    WorkerAccess& _worker;
    RestAccess& _rest;
    LeaseManager& _leases;
    agent::ApprovalGate& _approvals;
    commands::CommandProgress& _progress;
    const DeviceIdentity _identity;
    const Timing _timing;
    const Listener _statusChanged;
    const Listener _leaseRevoked;
    const Listener _selfUpdate;

    // Guarded by _lock: the run and the credential values.
    mutable std::mutex _lock;
    std::shared_ptr<Run> _run;
    std::string _claudeToken;
    bool _claudeTokenReady = false;
    CredentialState _claudeTokenStatus = CredentialState::Waiting;
    std::string _claudeProvider = "anthropic";

    // The duplicate filter and the answers not sent yet.
    CommandLedger _ledger;

    std::atomic<int> _commandsHandled{0};
};

}  // namespace lumi::cloud
