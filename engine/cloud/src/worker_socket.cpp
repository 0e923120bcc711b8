#include "lumi/cloud/worker_socket.hpp"

#include "lumi/agent/approval_gate.hpp"
#include "lumi/cloud/api_client.hpp"
#include "lumi/cloud/lease_manager.hpp"
#include "lumi/cloud/worker_frames.hpp"
#include "lumi/commands/command_progress.hpp"
#include "lumi/log/log.hpp"
#include "lumi/tasks/task_pool.hpp"
#include "lumi/text/percent.hpp"

#include <atomic>

namespace lumi::cloud {

namespace {

using json::Json;
using std::chrono::milliseconds;

constexpr const char* kDefaultRejectText =
    "다른 PC 에서 런처가 실행 중입니다. 그 PC 를 끄고 다시 시작하세요.";
constexpr auto kTokenMargin = std::chrono::minutes(2);

class ReceiveFailed : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace

std::string LinkStateText(LinkState state, const std::optional<std::string>& rejectReason) {
    switch (state) {
        case LinkState::Idle:
            return "대기 중";
        case LinkState::TokenWait:
            return "토큰 대기(폴링 폴백)";
        case LinkState::Connected:
            return "연결됨";
        case LinkState::Reconnecting:
            return "연결 끊김(재시도)";
        case LinkState::Stopped:
            return "중지됨";
        case LinkState::Rejected:
            return rejectReason.value_or("다른 PC 사용 중");
    }
    return "대기 중";
}

// One open link and what belongs to it: the organisation it serves and the stop that ends everything
// waiting on it (senders included).
struct WorkerSocket::Connection {
    std::shared_ptr<WorkerLink> link;
    std::string orgId;
    std::stop_source stop;
    // The worker answered the registration: only then does the link count as connected. A peer that
    // accepts the connection and never reads (a broken proxy) must not keep polling away meanwhile.
    std::atomic<bool> registered{false};
    std::atomic<bool> registrationLate{false};
};

// The senders that progress and approvals hold reach the socket through this, and it is closed when the
// socket goes, so no sender outlives it.
struct SenderChannel {
    std::mutex lock;
    WorkerSocket* owner = nullptr;

    void Send(const std::string& id, const Json& frame) {
        std::lock_guard guard(lock);
        if (owner) owner->SendForCommand(id, frame);
    }
};

WorkerSocket::WorkerSocket(Deps deps)
    : _access(deps.access),
      _leases(deps.leases),
      _approvals(deps.approvals),
      _progress(deps.progress),
      _identity(std::move(deps.identity)),
      _commandOrg(std::move(deps.commandOrg)),
      _onCommand(std::move(deps.onCommand)),
      _events(std::move(deps.events)),
      _timing(deps.timing),
      _channel(std::make_shared<SenderChannel>()) {
    _channel->owner = this;
}

WorkerSocket::~WorkerSocket() {
    Stop();
    std::lock_guard guard(_channel->lock);
    _channel->owner = nullptr;
}

void WorkerSocket::Start() {
    Stop();
    _runStop = std::stop_source();
    _run = std::jthread([this, stop = _runStop.get_token()](std::stop_token) { Run(stop); });
}

void WorkerSocket::Stop() {
    _runStop.request_stop();
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard guard(_stateLock);
        connection = _connection;
    }
    // A writer stuck on a peer that stopped reading must not hold up the stop.
    if (connection) {
        connection->stop.request_stop();
        connection->link->Abort();
    }
    if (_run.joinable()) _run.join();
}

void WorkerSocket::ResolveOrgSelection(const std::string& orgId, const std::optional<std::string>& orgName) {
    _access.SaveSelectedOrg(orgId, orgName, std::nullopt);
}

bool WorkerSocket::SendResult(const std::string& orgId, const std::string& id, const std::string& status,
                              const std::optional<Json>& result, const std::optional<std::string>& error) {
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard guard(_stateLock);
        connection = _connection;
    }
    // An open link takes results before its registration is answered too: a command that came during the
    // bind step is answered there. One that cannot be sent is kept by the caller.
    if (!connection || !connection->link->IsOpen()) return false;
    if (connection->orgId != orgId) {
        log::Info("result of command " + id + " held back: its organisation's link is not the one open");
        return false;
    }
    Json frame = Json::object();
    frame["type"] = "result";
    frame["id"] = id;
    frame["deviceId"] = _identity.deviceId;
    frame["status"] = status;
    frame["result"] = result ? *result : Json(nullptr);
    frame["error"] = json::NullableString(error);
    return SendOn(*connection, frame);
}

