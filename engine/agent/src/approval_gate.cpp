#include "lumi/agent/approval_gate.hpp"

#include "lumi/crypto/random.hpp"
#include "lumi/log/log.hpp"
#include "lumi/text/strings.hpp"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace lumi::agent {

struct ApprovalGate::Pending {
    std::mutex lock;
    std::condition_variable_any answered;
    std::optional<bool> answer;
};

namespace {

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

ApprovalGate::ApprovalGate() : ApprovalGate(Timing{}) {}

ApprovalGate::ApprovalGate(Timing timing) : _timing(timing) {}

ApprovalGate::~ApprovalGate() = default;

void ApprovalGate::SetSender(Sender sender) {
    std::lock_guard guard(_lock);
    _sender = std::move(sender);
}

bool ApprovalGate::RequestAsync(const std::string& kind, const std::string& summary,
                                const std::string& scopeKey, std::stop_token stop) {
    const std::string key = text::IsBlank(scopeKey) ? "(default)" : scopeKey;
    std::string id;
    try {
        Sender sender;
        Timing timing;
        auto pending = std::make_shared<Pending>();
        {
            std::lock_guard guard(_lock);
            if (auto it = _autoApproveUntil.find(key);
                it != _autoApproveUntil.end() && it->second > Clock::now())
                return true;
            if (!_sender) return false;
            sender = _sender;
            timing = _timing;
            id = NewRequestId();
            _pending[id] = pending;
        }
        sender(id, kind, summary);

        bool approved = false;
        {
            std::unique_lock wait(pending->lock);
            pending->answered.wait_for(wait, stop, timing.answerWait,
                                       [&] { return pending->answer.has_value(); });
            approved = pending->answer.value_or(false);
        }
        std::lock_guard guard(_lock);
        _pending.erase(id);
        if (approved) _autoApproveUntil[key] = Clock::now() + timing.autoApproveWindow;
        return approved;
    } catch (...) {
        // Any failure counts as "no".
        log::Swallowed("asking for approval");
        std::lock_guard guard(_lock);
        if (!id.empty()) _pending.erase(id);
        return false;
    }
}

void ApprovalGate::Resolve(const std::string& requestId, bool approved) {
    std::shared_ptr<Pending> pending;
    {
        std::lock_guard guard(_lock);
        auto it = _pending.find(requestId);
        if (it == _pending.end()) return;
        pending = it->second;
    }
    {
        std::lock_guard guard(pending->lock);
        if (!pending->answer) pending->answer = approved;
    }
    pending->answered.notify_all();
}

}  // namespace lumi::agent
