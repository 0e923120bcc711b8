#include "lumi/cloud/background_services.hpp"

#include "lumi/cloud/api_client.hpp"
#include "lumi/commands/command_executor.hpp"
#include "lumi/crypto/random.hpp"
#include "lumi/log/log.hpp"
#include "lumi/platform/environment.hpp"
#include "lumi/tasks/task_pool.hpp"
#include "lumi/text/strings.hpp"

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <thread>

namespace lumi::cloud {

namespace {

using commands::Outcome;
using json::Json;
using std::chrono::milliseconds;

}  // namespace

std::string RelayStateText(RelayState state) {
    switch (state) {
        case RelayState::NoSocket:
            return "접속중";
        case RelayState::Connected:
            return "연결됨";
        case RelayState::Disconnected:
            return "끊김";
    }
    return "접속중";
}

std::string CredentialStateText(CredentialState state) {
    switch (state) {
        case CredentialState::Waiting:
            return "대기 중";
        case CredentialState::Received:
            return "수령됨";
        case CredentialState::NotIssued:
            return "발급 대기";
        case CredentialState::Unreachable:
            return "연결 오류";
    }
    return "대기 중";
}

BackgroundServices::Timing BackgroundServices::Timing::FromEnvironment() {
    Timing t;
    const auto scale = platform::GetEnv("LUMIVERN_LOOP_SCALE_PERCENT");
    const long percent = scale ? std::strtol(scale->c_str(), nullptr, 10) : 100;
    if (percent < 1 || percent >= 100) return t;
    auto s = [percent](milliseconds& value) { value = value * percent / 100; };
    for (milliseconds* value :
         {&t.pollBusy, &t.pollIdle, &t.pollMax, &t.credentialEvery, &t.socket.tokenWait, &t.socket.bindWindow,
          &t.socket.pingEvery, &t.socket.leaseRenewEvery, &t.socket.receiveLimit, &t.socket.sendLimit,
          &t.socket.keepAlive, &t.socket.backoffUnit})
        s(*value);
    return t;
}

struct BackgroundServices::Run {
    std::stop_source stop;
    std::shared_ptr<WorkerSocket> socket;
    // Wakes the answer loop: a link registered, or an answer is waiting for one.
    std::mutex answerLock;
    std::condition_variable_any answerWake;
    bool answerDue = false;
    std::vector<std::jthread> loops;
};

BackgroundServices::BackgroundServices(Deps deps)
    : _executor(deps.executor),
      _worker(deps.worker),
      _rest(deps.rest),
      _leases(deps.leases),
      _approvals(deps.approvals),
      _progress(deps.progress),
      _identity(std::move(deps.identity)),
      _timing(deps.timing),
      _statusChanged(std::move(deps.statusChanged)),
      _leaseRevoked(std::move(deps.leaseRevoked)),
      _selfUpdate(std::move(deps.selfUpdate)) {}

BackgroundServices::~BackgroundServices() {
    Stop();
}

void BackgroundServices::Start() {
    Stop();
    auto run = std::make_shared<Run>();
    WorkerSocket::Deps socket{
        _worker,
        _leases,
        _approvals,
        _progress,
        _identity,
        [this](const std::string& id) { return CommandOrg(id); },
        [this](const std::string& id, const std::string& kind, Json payload, const std::string& orgId) {
            OnWsCommand(id, kind, std::move(payload), orgId);
        },
        {[this] { RaiseStatusChanged(); }, _selfUpdate, _leaseRevoked, [this] { WakeAnswerLoop(); }},
        _timing.socket};
    run->socket = std::make_shared<WorkerSocket>(std::move(socket));
    {
        // Published before anything starts, so that the first command's answer finds its socket.
        std::lock_guard guard(_lock);
        _run = run;
    }
    // Start and Stop come from the host's thread only, so nothing takes the run away meanwhile.
    const std::stop_token stop = run->stop.get_token();
    run->loops.emplace_back([this, stop](std::stop_token) { CredentialLoop(stop); });
    run->loops.emplace_back([this, stop](std::stop_token) { AnswerLoop(stop); });
    run->socket->Start();
    run->loops.emplace_back([this, stop](std::stop_token) { RelayLoop(stop); });
}

void BackgroundServices::Stop() {
    std::shared_ptr<Run> run;
    {
        std::lock_guard guard(_lock);
        run = std::move(_run);
    }
    if (!run) return;
    run->stop.request_stop();
    run->socket->Stop();
    // Joined outside the lock: the loops read the status values while they end.
    run->loops.clear();
}

bool BackgroundServices::IsRunning() const {
    std::lock_guard guard(_lock);
    return _run != nullptr;
}

std::shared_ptr<WorkerSocket> BackgroundServices::CurrentSocket() const {
    std::lock_guard guard(_lock);
    return _run ? _run->socket : nullptr;
}

void BackgroundServices::ResolveOrgSelection(const std::string& orgId,
                                             const std::optional<std::string>& orgName) {
    if (auto socket = CurrentSocket()) socket->ResolveOrgSelection(orgId, orgName);
}

RelayState BackgroundServices::Relay() const {
    const auto socket = CurrentSocket();
    if (!socket) return RelayState::NoSocket;
    return socket->IsConnected() ? RelayState::Connected : RelayState::Disconnected;
}

std::optional<std::string> BackgroundServices::RejectReason() const {
    const auto socket = CurrentSocket();
    return socket ? socket->RejectReason() : std::nullopt;
}

CredentialState BackgroundServices::ClaudeTokenStatus() const {
    std::lock_guard guard(_lock);
    return _claudeTokenStatus;
}

bool BackgroundServices::ClaudeTokenReady() const {
    std::lock_guard guard(_lock);
    return _claudeTokenReady;
}

std::string BackgroundServices::ClaudeToken() const {
    std::lock_guard guard(_lock);
    return _claudeToken;
}

std::string BackgroundServices::ClaudeProvider() const {
    std::lock_guard guard(_lock);
    return _claudeProvider;
}

int BackgroundServices::CommandsHandled() const {
    return _commandsHandled.load();
}

CommandLedger::Usage BackgroundServices::KeptAnswers() const {
    return _ledger.CurrentUsage();
}

void BackgroundServices::RaiseStatusChanged() {
    if (!_statusChanged) return;
    try {
        _statusChanged();
    } catch (...) {
        // A listener's failure must not end the loop that reported the change.
        log::Swallowed("a status listener");
    }
}

void BackgroundServices::CredentialLoop(std::stop_token stop) {
    do {
        try {
            const auto doc = _rest.Get("/api/desktop/claude-token", stop);
            if (doc && doc->is_object() && doc->contains("status")) {
                const auto status = json::StrOrNull(*doc, "status");
                const auto token = json::StrOrNull(*doc, "token");
                {
                    std::lock_guard guard(_lock);
                    if (status == "active" && token) {
                        _claudeToken = *token;
                        _claudeTokenReady = true;
                        _claudeTokenStatus = CredentialState::Received;
                        const auto provider = json::StrOrNull(*doc, "provider");
                        _claudeProvider = provider && !text::IsBlank(*provider)
                                              ? text::ToLowerAscii(text::Trim(*provider))
                                              : "anthropic";
                    } else {
                        _claudeToken.clear();
                        _claudeTokenReady = false;
                        _claudeTokenStatus = CredentialState::NotIssued;
                        _claudeProvider = "anthropic";
                    }
                }
                RaiseStatusChanged();
            }
        } catch (const ApiCancelled&) {
            return;
        } catch (...) {
            log::Swallowed("the agent credential fetch");
            {
                std::lock_guard guard(_lock);
                _claudeTokenStatus = CredentialState::Unreachable;
            }
            RaiseStatusChanged();
        }
    } while (tasks::DelaySafe(_timing.credentialEvery, stop));
}

// True once the web service answered at all: a refusal is its say on the command, not a lost answer.
bool BackgroundServices::PostResult(const std::string& id, const Outcome& outcome) {
    Json body = Json::object();
    body["id"] = id;
    body["status"] = outcome.Status;
    body["result"] = outcome.Result ? *outcome.Result : Json(nullptr);
    body["error"] = json::NullableString(outcome.Error);
    _rest.Post("/api/desktop/result", body, std::stop_token());
    return true;
}

void BackgroundServices::SendKeptAnswers(
    const CommandOrigin& origin, const std::function<bool(const std::string&, const Outcome&)>& send) {
    const auto answers = _ledger.TakeUnsent(origin);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        bool sent = false;
        try {
            sent = send(answers[i].id, answers[i].outcome);
        } catch (...) {
            log::Swallowed("sending a kept answer");
        }
        if (sent) {
            log::Info("the kept answer of command " + answers[i].id + " was sent");
            _ledger.Sent(answers[i].id);
            continue;
        }
        // The way is down again: the rest wait for the next chance, in their order.
        for (std::size_t j = i; j < answers.size(); ++j)
            _ledger.NotSent(answers[j].id);
        return;
    }
}

