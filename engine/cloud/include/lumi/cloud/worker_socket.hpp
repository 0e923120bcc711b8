#pragma once

#include "lumi/json/json.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace lumi::ws {
class WsClient;
}

namespace lumi::cloud {

// The Engine's one long-lived WebSocket link to the cloud worker of the selected organisation: it
// registers this PC, keeps the link alive, hands every pushed command to the command callback without
// waiting, applies lease updates, and carries results and progress back.
class WorkerSocket {
  public:
    // Must return promptly: the receive loop is waiting.
    using CommandCallback =
        std::function<void(const std::string& id, const std::string& kind, json::Json payload)>;

    struct Timing {
        std::chrono::milliseconds tokenWait{15000};
        std::chrono::milliseconds bindWindow{5000};
        std::chrono::milliseconds pingEvery{25000};
        std::chrono::milliseconds leaseRenewEvery{18000};
        std::chrono::milliseconds receiveLimit{60000};
        std::chrono::milliseconds keepAlive{20000};
        std::chrono::milliseconds backoffUnit{1000};
        std::chrono::milliseconds shutdownDelay{800};
    };

    explicit WorkerSocket(CommandCallback onCommand);
    WorkerSocket(CommandCallback onCommand, Timing timing);
    ~WorkerSocket();
    WorkerSocket(const WorkerSocket&) = delete;
    WorkerSocket& operator=(const WorkerSocket&) = delete;

    void Start();
    void Stop();

    void ResolveOrgSelection(const std::string& orgId, const std::optional<std::string>& orgName);
    void SendResult(const std::string& id, const std::string& deviceId, const std::string& status,
                    const std::optional<json::Json>& result, const std::optional<std::string>& error);
    // Dropped silently without an open link.
    void SendJson(const json::Json& frame);

    bool IsConnected() const;
    std::string Status() const;
    std::optional<std::string> RejectReason() const;

    // Raised on every change of Status or RejectReason, from the socket's own threads.
    void OnStatusChanged(std::function<void()> listener);

  private:
    void Run(std::stop_token stop);
    std::optional<std::string> EnsureToken(std::stop_token stop);
    std::optional<json::Json> TryBuildBindProof(ws::WsClient& client, std::stop_token stop);
    void Register(const std::optional<json::Json>& proof);
    void InstallSenders();
    void ReceiveLoop(ws::WsClient& client, std::stop_token stop);
    void Dispatch(const std::string& message);
    void OnLeaseRevoked(const json::Json& frame);
    void OnAlreadyConnected(const json::Json& frame);
    void SetStatus(std::string status);

    CommandCallback _onCommand;
    Timing _timing;

    mutable std::mutex _stateLock;
    std::shared_ptr<ws::WsClient> _ws;
    std::string _status = "대기 중";
    std::optional<std::string> _rejectReason;
    bool _rejected = false;
    std::function<void()> _statusListener;
    std::string _token;
    std::chrono::system_clock::time_point _tokenExp{};

    std::mutex _writeLock;
    std::stop_source _runStop;
    std::jthread _run;
};

}  // namespace lumi::cloud
