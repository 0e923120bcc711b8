#include "lumi/agent/approval_gate.hpp"

#include "lumi/crypto/random.hpp"
#include "lumi/text/strings.hpp"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace lumi::agent {

namespace {

using Clock = std::chrono::system_clock;

struct Pending {
    std::mutex lock;
    std::condition_variable_any answered;
    std::optional<bool> answer;
};

struct State {
    std::mutex lock;
    ApprovalGate::Sender sender;
    std::map<std::string, std::shared_ptr<Pending>> pending;
    std::map<std::string, Clock::time_point> autoApproveUntil;
    ApprovalGate::Timing timing;
};

State& S() {
    static State state;
    return state;
}

// 32 lower-case hexadecimal digits, as a compact random GUID.
std::string NewRequestId() {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto bytes = crypto::RandomBytes(16);
    std::string id;
    for (auto b : bytes) {
        id += kHex[b >> 4];
        id += kHex[b & 0xF];
    }
    return id;
}

}  // namespace

void ApprovalGate::SetSender(Sender sender) {
    std::lock_guard guard(S().lock);
    S().sender = std::move(sender);
}

bool ApprovalGate::RequestAsync(const std::string& kind, const std::string& summary,
                                const std::string& scopeKey, std::stop_token stop) {
    State& s = S();
    const std::string key = text::IsBlank(scopeKey) ? "(default)" : scopeKey;
    std::string id;
    try {
        Sender sender;
        Timing timing;
        auto pending = std::make_shared<Pending>();
        {
            std::lock_guard guard(s.lock);
            if (auto it = s.autoApproveUntil.find(key);
                it != s.autoApproveUntil.end() && it->second > Clock::now())
                return true;
            if (!s.sender) return false;
            sender = s.sender;
            timing = s.timing;
            id = NewRequestId();
            s.pending[id] = pending;
        }
        sender(id, kind, summary);

        bool approved = false;
        {
            std::unique_lock wait(pending->lock);
            pending->answered.wait_for(wait, stop, timing.answerWait,
                                       [&] { return pending->answer.has_value(); });
            approved = pending->answer.value_or(false);
        }
        std::lock_guard guard(s.lock);
        s.pending.erase(id);
        if (approved) s.autoApproveUntil[key] = Clock::now() + timing.autoApproveWindow;
        return approved;
    } catch (...) {
        std::lock_guard guard(s.lock);
        if (!id.empty()) s.pending.erase(id);
        return false;
    }
}

void ApprovalGate::Resolve(const std::string& requestId, bool approved) {
    std::shared_ptr<Pending> pending;
    {
        std::lock_guard guard(S().lock);
        auto it = S().pending.find(requestId);
        if (it == S().pending.end()) return;
        pending = it->second;
    }
    {
        std::lock_guard guard(pending->lock);
        if (!pending->answer) pending->answer = approved;
    }
    pending->answered.notify_all();
}

void ApprovalGate::SetTimingForTesting(Timing timing) {
    std::lock_guard guard(S().lock);
    S().timing = timing;
}

void ApprovalGate::ResetForTesting() {
    std::lock_guard guard(S().lock);
    S().sender = nullptr;
    S().pending.clear();
    S().autoApproveUntil.clear();
    S().timing = {};
}

}  // namespace lumi::agent
