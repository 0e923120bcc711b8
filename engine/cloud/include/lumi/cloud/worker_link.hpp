#pragma once

#include "lumi/cloud/cloud_records.hpp"
#include "lumi/cloud/workspace_info.hpp"
#include "lumi/ws/ws_client.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace lumi::cloud {

// One open connection to the organisation's worker: the WebSocket in the product, an in-memory pair in
// tests. Receive has a single reader; the other calls may come from any thread.
class WorkerLink {
  public:
    virtual ~WorkerLink() = default;
    virtual ws::ReceiveStatus Receive(std::string& message, std::chrono::milliseconds limit,
                                      std::stop_token stop) = 0;
    // False when the message was not sent; a message abandoned half-way drops the connection.
    virtual bool SendText(std::string_view text, std::chrono::milliseconds limit, std::stop_token stop) = 0;
    // A normal close, waiting a few seconds at most for the peer.
    virtual void Close() = 0;
    // Drops the connection at once; every call in progress ends.
    virtual void Abort() = 0;
    virtual bool IsOpen() const = 0;
};

// What the worker socket needs from the session and the web service. The product reads the session store
// and asks the cloud; tests answer from memory.
class WorkerAccess {
  public:
    virtual ~WorkerAccess() = default;

    virtual std::optional<std::string> SelectedOrgId() = 0;
    // Remembers the organisation with its name and locale; all three absent forget the choice.
    virtual void SaveSelectedOrg(const std::optional<std::string>& orgId,
                                 const std::optional<std::string>& name,
                                 const std::optional<std::string>& locale) = 0;
    // Both throw ApiCancelled when stopped and ApiError when the web service gave no answer.
    virtual std::vector<WorkspaceInfo> ListWorkspaces(std::stop_token stop) = 0;
    virtual std::optional<WorkerToken> FetchWorkerToken(const std::string& orgId, std::stop_token stop) = 0;

    virtual std::string WorkerWsUrl() = 0;
    // nullptr, with *error set, when no connection could be made.
    virtual std::unique_ptr<WorkerLink> Connect(const std::string& url, std::chrono::milliseconds keepAlive,
                                                std::stop_token stop, std::string* error) = 0;
};

}  // namespace lumi::cloud