void WorkerSocket::SendJson(const Json& frame) {
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard guard(_stateLock);
        connection = _connection;
    }
    if (connection) SendOn(*connection, frame);
}

void WorkerSocket::SendForCommand(const std::string& id, const Json& frame) {
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard guard(_stateLock);
        connection = _connection;
    }
    if (!connection) return;
    if (const auto org = _commandOrg ? _commandOrg(id) : std::nullopt; org && *org != connection->orgId) {
        log::Debug("progress of command " + id + " dropped: its organisation's link is no longer open");
        return;
    }
    SendOn(*connection, frame);
}

bool WorkerSocket::SendOn(Connection& connection, const Json& frame) {
    if (!connection.link->IsOpen()) return false;
    std::string text;
    try {
        text = frame.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (...) {
        log::Swallowed("a frame for the worker could not be written as JSON");
        return false;
    }
    const std::stop_token stop = connection.stop.get_token();
    // The wait for the write lock honours the link's end; an abandoned wait drops the frame.
    if (!_writeLock.AcquireFor(_timing.sendLimit, stop)) return false;
    struct Release {
        tasks::StoppableLock& lock;
        ~Release() { lock.Release(); }
    } release{_writeLock};
    // A failed send also shows up as a receive failure and a reconnect.
    return connection.link->SendText(text, _timing.sendLimit, stop);
}

bool WorkerSocket::IsConnected() const {
    return ConnectedOrg().has_value();
}

std::optional<std::string> WorkerSocket::ConnectedOrg() const {
    std::lock_guard guard(_stateLock);
    if (!_connection || !_connection->registered || !_connection->link->IsOpen()) return std::nullopt;
    return _connection->orgId;
}

LinkState WorkerSocket::State() const {
    std::lock_guard guard(_stateLock);
    return _state;
}

std::optional<std::string> WorkerSocket::RejectReason() const {
    std::lock_guard guard(_stateLock);
    return _rejectReason;
}

void WorkerSocket::Raise(const std::function<void()>& event) {
    if (!event) return;
    try {
        event();
    } catch (...) {
        log::Swallowed("a worker link event handler failed");
    }
}

void WorkerSocket::SetState(LinkState state) {
    {
        std::lock_guard guard(_stateLock);
        if (_state == state) return;
        _state = state;
    }
    Raise(_events.statusChanged);
}

void WorkerSocket::Run(std::stop_token stop) {
    const milliseconds maxBackoff = _timing.backoffUnit * 30;
    milliseconds backoff = _timing.backoffUnit;
    auto rejected = [this] {
        std::lock_guard guard(_stateLock);
        return _rejected;
    };
    auto backOff = [&] {
        if (!tasks::DelaySafe(backoff, stop)) return false;
        backoff = std::min(backoff * 2, maxBackoff);
        return true;
    };

    while (!stop.stop_requested() && !rejected()) {
        std::optional<std::string> token;
        std::string orgId;
        try {
            token = EnsureToken(stop, orgId);
        } catch (const ApiCancelled&) {
            break;
        } catch (...) {
            // No answer from the web service at all: the network, not the organisation, is at fault.
            log::Swallowed("worker token");
            SetState(LinkState::Reconnecting);
            if (!backOff()) break;
            continue;
        }
        if (!token) {
            SetState(LinkState::TokenWait);
            tasks::DelaySafe(_timing.tokenWait, stop);
            continue;
        }

        std::string error;
        std::shared_ptr<WorkerLink> link = _access.Connect(
            _access.WorkerWsUrl() + "?token=" + text::PercentEncode(*token), _timing.keepAlive, stop, &error);
        if (!link) {
            if (stop.stop_requested()) break;
            log::Debug("worker link: " + error);
            SetState(LinkState::Reconnecting);
            if (!backOff()) break;
            continue;
        }
        auto connection = std::make_shared<Connection>();
        connection->link = link;
        connection->orgId = orgId;
        {
            std::lock_guard guard(_stateLock);
            _connection = connection;
        }
        // A stop that came while connecting has missed this connection; it must not be served.
        if (stop.stop_requested()) connection->stop.request_stop();

        Serve(connection, stop);

        {
            std::lock_guard guard(_stateLock);
            _connection.reset();
        }
        // A registered link starts the back-off afresh; one never answered backs off as any failure.
        if (connection->registered) backoff = _timing.backoffUnit;
        if (stop.stop_requested()) break;
        if (!backOff()) break;
    }

    {
        std::lock_guard guard(_stateLock);
        _state = _rejected ? LinkState::Rejected : LinkState::Stopped;
    }
    Raise(_events.statusChanged);
}

// Everything one connection does, until it ends: bind, register, keep-alives and the receive loop.
void WorkerSocket::Serve(const std::shared_ptr<Connection>& connection, std::stop_token stop) {
    bool failed = false;
    std::stop_callback link(stop, [connection] { connection->stop.request_stop(); });
    const std::stop_token ends = connection->stop.get_token();
    std::jthread registration;
    try {
        const auto proof = TryBuildBindProof(*connection, ends);
        Register(proof);
        InstallSenders();
        // A registration not answered within the send limit of its having been sent drops the link (a
        // send that the peer does not take ends the link by itself).
        registration = std::jthread([this, connection, ends](std::stop_token) {
            if (!tasks::DelaySafe(_timing.sendLimit, ends) || connection->registered) return;
            log::Debug("worker link: the registration was not answered in time — reconnecting");
            connection->registrationLate = true;
            connection->stop.request_stop();
            connection->link->Abort();
        });
    } catch (...) {
        log::Swallowed("worker link registration");
        failed = true;
    }
    {
        std::jthread ping([this, connection, ends](std::stop_token) {
            while (tasks::DelaySafe(_timing.pingEvery, ends))
                SendOn(*connection, Json{{"type", "ping"}});
        });
        std::jthread leaseRenew([this, connection, ends](std::stop_token) {
            while (tasks::DelaySafe(_timing.leaseRenewEvery, ends)) {
                if (!_leases.IsActive()) continue;
                Json frame{{"type", "lease_renew"}};
                if (auto dept = _leases.CurrentDeptId(); !dept.empty()) frame["deptId"] = dept;
                SendOn(*connection, frame);
            }
        });
        if (!failed) {
            try {
                ReceiveLoop(*connection, ends);
            } catch (const ReceiveFailed& e) {
                log::Debug(std::string("worker link: ") + e.what());
                failed = true;
            } catch (...) {
                log::Swallowed("worker link receive loop");
                failed = true;
            }
        }
        if (connection->registrationLate) failed = true;
        // Everything still waiting on this link gives up now, and a write stuck on the peer is cut off by
        // dropping the link, so the keep-alive loops end before they are joined.
        connection->stop.request_stop();
        if (stop.stop_requested() || failed) connection->link->Abort();
    }
    connection->link->Close();
    if (failed && !stop.stop_requested()) SetState(LinkState::Reconnecting);
}

std::optional<std::string> WorkerSocket::EnsureToken(std::stop_token stop, std::string& orgId) {
    const auto now = std::chrono::system_clock::now();
    {
        std::lock_guard guard(_stateLock);
        if (!_token.empty() && _tokenExp - now > kTokenMargin) {
            orgId = _tokenOrg;
            return _token;
        }
    }
    std::optional<std::string> selected = _access.SelectedOrgId();
    if (!selected) {
        std::vector<WorkspaceInfo> orgs;
        try {
            orgs = _access.ListWorkspaces(stop);
        } catch (const ApiCancelled&) {
            throw;
        } catch (...) {
            log::Swallowed("listing organisations for the worker link");
            return std::nullopt;
        }
        if (orgs.empty()) return std::nullopt;
        _access.SaveSelectedOrg(orgs[0].WorkspaceId, orgs[0].Name, orgs[0].Locale);
        selected = orgs[0].WorkspaceId;
        Raise(_events.statusChanged);
    }
    const auto token = _access.FetchWorkerToken(*selected, stop);
    if (!token) {
        // The organisation refused this user: choose again next time.
        _access.SaveSelectedOrg(std::nullopt, std::nullopt, std::nullopt);
        Raise(_events.statusChanged);
        return std::nullopt;
    }
    std::lock_guard guard(_stateLock);
    _token = token->Token;
    _tokenOrg = *selected;
    _tokenExp = std::chrono::system_clock::now() + std::chrono::seconds(token->ExpiresIn);
    orgId = _tokenOrg;
    return _token;
}

std::optional<Json> WorkerSocket::TryBuildBindProof(Connection& connection, std::stop_token stop) {
    try {
        if (!_identity.publicKeyJwk || !_identity.signNonce) return std::nullopt;
        SendOn(connection, Json{{"type", "bind_challenge"}, {"publicKeyJwk", _identity.publicKeyJwk()}});
        const auto deadline = std::chrono::steady_clock::now() + _timing.bindWindow;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= milliseconds(0)) return std::nullopt;
            std::string message;
            if (connection.link->Receive(message, left, stop) != ws::ReceiveStatus::Message)
                return std::nullopt;
            const auto frame = ParseWorkerFrame(message);
            if (!frame) continue;
            if (frame->type != "bind_challenge_ok") {
                Dispatch(message, connection.orgId);
                continue;
            }
            const auto nonce = json::StrOrNull(frame->doc, "nonce");
            if (!nonce || nonce->empty()) return std::nullopt;
            return Json{{"nonce", *nonce}, {"signature", _identity.signNonce(*nonce)}};
        }
    } catch (...) {
        // Registering without a proof is the fallback the worker expects.
        log::Swallowed("device binding proof");
        return std::nullopt;
    }
}

