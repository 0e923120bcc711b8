#include "lumi/cloud/background_services.hpp"

#include <atomic>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace lumi::cloud {

namespace {

struct State {
    std::mutex lock;
    std::jthread run;  // the current run's first report; the cloud loops take its place as they arrive
    bool running = false;
    std::string claudeTokenStatus = "대기 중";
    bool claudeTokenReady = false;
    std::atomic<int> commandsHandled{0};

    std::mutex listenersLock;
    std::vector<BackgroundServices::Listener> listeners;
};

State& S() {
    static State state;
    return state;
}

}  // namespace

void BackgroundServices::Start() {
    Stop();
    State& s = S();
    std::lock_guard guard(s.lock);
    s.running = true;
    // A fresh run reports its state once it is under way, as the credential loop does with its first answer.
    s.run = std::jthread([](std::stop_token stop) {
        if (!stop.stop_requested()) RaiseStatusChanged();
    });
}

void BackgroundServices::Stop() {
    State& s = S();
    std::jthread finished;
    {
        std::lock_guard guard(s.lock);
        s.running = false;
        finished = std::move(s.run);
    }
    // Joined outside the lock: the run may be reporting and read the status values meanwhile.
    if (finished.joinable()) {
        finished.request_stop();
        finished.join();
    }
}

bool BackgroundServices::IsRunning() {
    std::lock_guard guard(S().lock);
    return S().running;
}

void BackgroundServices::ResolveOrgSelection(const std::string&, const std::optional<std::string>&) {
    // No worker socket exists yet to take the choice.
}

std::string BackgroundServices::RelayStatus() {
    return "접속중";
}

std::optional<std::string> BackgroundServices::RejectReason() {
    return std::nullopt;
}

std::string BackgroundServices::ClaudeTokenStatus() {
    std::lock_guard guard(S().lock);
    return S().claudeTokenStatus;
}

bool BackgroundServices::ClaudeTokenReady() {
    std::lock_guard guard(S().lock);
    return S().claudeTokenReady;
}

int BackgroundServices::CommandsHandled() {
    return S().commandsHandled.load();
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
    std::lock_guard guard(S().listenersLock);
    S().listeners.clear();
}

}  // namespace lumi::cloud
