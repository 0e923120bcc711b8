#include "lumi/cloud/worker_socket.hpp"

#include "lumi/agent/approval_gate.hpp"
#include "lumi/cloud/api_client.hpp"
#include "lumi/cloud/background_services.hpp"
#include "lumi/cloud/lease_manager.hpp"
#include "lumi/cloud/worker_frames.hpp"
#include "lumi/commands/command_executor.hpp"
#include "lumi/commands/command_progress.hpp"
#include "lumi/commands/host_events.hpp"
#include "lumi/db/binding_store.hpp"
#include "lumi/platform/machine_info.hpp"
#include "lumi/state/app_config.hpp"
#include "lumi/state/crash_log.hpp"
#include "lumi/state/deployment_settings.hpp"
#include "lumi/state/machine.hpp"
#include "lumi/state/session_store.hpp"
#include "lumi/tasks/task_pool.hpp"
#include "lumi/text/percent.hpp"
#include "lumi/ws/ws_client.hpp"

#include <cstdlib>

namespace lumi::cloud {

namespace {

using json::Json;
using std::chrono::milliseconds;

constexpr const char* kDefaultRejectText =
    "다른 PC 에서 런처가 실행 중입니다. 그 PC 를 끄고 다시 시작하세요.";
constexpr auto kTokenMargin = std::chrono::minutes(2);

// Failures of lease handling never reach the link: a bad lease is simply not applied.
void ApplyLeaseFields(const Json& frame) {
    try {
        auto& leases = LeaseManager::Instance();
        const LeaseFields fields = ReadLeaseFields(frame);
        if (fields.workerKey) leases.PinWorkerKey(*fields.workerKey);
        if (fields.lease) leases.ApplyLease(*fields.lease);
    } catch (...) {
    }
}

class ReceiveFailed : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace

// The senders other parts hold outlive no socket: they reach it through this channel, which the socket
// closes when it goes away.
struct SenderChannel {
    std::mutex lock;
    WorkerSocket* owner = nullptr;

