#pragma once

#include "lumi/cloud/worker_link.hpp"
#include "lumi/json/json.hpp"

#include <optional>
#include <stop_token>
#include <string>

namespace lumi::cloud {

// The web service's generic operations the background loops use; ApiClient in the product.
class RestAccess {
  public:
    virtual ~RestAccess() = default;
    // As ApiClient::GetAsync and PostAsync: nullopt for a non-2xx answer, ApiError without one,
    // ApiCancelled when stopped.
    virtual std::optional<json::Json> Get(const std::string& path, std::stop_token stop) = 0;
    virtual std::optional<json::Json> Post(const std::string& path, const json::Json& body,
                                           std::stop_token stop) = 0;
};

// The product's access: the session store, ApiClient and the WebSocket client.
class CloudAccess final : public WorkerAccess, public RestAccess {
  public:
    std::optional<std::string> SelectedOrgId() override;
    void SaveSelectedOrg(const std::optional<std::string>& orgId, const std::optional<std::string>& name,
                         const std::optional<std::string>& locale) override;
    std::vector<WorkspaceInfo> ListWorkspaces(std::stop_token stop) override;
    std::optional<WorkerToken> FetchWorkerToken(const std::string& orgId, std::stop_token stop) override;
    std::string WorkerWsUrl() override;
    std::unique_ptr<WorkerLink> Connect(const std::string& url, std::chrono::milliseconds keepAlive,
                                        std::stop_token stop, std::string* error) override;

    std::optional<json::Json> Get(const std::string& path, std::stop_token stop) override;
    std::optional<json::Json> Post(const std::string& path, const json::Json& body,
                                   std::stop_token stop) override;
};

}  // namespace lumi::cloud