void BackgroundServices::WakeAnswerLoop() {
    std::shared_ptr<Run> run;
    {
        std::lock_guard guard(_lock);
        run = _run;
    }
    if (!run) return;
    {
        std::lock_guard guard(run->answerLock);
        run->answerDue = true;
    }
    run->answerWake.notify_all();
}

// Sends the answers kept for the organisation of the registered link, whenever there may be some.
void BackgroundServices::AnswerLoop(std::stop_token stop) {
    std::shared_ptr<Run> run;
    {
        std::lock_guard guard(_lock);
        run = _run;
    }
    if (!run) return;
    for (;;) {
        {
            std::unique_lock guard(run->answerLock);
            if (!run->answerWake.wait(guard, stop, [&] { return run->answerDue; })) return;
            run->answerDue = false;
        }
        const auto org = run->socket->ConnectedOrg();
        if (!org) continue;
        SendKeptAnswers({AnswerRoute::Socket, *org}, [&](const std::string& id, const Outcome& o) {
            return run->socket->SendResult(*org, id, o.Status, o.Result, o.Error);
        });
    }
}

// Polls the web service for commands while the socket is not connected.
void BackgroundServices::RelayLoop(std::stop_token stop) {
    milliseconds delay = _timing.pollBusy;
    for (;;) {
        const auto socket = CurrentSocket();
        if (socket && socket->IsConnected()) {
            delay = _timing.pollIdle;
        } else {
            try {
                // Polled commands belong to the organisation selected when they came; their answers go
                // back only while it still is.
                const CommandOrigin origin{AnswerRoute::Poll, _worker.SelectedOrgId().value_or("")};
                const auto postKept = [&] {
                    SendKeptAnswers(origin, [this](const std::string& id, const Outcome& o) {
                        return PostResult(id, o);
                    });
                };
                postKept();
                auto doc = _rest.Get("/api/desktop/poll", stop);
                int handled = 0;
                if (doc && doc->is_object() && doc->contains("commands") && (*doc)["commands"].is_array()) {
                    for (Json& command : (*doc)["commands"]) {
                        const auto id = json::StrOrNull(command, "id");
                        const auto kind = json::StrOrNull(command, "kind");
                        if (!id || !kind) continue;
                        Json payload =
                            command.contains("payload") ? std::move(command["payload"]) : Json(nullptr);
                        // One command at a time, as they came; the answer goes back the way it came.
                        auto answered = std::make_shared<std::promise<void>>();
                        auto done = answered->get_future();
                        const auto admission = HandleCommand(*id, *kind, std::move(payload), stop, origin,
                                                             [this, id = *id, answered](const Outcome& o) {
                                                                 struct Answered {
                                                                     std::promise<void>& promise;
                                                                     ~Answered() { promise.set_value(); }
                                                                 } signal{*answered};
                                                                 return PostResult(id, o);
                                                             });
                        if (admission == CommandLedger::Admission::New) done.wait();
                        if (admission == CommandLedger::Admission::Unsent) postKept();
                        ++handled;
                    }
                }
                delay = handled > 0 ? _timing.pollBusy : _timing.pollIdle;
            } catch (const ApiCancelled&) {
                return;
            } catch (...) {
                log::Swallowed("polling for commands");
                delay = std::min(delay * 2, _timing.pollMax);
            }
        }
        if (!tasks::DelaySafe(Jitter(delay), stop)) return;
    }
}