    void Send(const Json& frame) {
        std::lock_guard guard(lock);
        if (owner) owner->SendJson(frame);
    }
};

namespace {
std::mutex _channelLock;
std::shared_ptr<SenderChannel> _channel;
}  // namespace

WorkerSocket::WorkerSocket(CommandCallback onCommand) : WorkerSocket(std::move(onCommand), Timing()) {}

WorkerSocket::WorkerSocket(CommandCallback onCommand, Timing timing)
    : _onCommand(std::move(onCommand)), _timing(timing) {}

WorkerSocket::~WorkerSocket() {
    Stop();
    std::lock_guard guard(_channelLock);
    if (_channel) {
        std::lock_guard owner(_channel->lock);
        if (_channel->owner == this) _channel->owner = nullptr;
    }
}

void WorkerSocket::Start() {
    Stop();
    _runStop = std::stop_source();
    _run = std::jthread([this, stop = _runStop.get_token()](std::stop_token) { Run(stop); });
}

void WorkerSocket::Stop() {
    _runStop.request_stop();
    if (_run.joinable()) {
        if (_run.get_id() == std::this_thread::get_id())
            _run.detach();
        else
            _run.join();
    }
    std::lock_guard guard(_stateLock);
    _ws.reset();
}

void WorkerSocket::ResolveOrgSelection(const std::string& orgId, const std::optional<std::string>& orgName) {
    state::SessionStore::SaveSelectedOrg(orgId, orgName, std::nullopt);
}

void WorkerSocket::SendResult(const std::string& id, const std::string& deviceId, const std::string& status,
                              const std::optional<Json>& result, const std::optional<std::string>& error) {
    Json frame = Json::object();
    frame["type"] = "result";
    frame["id"] = id;
    frame["deviceId"] = deviceId;
    frame["status"] = status;
    frame["result"] = result ? *result : Json(nullptr);
    frame["error"] = json::NullableString(error);
    SendJson(frame);
}

void WorkerSocket::SendJson(const Json& frame) {
    std::shared_ptr<ws::WsClient> client;
    {
        std::lock_guard guard(_stateLock);
        client = _ws;
    }
    if (!client || !client->IsOpen()) return;
    std::string text;
    try {
        text = frame.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (...) {
        return;
    }
    std::lock_guard write(_writeLock);
    client->SendText(text);  // a failed send shows up as a receive failure and a reconnect
}

bool WorkerSocket::IsConnected() const {
    std::lock_guard guard(_stateLock);
    return _ws && _ws->IsOpen();
}

std::string WorkerSocket::Status() const {
    std::lock_guard guard(_stateLock);
    return _status;
}

std::optional<std::string> WorkerSocket::RejectReason() const {
    std::lock_guard guard(_stateLock);
    return _rejectReason;
}

void WorkerSocket::OnStatusChanged(std::function<void()> listener) {
    std::lock_guard guard(_stateLock);
    _statusListener = std::move(listener);
}

void WorkerSocket::SetStatus(std::string status) {
    std::function<void()> listener;
    {
        std::lock_guard guard(_stateLock);
        if (_status == status) return;
        _status = std::move(status);
        listener = _statusListener;
    }
    if (listener) listener();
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
        try {
            token = EnsureToken(stop);
        } catch (const ApiCancelled&) {
            break;
        } catch (...) {
            // No answer from the web service at all: the network, not the organisation, is at fault.
            SetStatus("연결 끊김(재시도)");
            if (!backOff()) break;
            continue;
        }
        if (!token) {
            SetStatus("토큰 대기(폴링 폴백)");
            tasks::DelaySafe(_timing.tokenWait, stop);
            continue;
        }

        ws::ConnectOptions options;
        options.url = state::AppConfig::WorkerWsUrl() + "?token=" + text::PercentEncode(*token);
        options.keepAlive = _timing.keepAlive;
        std::string error;
        std::shared_ptr<ws::WsClient> client = ws::WsClient::Connect(options, stop, &error);
        if (!client) {
            if (stop.stop_requested()) break;
            SetStatus("연결 끊김(재시도)");
            if (!backOff()) break;
            continue;
        }
        {
            std::lock_guard guard(_stateLock);
            _ws = client;
        }
        backoff = _timing.backoffUnit;
        SetStatus("연결됨");

        bool failed = false;
        {
            std::stop_source keepAlive;
            std::stop_callback link(stop, [&keepAlive] { keepAlive.request_stop(); });
            try {
                const auto proof = TryBuildBindProof(*client, stop);
                Register(proof);
                InstallSenders();
            } catch (...) {
                failed = true;
            }
            std::jthread ping([this, token = keepAlive.get_token()](std::stop_token) {
                while (tasks::DelaySafe(_timing.pingEvery, token))
                    SendJson(Json{{"type", "ping"}});
            });
            std::jthread leaseRenew([this, token = keepAlive.get_token()](std::stop_token) {
                while (tasks::DelaySafe(_timing.leaseRenewEvery, token)) {
                    auto& leases = LeaseManager::Instance();
                    if (!leases.IsActive()) continue;
                    Json frame{{"type", "lease_renew"}};
                    if (auto dept = leases.CurrentDeptId(); !dept.empty()) frame["deptId"] = dept;
                    SendJson(frame);
                }
            });
            if (!failed) {
                try {
                    ReceiveLoop(*client, stop);
                } catch (...) {
                    failed = true;
                }
            }
            keepAlive.request_stop();
        }
        client->Close();
        {
            std::lock_guard guard(_stateLock);
            _ws.reset();
        }
        if (stop.stop_requested()) break;
        if (failed) SetStatus("연결 끊김(재시도)");
        if (!backOff()) break;
    }

    std::string final = "중지됨";
    {
        std::lock_guard guard(_stateLock);
        if (_rejected) final = _rejectReason.value_or("다른 PC 사용 중");
    }
    SetStatus(final);
}

std::optional<std::string> WorkerSocket::EnsureToken(std::stop_token stop) {
    const auto now = std::chrono::system_clock::now();
    {
        std::lock_guard guard(_stateLock);
        if (!_token.empty() && _tokenExp - now > kTokenMargin) return _token;
    }
    const auto session = state::SessionStore::Load();
    std::optional<std::string> orgId = session ? session->SelectedOrgId : std::nullopt;
    if (!orgId) {
        std::vector<WorkspaceInfo> orgs;
        try {
            orgs = ApiClient::GetWorkspacesAsync(stop);
        } catch (const ApiCancelled&) {
            throw;
        } catch (...) {
            return std::nullopt;
        }
        if (orgs.empty()) return std::nullopt;
        state::SessionStore::SaveSelectedOrg(orgs[0].WorkspaceId, orgs[0].Name, orgs[0].Locale);
        orgId = orgs[0].WorkspaceId;
        BackgroundServices::RaiseStatusChanged();
    }
    const auto token = ApiClient::FetchWorkerTokenAsync(*orgId, stop);
    if (!token) {
        // The organisation refused this user: choose again next time.
        state::SessionStore::SaveSelectedOrg(std::nullopt, std::nullopt, std::nullopt);
        BackgroundServices::RaiseStatusChanged();
        return std::nullopt;
    }
    std::lock_guard guard(_stateLock);
    _token = token->Token;
    _tokenExp = std::chrono::system_clock::now() + std::chrono::seconds(token->ExpiresIn);
    return _token;
}

std::optional<Json> WorkerSocket::TryBuildBindProof(ws::WsClient& client, std::stop_token stop) {
    try {
        auto& binding = db::BindingStore::Instance();
        SendJson(Json{{"type", "bind_challenge"}, {"publicKeyJwk", binding.PublicKeyJwk()}});
        const auto deadline = std::chrono::steady_clock::now() + _timing.bindWindow;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= milliseconds(0)) return std::nullopt;
            std::string message;
            if (client.Receive(message, left, stop) != ws::ReceiveStatus::Message) return std::nullopt;
            const auto frame = ParseWorkerFrame(message);
            if (!frame) continue;
            if (frame->type != "bind_challenge_ok") {
                Dispatch(message);
                continue;
            }
            const auto nonce = json::StrOrNull(frame->doc, "nonce");
            if (!nonce || nonce->empty()) return std::nullopt;
            return Json{{"nonce", *nonce}, {"signature", binding.SignNonceB64Url(*nonce)}};
        }
    } catch (...) {
        return std::nullopt;
    }
}

