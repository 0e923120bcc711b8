#include "lumi/cloud/cloud_access.hpp"

#include "lumi/cloud/api_client.hpp"
#include "lumi/state/app_config.hpp"
#include "lumi/state/session_store.hpp"

namespace lumi::cloud {

namespace {

class WebSocketLink final : public WorkerLink {
  public:
    explicit WebSocketLink(std::unique_ptr<ws::WsClient> client) : _client(std::move(client)) {}

    ws::ReceiveStatus Receive(std::string& message, std::chrono::milliseconds limit,
                              std::stop_token stop) override {
        return _client->Receive(message, limit, stop);
    }
    bool SendText(std::string_view text, std::chrono::milliseconds limit, std::stop_token stop) override {
        return _client->SendText(text, limit, stop);
    }
    void Close() override { _client->Close(); }
    void Abort() override { _client->Abort(); }
    bool IsOpen() const override { return _client->IsOpen(); }

  private:
    std::unique_ptr<ws::WsClient> _client;
};

}  // namespace

std::optional<std::string> CloudAccess::SelectedOrgId() {
    const auto session = state::SessionStore::Load();
    return session ? session->SelectedOrgId : std::nullopt;
}

void CloudAccess::SaveSelectedOrg(const std::optional<std::string>& orgId,
                                  const std::optional<std::string>& name,
                                  const std::optional<std::string>& locale) {
    state::SessionStore::SaveSelectedOrg(orgId, name, locale);
}

std::vector<WorkspaceInfo> CloudAccess::ListWorkspaces(std::stop_token stop) {
    return ApiClient::GetWorkspacesAsync(stop);
}

std::optional<WorkerToken> CloudAccess::FetchWorkerToken(const std::string& orgId, std::stop_token stop) {
    return ApiClient::FetchWorkerTokenAsync(orgId, stop);
}

std::string CloudAccess::WorkerWsUrl() {
    return state::AppConfig::WorkerWsUrl();
}

std::unique_ptr<WorkerLink> CloudAccess::Connect(const std::string& url, std::chrono::milliseconds keepAlive,
                                                 std::stop_token stop, std::string* error) {
    ws::ConnectOptions options;
    options.url = url;
    options.keepAlive = keepAlive;
    auto client = ws::WsClient::Connect(options, stop, error);
    if (!client) return nullptr;
    return std::make_unique<WebSocketLink>(std::move(client));
}

std::optional<json::Json> CloudAccess::Get(const std::string& path, std::stop_token stop) {
    return ApiClient::GetAsync(path, stop);
}

std::optional<json::Json> CloudAccess::Post(const std::string& path, const json::Json& body,
                                            std::stop_token stop) {
    return ApiClient::PostAsync(path, body, stop);
}

}  // namespace lumi::cloud
