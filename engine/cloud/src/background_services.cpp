#include "lumi/cloud/background_services.hpp"

#include "lumi/cloud/api_client.hpp"
#include "lumi/cloud/worker_socket.hpp"
#include "lumi/commands/command_executor.hpp"
#include "lumi/crypto/random.hpp"
#include "lumi/state/machine.hpp"
#include "lumi/tasks/task_pool.hpp"
#include "lumi/text/strings.hpp"

#include <atomic>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

namespace lumi::cloud {

namespace {

using commands::Outcome;
using json::Json;
using std::chrono::milliseconds;

constexpr std::size_t kRememberedIds = 5000;

// The product's loop periods. LUMIVERN_LOOP_SCALE_PERCENT (1-100) shortens all of them together; it exists
// for tests, which cannot wait a minute for a silent link to be noticed.
struct Timing {
    milliseconds pollBusy{5000};
    milliseconds pollIdle{15000};
    milliseconds pollMax{60000};
    milliseconds credentialEvery{60000};
    WorkerSocket::Timing socket;
};

Timing ScaledTiming() {
    Timing t;
    const char* scale = std::getenv("LUMIVERN_LOOP_SCALE_PERCENT");
    const long percent = scale ? std::strtol(scale, nullptr, 10) : 100;
    if (percent < 1 || percent >= 100) return t;
    auto s = [percent](milliseconds& value) { value = value * percent / 100; };
    for (milliseconds* value : {&t.pollBusy, &t.pollIdle, &t.pollMax, &t.credentialEvery, &t.socket.tokenWait,
                                &t.socket.bindWindow, &t.socket.pingEvery, &t.socket.leaseRenewEvery,
                                &t.socket.receiveLimit, &t.socket.keepAlive, &t.socket.backoffUnit})
        s(*value);
    return t;
}

struct Run {
    std::stop_source stop;
    std::shared_ptr<WorkerSocket> socket;
    std::vector<std::jthread> loops;
};

struct State {
    std::mutex lock;  // the run and the credential values
    std::unique_ptr<Run> run;
    std::string claudeToken;
    bool claudeTokenReady = false;
    std::string claudeTokenStatus = "대기 중";
    std::string claudeProvider = "anthropic";
    std::atomic<int> commandsHandled{0};

    std::mutex processedLock;
    std::unordered_set<std::string> processed;
    std::deque<std::string> processedOrder;