void WorkerSocket::Register(const std::optional<Json>& proof) {
    Json frame = Json::object();
    frame["type"] = "register";
    frame["role"] = "pc";
    frame["deviceId"] = state::Machine::DeviceId();
    frame["machineName"] = platform::ComputerName();
    frame["appVersion"] = state::deployment::kEngineVersion;
    if (proof) frame["bindProof"] = *proof;
    SendJson(frame);
    SendJson(Json{{"type", "desktop_status"}, {"online", true}});
}

void WorkerSocket::InstallSenders() {
    auto channel = std::make_shared<SenderChannel>();
    channel->owner = this;
    {
        std::lock_guard guard(_channelLock);
        if (_channel) {
            std::lock_guard owner(_channel->lock);
            _channel->owner = nullptr;
        }
        _channel = channel;
    }
    agent::ApprovalGate::SetSender([channel](const std::string& id, const std::string& kind,
                                             const std::string& summary) {
        channel->Send(Json{{"type", "approval_request"}, {"id", id}, {"kind", kind}, {"summary", summary}});
    });
    commands::CommandProgress::Senders senders;
    senders.text = [channel](const std::string& id, const std::string& text) {
        channel->Send(Json{{"type", "command_progress"}, {"id", id}, {"text", text}});
    };
    senders.keepAlive = [channel](const std::string& id) {
        channel->Send(Json{{"type", "command_progress"}, {"id", id}, {"heartbeat", true}});
    };
    senders.tokens = [channel](const std::string& id, std::int64_t tokens) {
        channel->Send(Json{{"type", "command_progress"}, {"id", id}, {"tokens", tokens}});
    };
    senders.stream = [channel](const std::string& id, const std::string& delta) {
        channel->Send(Json{{"type", "command_stream"}, {"id", id}, {"delta", delta}});
    };
    commands::CommandProgress::Install(std::move(senders));
}

void WorkerSocket::ReceiveLoop(ws::WsClient& client, std::stop_token stop) {
    while (!stop.stop_requested()) {
        std::string message;
        switch (client.Receive(message, _timing.receiveLimit, stop)) {
            case ws::ReceiveStatus::Message:
                Dispatch(message);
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

void WorkerSocket::Dispatch(const std::string& message) {
    try {
        const auto parsed = ParseWorkerFrame(message);
        if (!parsed) return;
        const std::string* type = &parsed->type;
        const Json& frame = parsed->doc;
        if (*type == "command") {
            ApplyLeaseFields(frame);
            auto command = ReadCommandFrame(frame);
            if (command && command->payloadLease) {
                try {
                    LeaseManager::Instance().ApplyLease(*command->payloadLease);
                } catch (...) {
                }
            }
            if (command && _onCommand) _onCommand(command->id, command->kind, std::move(command->payload));
        } else if (*type == "registered" || *type == "lease" || *type == "lease_renewed") {
            ApplyLeaseFields(frame);
        } else if (*type == "lease_revoked") {
            OnLeaseRevoked(frame);
        } else if (*type == "mirror_purge") {
            // No mirror store exists yet, so there is nothing to delete.
            state::CrashLog::WriteInfo("mirror_purge: 미러 폐기 완료(connRef=" +
                                       json::StrOrNull(frame, "connRef").value_or("*") + ", 삭제 0건)");
        } else if (*type == "approval_decision") {
            if (auto id = json::StrOrNull(frame, "id"))
                agent::ApprovalGate::Resolve(*id, frame.value("approved", Json()) == Json(true));
        } else if (*type == "launcher_update") {
            if (commands::CommandExecutor::IsBusy())
                commands::CommandExecutor::RequestSelfUpdateWhenIdle();
            else
                commands::HostEvents::SelfUpdate();
        } else if (*type == "error") {
            if (json::StrOrNull(frame, "code") == "pc_already_connected") OnAlreadyConnected(frame);
        }
    } catch (...) {
        // One bad frame never ends the link.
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
        state::CrashLog::WriteInfo(line);
    }
    try {
        LeaseManager::Instance().Revoke();
    } catch (...) {
    }
    std::thread([delay = _timing.shutdownDelay] {
        try {
            BackgroundServices::Stop();
        } catch (...) {
        }
        try {
            commands::HostEvents::Kill();
        } catch (...) {
        }
        std::this_thread::sleep_for(delay);
        std::_Exit(0);
    }).detach();
}

void WorkerSocket::OnAlreadyConnected(const Json& frame) {
    std::string reject = json::StrOrNull(frame, "message").value_or(kDefaultRejectText);
    {
        std::lock_guard guard(_stateLock);
        _rejectReason = reject;
        _rejected = true;
    }
    SetStatus(reject);
    _runStop.request_stop();
}

}  // namespace lumi::cloud