void BackgroundServices::OnWsCommand(const std::string& id, const std::string& kind, Json payload,
                                     const std::string& orgId) {
    std::stop_token stop;
    {
        std::lock_guard guard(_lock);
        if (!_run) {
            // The run is being stopped: its link has nobody to answer on, and the command would run with no
            // way to stop it. Not remembered, so a re-delivery runs it.
            log::Info("command " + id + " arrived while the link was stopping; left for re-delivery");
            return;
        }
        stop = _run->stop.get_token();
    }
    const auto admission = HandleCommand(
        id, kind, std::move(payload), stop, {AnswerRoute::Socket, orgId},
        [this, id, orgId](const Outcome& outcome) {
            const auto socket = CurrentSocket();
            return socket && socket->SendResult(orgId, id, outcome.Status, outcome.Result, outcome.Error);
        });
    switch (admission) {
        case CommandLedger::Admission::New:
            break;
        case CommandLedger::Admission::Unsent:
            // Not sent from here: the receive loop must not wait on the peer.
            log::Info("command " + id + " delivered again; answered with its kept outcome");
            WakeAnswerLoop();
            break;
        case CommandLedger::Admission::Known:
            log::Debug("command " + id + " delivered again; the first delivery answers it");
            break;
        case CommandLedger::Admission::Foreign:
            log::Warning("command " + id + " delivered by another organisation's link; not answered there");
            break;
        case CommandLedger::Admission::Forgotten:
            log::Warning("command " + id + " delivered again; its answer was given up earlier");
            break;
    }
}