void WorkerSocket::Register(const std::optional<Json>& proof) {
    Json frame = Json::object();
    frame["type"] = "register";
    frame["role"] = "pc";
    frame["deviceId"] = _identity.deviceId;
    frame["machineName"] = _identity.machineName;
    frame["appVersion"] = _identity.appVersion;
    if (proof) frame["bindProof"] = *proof;
    SendJson(frame);
    SendJson(Json{{"type", "desktop_status"}, {"online", true}});
}

void WorkerSocket::InstallSenders() {
    const auto channel = _channel;
    _approvals.SetSender(
        [channel](const std::string& id, const std::string& kind, const std::string& summary) {
            channel->Send(
                id, Json{{"type", "approval_request"}, {"id", id}, {"kind", kind}, {"summary", summary}});
        });
    commands::CommandProgress::Senders senders;
    senders.text = [channel](const std::string& id, const std::string& text) {
        channel->Send(id, Json{{"type", "command_progress"}, {"id", id}, {"text", text}});
    };
    senders.keepAlive = [channel](const std::string& id) {
        channel->Send(id, Json{{"type", "command_progress"}, {"id", id}, {"heartbeat", true}});
    };
    senders.tokens = [channel](const std::string& id, std::int64_t tokens) {
        channel->Send(id, Json{{"type", "command_progress"}, {"id", id}, {"tokens", tokens}});
    };
    senders.stream = [channel](const std::string& id, const std::string& delta) {
        channel->Send(id, Json{{"type", "command_stream"}, {"id", id}, {"delta", delta}});
    };
    _progress.Install(std::move(senders));
}

