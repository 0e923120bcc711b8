#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

namespace lumi::agent {

// Asks the user, through the cloud, whether an agent run may work in a folder. A "yes" is remembered for
// 30 minutes per folder; silence, a missing link or any failure counts as "no". Safe from any thread.
class ApprovalGate {
  public:
    struct Timing {
        std::chrono::milliseconds answerWait{std::chrono::minutes(3)};
        std::chrono::milliseconds autoApproveWindow{std::chrono::minutes(30)};
    };

    using Sender =
        std::function<void(const std::string& id, const std::string& kind, const std::string& summary)>;

    ApprovalGate();
    explicit ApprovalGate(Timing timing);
    ~ApprovalGate();
    ApprovalGate(const ApprovalGate&) = delete;
    ApprovalGate& operator=(const ApprovalGate&) = delete;

    // Installed by the worker link on every connection; an empty sender uninstalls it.
    void SetSender(Sender sender);

    bool RequestAsync(const std::string& kind, const std::string& summary, const std::string& scopeKey,
                      std::stop_token stop);
    // Completes the pending request with that id; other ids are ignored.
    void Resolve(const std::string& requestId, bool approved);

  private:
    struct Pending;
    using Clock = std::chrono::system_clock;

    const Timing _timing;

    // Guarded by _lock.
    std::mutex _lock;
    Sender _sender;
    std::map<std::string, std::shared_ptr<Pending>> _pending;
    std::map<std::string, Clock::time_point> _autoApproveUntil;
};

}  // namespace lumi::agent
