#pragma once

#include "lumi/cloud/cloud_access.hpp"
#include "lumi/json/json.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lumi::cloud::testing {

// The worker and the web service in memory: the link's frames, the organisation choice, worker tokens and
// the REST answers the background loops ask for. Every call is safe from any thread.
class InMemoryWorker final : public WorkerAccess, public RestAccess {
  public:
    InMemoryWorker();
    ~InMemoryWorker() override;

    // ---- What the test controls ----
    // The organisation the session has chosen (nullopt: none) and the ones the user belongs to.
    void SetSelectedOrg(std::optional<std::string> orgId);
    void SetWorkspaces(std::vector<WorkspaceInfo> orgs);
    // Organisations whose worker token is refused, and whose link refuses a token given earlier.
    void RefuseToken(const std::string& orgId);
    void AcceptToken(const std::string& orgId);
    // While unreachable, the web service gives no answer at all (its calls fail with ApiError) and no link
    // can be made: the network is down.
    void SetReachable(bool reachable);
    // While stuck, a send never completes by itself: like a peer that stopped reading, it ends only by its
    // limit, its stop or the link being dropped.
    void SetStuck(bool stuck);
    // Whether a "register" frame is answered with "registered", as the worker does (the default).
    void SetAnswersRegistration(bool answers);
    // The answer to GET `path` (nullopt: a non-2xx answer).
    void SetRestAnswer(const std::string& path, std::optional<json::Json> answer);

    // Pushes one frame (as text) to the PC over the current link; false when no link is open.
    bool Push(const std::string& text);
    // Ends the current link from the worker's side.
    void DropLink();

    // ---- What the test reads ----
    // Frames the PC sent, per organisation of the link that carried them, in order.
    std::vector<json::Json> SentTo(const std::string& orgId) const;
    // The first frame sent to `orgId` that `match` accepts, waiting up to `limit`.
    std::optional<json::Json> WaitForFrame(const std::string& orgId,
                                           const std::function<bool(const json::Json&)>& match,
                                           std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    bool WaitForLink(const std::string& orgId,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    int Connects() const;
    std::vector<json::Json> Posted(const std::string& path) const;
    std::optional<std::string> SelectedOrg() const;

    // ---- WorkerAccess ----
    std::optional<std::string> SelectedOrgId() override;
    void SaveSelectedOrg(const std::optional<std::string>& orgId, const std::optional<std::string>& name,
                         const std::optional<std::string>& locale) override;
    std::vector<WorkspaceInfo> ListWorkspaces(std::stop_token stop) override;
    std::optional<WorkerToken> FetchWorkerToken(const std::string& orgId, std::stop_token stop) override;
    std::string WorkerWsUrl() override;
    std::unique_ptr<WorkerLink> Connect(const std::string& url, std::chrono::milliseconds keepAlive,
                                        std::stop_token stop, std::string* error) override;

    // ---- RestAccess ----
    std::optional<json::Json> Get(const std::string& path, std::stop_token stop) override;
    std::optional<json::Json> Post(const std::string& path, const json::Json& body,
                                   std::stop_token stop) override;

    struct Shared;

  private:
    std::shared_ptr<Shared> _shared;
};

}  // namespace lumi::cloud::testing