void WorkerSocket::ReceiveLoop(Connection& connection, std::stop_token stop) {
    while (!stop.stop_requested()) {
        std::string message;
        switch (connection.link->Receive(message, _timing.receiveLimit, stop)) {
            case ws::ReceiveStatus::Message:
                if (!connection.registered) {
                    const auto frame = ParseWorkerFrame(message);
                    if (frame && frame->type == "registered") {
                        connection.registered = true;
                        SetState(LinkState::Connected);
                        Raise(_events.registered);
                    }
                }
                Dispatch(message, connection.orgId);
                break;
            case ws::ReceiveStatus::TimedOut:
                if (stop.stop_requested()) return;
                throw ReceiveFailed("60초 무수신 — 재연결");
            case ws::ReceiveStatus::Closed:
            case ws::ReceiveStatus::Cancelled:
                return;
            case ws::ReceiveStatus::Failed:
                throw ReceiveFailed("the worker link failed");
        }
    }
}

void WorkerSocket::Dispatch(const std::string& message, const std::string& orgId) {
    auto applyLeaseFields = [this](const Json& frame) {
        try {
            const LeaseFields fields = ReadLeaseFields(frame);
            if (fields.workerKey) _leases.PinWorkerKey(*fields.workerKey);
            if (fields.lease) _leases.ApplyLease(*fields.lease);
        } catch (...) {
            // A bad lease is simply not applied.
            log::Swallowed("lease fields of a worker frame");
        }
    };
    try {
        auto parsed = ParseWorkerFrame(message);
        if (!parsed) return;
        const std::string& type = parsed->type;
        Json& frame = parsed->doc;
        if (type == "command") {
            applyLeaseFields(frame);
            auto command = ReadCommandFrame(std::move(frame));
            if (command && command->payloadLease) {
                try {
                    _leases.ApplyLease(*command->payloadLease);
                } catch (...) {
                    log::Swallowed("lease carried by a command");
                }
            }
            if (command && _onCommand)
                _onCommand(command->id, command->kind, std::move(command->payload), orgId);
        } else if (type == "registered" || type == "lease" || type == "lease_renewed") {
            applyLeaseFields(frame);
        } else if (type == "lease_revoked") {
            OnLeaseRevoked(frame);
        } else if (type == "mirror_purge") {
            // No mirror store exists yet, so there is nothing to delete.
            log::Info("mirror_purge: 미러 폐기 완료(connRef=" +
                      json::StrOrNull(frame, "connRef").value_or("*") + ", 삭제 0건)");
        } else if (type == "approval_decision") {
            if (auto id = json::StrOrNull(frame, "id"))
                _approvals.Resolve(*id, frame.value("approved", Json()) == Json(true));
        } else if (type == "launcher_update") {
            Raise(_events.selfUpdate);
        } else if (type == "error") {
            if (json::StrOrNull(frame, "code") == "pc_already_connected") OnAlreadyConnected(frame);
        }
    } catch (...) {
        // One bad frame never ends the link.
        log::Swallowed("a worker frame");
    }
}

void WorkerSocket::OnLeaseRevoked(const Json& frame) {
    {
        std::lock_guard guard(_stateLock);
        _rejected = true;
    }
    if (json::StrOrNull(frame, "reason") == "admin_revoke") {
        std::string line =
            "lease_revoked(admin_revoke): 원격 종료 요청 수신 — 자식 프로세스 kill 후 앱을 종료합니다.";
        if (auto message = json::StrOrNull(frame, "message"); message && !message->empty())
            line += " " + *message;
        log::Info(line);
    }
    try {
        _leases.Revoke();
    } catch (...) {
        log::Swallowed("revoking the lease");
    }
    Raise(_events.leaseRevoked);
}

void WorkerSocket::OnAlreadyConnected(const Json& frame) {
    std::string reject = json::StrOrNull(frame, "message").value_or(kDefaultRejectText);
    {
        std::lock_guard guard(_stateLock);
        _rejectReason = reject;
        _rejected = true;
        _state = LinkState::Rejected;
    }
    Raise(_events.statusChanged);
    _runStop.request_stop();
}

}  // namespace lumi::cloud