std::optional<std::string> BackgroundServices::CommandOrg(const std::string& id) const {
    return _ledger.RunningOrg(id);
}

CommandLedger::Admission BackgroundServices::HandleCommand(const std::string& id, const std::string& kind,
                                                           Json payload, std::stop_token stop,
                                                           const CommandOrigin& origin, Reply reply) {
    const auto admission = _ledger.Admit(id, origin);
    if (admission != CommandLedger::Admission::New) return admission;
    _executor.Submit(id, kind, std::move(payload), stop,
                     [this, id, reply = std::move(reply)](const Outcome& outcome) {
                         _ledger.Finish(id, outcome);
                         bool sent = false;
                         try {
                             sent = reply(outcome);
                         } catch (...) {
                             log::Swallowed("answering a command");
                         }
                         if (sent) {
                             _ledger.Sent(id);
                         } else {
                             log::Info("the answer of command " + id + " is kept until its link can take it");
                             _ledger.NotSent(id);
                             // The link may have come back while this one was being tried.
                             WakeAnswerLoop();
                         }
                         ++_commandsHandled;
                         RaiseStatusChanged();
                     });
    return admission;
}

std::chrono::milliseconds BackgroundServices::Jitter(milliseconds delay) {
    const auto base = std::max<std::int64_t>(1000, delay.count());
    const auto spread = std::max<std::int64_t>(250, base / 4);
    return milliseconds(
        base + crypto::RandomBelow(static_cast<std::uint32_t>(std::min<std::int64_t>(spread, 1 << 30))));
}

}  // namespace lumi::cloud