    std::mutex listenersLock;
    std::vector<BackgroundServices::Listener> listeners;
};

State& S() {
    static State state;
    return state;
}

std::shared_ptr<WorkerSocket> CurrentSocket() {
    std::lock_guard guard(S().lock);
    return S().run ? S().run->socket : nullptr;
}

void CredentialLoop(std::stop_token stop, milliseconds every) {
    State& s = S();
    do {
        try {
            const auto doc = ApiClient::GetAsync("/api/desktop/claude-token", stop);
            if (doc && doc->is_object() && doc->contains("status")) {
                const auto status = json::StrOrNull(*doc, "status");
                const auto token = json::StrOrNull(*doc, "token");
                {
                    std::lock_guard guard(s.lock);
                    if (status == "active" && token) {
                        s.claudeToken = *token;
                        s.claudeTokenReady = true;
                        s.claudeTokenStatus = "수령됨";
                        const auto provider = json::StrOrNull(*doc, "provider");
                        s.claudeProvider = provider && !text::IsBlank(*provider)
                                               ? text::ToLowerAscii(text::Trim(*provider))
                                               : "anthropic";
                    } else {
                        s.claudeToken.clear();
                        s.claudeTokenReady = false;
                        s.claudeTokenStatus = "발급 대기";
                        s.claudeProvider = "anthropic";
                    }
                }
                BackgroundServices::RaiseStatusChanged();
            }
        } catch (const ApiCancelled&) {
            return;
        } catch (...) {
            {
                std::lock_guard guard(s.lock);
                s.claudeTokenStatus = "연결 오류";
            }
            BackgroundServices::RaiseStatusChanged();
        }
    } while (tasks::DelaySafe(every, stop));
}

void PostResult(const std::string& id, const Outcome& outcome) {
    Json body = Json::object();
    body["id"] = id;
    body["status"] = outcome.Status;
    body["result"] = outcome.Result ? *outcome.Result : Json(nullptr);
    body["error"] = json::NullableString(outcome.Error);
    ApiClient::PostAsync("/api/desktop/result", body, std::stop_token());
}

// Polls the web service for commands while the socket is not connected.
void RelayLoop(std::stop_token stop, Timing timing) {
    milliseconds delay = timing.pollBusy;
    for (;;) {
        const auto socket = CurrentSocket();
        if (socket && socket->IsConnected()) {
            delay = timing.pollIdle;
        } else {
            try {
                const auto doc = ApiClient::GetAsync("/api/desktop/poll", stop);
                int handled = 0;
                if (doc && doc->is_object() && doc->contains("commands") && (*doc)["commands"].is_array()) {
                    for (const Json& command : (*doc)["commands"]) {
                        const auto id = json::StrOrNull(command, "id");
                        const auto kind = json::StrOrNull(command, "kind");
                        if (!id || !kind) continue;
                        const Json payload = command.contains("payload") ? command["payload"] : Json(nullptr);
                        BackgroundServices::HandleCommand(*id, *kind, payload, stop,
                                                          [&id](const Outcome& o) { PostResult(*id, o); });
                        ++handled;
                    }
                }
                delay = handled > 0 ? timing.pollBusy : timing.pollIdle;
            } catch (const ApiCancelled&) {
                return;
            } catch (...) {
                delay = std::min(delay * 2, timing.pollMax);
            }
        }
        if (!tasks::DelaySafe(BackgroundServices::Jitter(delay), stop)) return;
    }
}

}  // namespace

void BackgroundServices::Start() {
    Stop();
    const Timing timing = ScaledTiming();
    auto owned = std::make_unique<Run>();
    Run& run = *owned;
    const std::stop_token stop = run.stop.get_token();
    run.socket = std::make_shared<WorkerSocket>(&BackgroundServices::OnWsCommand, timing.socket);
    run.socket->OnStatusChanged(&BackgroundServices::RaiseStatusChanged);
    {
        // Published before anything starts, so that the first command's answer finds its socket.
        std::lock_guard guard(S().lock);
        S().run = std::move(owned);
    }
    // Start and Stop both come from the host's thread, so the run is not taken away meanwhile.
    run.loops.emplace_back(
        [stop, every = timing.credentialEvery](std::stop_token) { CredentialLoop(stop, every); });
    run.socket->Start();
    run.loops.emplace_back([stop, timing](std::stop_token) { RelayLoop(stop, timing); });
}

void BackgroundServices::Stop() {
    std::unique_ptr<Run> run;
    {
        std::lock_guard guard(S().lock);
        run = std::move(S().run);
    }
    if (!run) return;
    run->stop.request_stop();
    run->socket->Stop();
    // Joined outside the lock: the loops read the status values while they end.
    run->loops.clear();
}

bool BackgroundServices::IsRunning() {
    std::lock_guard guard(S().lock);
    return S().run != nullptr;
}

void BackgroundServices::ResolveOrgSelection(const std::string& orgId,
                                             const std::optional<std::string>& orgName) {
    if (auto socket = CurrentSocket()) socket->ResolveOrgSelection(orgId, orgName);
}

std::string BackgroundServices::RelayStatus() {
    const auto socket = CurrentSocket();
    if (!socket) return "접속중";
    return socket->IsConnected() ? "연결됨" : "끊김";
}

std::optional<std::string> BackgroundServices::RejectReason() {
    const auto socket = CurrentSocket();
    return socket ? socket->RejectReason() : std::nullopt;
}

std::string BackgroundServices::ClaudeTokenStatus() {
    std::lock_guard guard(S().lock);
    return S().claudeTokenStatus;
}

bool BackgroundServices::ClaudeTokenReady() {
    std::lock_guard guard(S().lock);
    return S().claudeTokenReady;
}

std::string BackgroundServices::ClaudeToken() {
    std::lock_guard guard(S().lock);
    return S().claudeToken;
}

std::string BackgroundServices::ClaudeProvider() {
    std::lock_guard guard(S().lock);
    return S().claudeProvider;
}

int BackgroundServices::CommandsHandled() {
    return S().commandsHandled.load();
}

void BackgroundServices::OnWsCommand(const std::string& id, const std::string& kind, Json payload) {
    std::stop_token stop;
    {
        std::lock_guard guard(S().lock);
        if (S().run) stop = S().run->stop.get_token();
    }
    tasks::TaskPool::Shared().Post([id, kind, payload = std::move(payload), stop](std::stop_token) {
        HandleCommand(id, kind, payload, stop, [&id](const Outcome& outcome) {
            if (auto socket = CurrentSocket())
                socket->SendResult(id, state::Machine::DeviceId(), outcome.Status, outcome.Result,
                                   outcome.Error);
        });
    });
}

void BackgroundServices::HandleCommand(const std::string& id, const std::string& kind, const Json& payload,
                                       std::stop_token stop, const Reply& reply) {
    State& s = S();
    {
        std::lock_guard guard(s.processedLock);
        if (!s.processed.insert(id).second) return;
        s.processedOrder.push_back(id);
        while (s.processed.size() > kRememberedIds && !s.processedOrder.empty()) {
            s.processed.erase(s.processedOrder.front());
            s.processedOrder.pop_front();
        }
    }
    Outcome outcome;
    try {
        outcome = commands::CommandExecutor::RunAsync(id, kind, payload, stop);
    } catch (const std::exception& e) {
        outcome = Outcome::Failed(e.what());
    } catch (...) {
        outcome = Outcome::Failed("unknown error");
    }
    try {
        reply(outcome);
    } catch (...) {
        // A lost answer is not retried; the id stays known, so a re-delivery is ignored.
    }
    ++s.commandsHandled;
    RaiseStatusChanged();
}

std::chrono::milliseconds BackgroundServices::Jitter(milliseconds delay) {
    const auto base = std::max<std::int64_t>(1000, delay.count());
    const auto spread = std::max<std::int64_t>(250, base / 4);
    return milliseconds(
        base + crypto::RandomBelow(static_cast<std::uint32_t>(std::min<std::int64_t>(spread, 1 << 30))));
}

void BackgroundServices::SubscribeStatusChanged(Listener listener) {
    std::lock_guard guard(S().listenersLock);
    S().listeners.push_back(std::move(listener));
}

void BackgroundServices::RaiseStatusChanged() {
    std::vector<Listener> listeners;
    {
        std::lock_guard guard(S().listenersLock);
        listeners = S().listeners;
    }
    for (auto& listener : listeners) {
        try {
            listener();
        } catch (...) {
            // A listener's failure must not end the loop that reported the change.
        }
    }
}

void BackgroundServices::ResetForTesting() {
    Stop();
    State& s = S();
    {
        std::lock_guard guard(s.listenersLock);
        s.listeners.clear();
    }
    std::lock_guard guard(s.processedLock);
    s.processed.clear();
    s.processedOrder.clear();
}

}  // namespace lumi::cloud
