#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

namespace lumi::agent {

// Asks the user, through the cloud, whether an agent run may work in a folder. A "yes" is remembered for
// 30 minutes per folder; silence, a missing link or any failure counts as "no".
class ApprovalGate {
  public:
    using Sender =
        std::function<void(const std::string& id, const std::string& kind, const std::string& summary)>;

    // Installed by the worker link on every connection; an empty sender uninstalls it.
    static void SetSender(Sender sender);

    static bool RequestAsync(const std::string& kind, const std::string& summary, const std::string& scopeKey,
                             std::stop_token stop);
    // Completes the pending request with that id; other ids are ignored.
    static void Resolve(const std::string& requestId, bool approved);

    struct Timing {
        std::chrono::milliseconds answerWait{std::chrono::minutes(3)};
        std::chrono::milliseconds autoApproveWindow{std::chrono::minutes(30)};
    };
    static void SetTimingForTesting(Timing timing);
    static void ResetForTesting();
};

}  // namespace lumi::agent
