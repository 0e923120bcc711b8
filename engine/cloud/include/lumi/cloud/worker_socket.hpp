#pragma once

#include "lumi/cloud/worker_link.hpp"
#include "lumi/json/json.hpp"
#include "lumi/tasks/stoppable_lock.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace lumi::agent {
class ApprovalGate;
}
namespace lumi::commands {
class CommandProgress;
}

namespace lumi::cloud {

class LeaseManager;
struct SenderChannel;

// Where the link stands; the texts the Launcher shows are made from it at the edge (LinkStateText).
enum class LinkState { Idle, TokenWait, Connected, Reconnecting, Stopped, Rejected };

// "대기 중", "토큰 대기(폴링 폴백)", "연결됨", "연결 끊김(재시도)", "중지됨", or for a rejected PC the reject
// text ("다른 PC 사용 중" when there is none).
std::string LinkStateText(LinkState state, const std::optional<std::string>& rejectReason);

// This PC as the worker sees it.
struct DeviceIdentity {
    std::string deviceId;
    std::string machineName;
    std::string appVersion;
    // The device binding key: its public half, and a signature of a challenge nonce (base64url).
    std::function<json::Json()> publicKeyJwk;
    std::function<std::string(const std::string& nonce)> signNonce;
};

// The Engine's one long-lived link to the cloud worker of the selected organisation: it registers this PC,
// keeps the link alive, hands every pushed command to the command callback without waiting, applies lease
// updates, and carries results and progress back.
//
// Start and Stop come from one thread, the owner's (the host's). The socket never ends the process or
// stops itself from outside: a lease revocation is raised as an event for the owner to act on.
class WorkerSocket {
  public:
    // Must return promptly: the receive loop is waiting. `orgId` is the organisation whose link carried it.
    using CommandCallback = std::function<void(const std::string& id, const std::string& kind,
                                               json::Json payload, const std::string& orgId)>;

    struct Timing {
        std::chrono::milliseconds tokenWait{15000};
        std::chrono::milliseconds bindWindow{5000};
        std::chrono::milliseconds pingEvery{25000};
        std::chrono::milliseconds leaseRenewEvery{18000};
        std::chrono::milliseconds receiveLimit{60000};
        // How long one frame may take to go out (and to wait for its turn); a link that takes longer is
        // dropped, so a peer that stops reading counts as down.
        std::chrono::milliseconds sendLimit{60000};
        std::chrono::milliseconds keepAlive{20000};
        std::chrono::milliseconds backoffUnit{1000};
    };

    struct Events {
        std::function<void()> statusChanged;  // state, reject reason or organisation choice changed
        std::function<void()> selfUpdate;     // "launcher_update": the owner decides when
        std::function<void()> leaseRevoked;   // the owner stops everything, tells the Launcher and exits
        std::function<void()> registered;     // the worker answered the registration: answers may go
    };

    struct Deps {
        WorkerAccess& access;
        LeaseManager& leases;
        agent::ApprovalGate& approvals;
        commands::CommandProgress& progress;
        DeviceIdentity identity;
        // The organisation whose link carried a command still running; nullopt when unknown (polled).
        std::function<std::optional<std::string>(const std::string& id)> commandOrg;
        CommandCallback onCommand;
        Events events;
        Timing timing;
    };

    explicit WorkerSocket(Deps deps);
    ~WorkerSocket();
    WorkerSocket(const WorkerSocket&) = delete;
    WorkerSocket& operator=(const WorkerSocket&) = delete;

    void Start();
    // Ends the run loop and waits for it; a writer blocked on the peer is cut off, never waited for.
    void Stop();

    void ResolveOrgSelection(const std::string& orgId, const std::optional<std::string>& orgName);
    // Goes out only on an open link of `orgId`, never on another organisation's; true when the link took
    // the whole frame.
    bool SendResult(const std::string& orgId, const std::string& id, const std::string& status,
                    const std::optional<json::Json>& result, const std::optional<std::string>& error);
    // Dropped silently without an open link.
    void SendJson(const json::Json& frame);
    // Progress or an approval request of one command: as SendJson, but never on another organisation's link.
    void SendForCommand(const std::string& id, const json::Json& frame);

    bool IsConnected() const;
    // The organisation of the registered link; nullopt while there is none.
    std::optional<std::string> ConnectedOrg() const;
    LinkState State() const;
    std::optional<std::string> RejectReason() const;

  private:
    struct Connection;
    void Run(std::stop_token stop);
    void Serve(const std::shared_ptr<Connection>& connection, std::stop_token stop);
    std::optional<std::string> EnsureToken(std::stop_token stop, std::string& orgId);
    std::optional<json::Json> TryBuildBindProof(Connection& connection, std::stop_token stop);
    void Register(const std::optional<json::Json>& proof);
    void InstallSenders();
    void ReceiveLoop(Connection& connection, std::stop_token stop);
    void Dispatch(const std::string& message, const std::string& orgId);
    void OnLeaseRevoked(const json::Json& frame);
    void OnAlreadyConnected(const json::Json& frame);
    bool SendOn(Connection& connection, const json::Json& frame);
    void SetState(LinkState state);
    void Raise(const std::function<void()>& event);

    // Constant after construction.
    WorkerAccess& _access;
    LeaseManager& _leases;
    agent::ApprovalGate& _approvals;
    commands::CommandProgress& _progress;
    const DeviceIdentity _identity;
    const std::function<std::optional<std::string>(const std::string&)> _commandOrg;
    const CommandCallback _onCommand;
    const Events _events;
    const Timing _timing;
    const std::shared_ptr<SenderChannel> _channel;

    // Guarded by _stateLock.
    mutable std::mutex _stateLock;
    std::shared_ptr<Connection> _connection;
    LinkState _state = LinkState::Idle;
    std::optional<std::string> _rejectReason;
    bool _rejected = false;
    std::string _token;
    std::string _tokenOrg;
    std::chrono::system_clock::time_point _tokenExp{};

    // One frame at a time; waits for it are bounded and stoppable.
    tasks::StoppableLock _writeLock;

    // Owned by the owner's thread; the run thread last, so it stops before the state it reads.
    std::stop_source _runStop;
    std::jthread _run;
};

}  // namespace lumi::cloud
