#pragma once

#include "lumi/cloud/cloud_records.hpp"
#include "lumi/cloud/workspace_info.hpp"
#include "lumi/json/json.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace lumi::cloud {

// No answer (transport failure, time-out) or an answer that could not be read where the caller, not the
// client, decides what that means.
class ApiError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The caller's stop token ended the operation.
class ApiCancelled : public ApiError {
  public:
    ApiCancelled() : ApiError("the request was cancelled") {}
};

// The Engine's one client of the cloud's REST interface: the web service (session JWT) and the worker's
// HTTP origin (a fresh worker token per operation). Stateless and safe from any thread; the session is
// read afresh for every request, so a sign-in or organisation change applies to the next call.
//
// The generic operations and the worker-token step throw ApiError for a transport failure and
// ApiCancelled when stopped; once a worker operation has its token, every failure becomes its failure
// value.
class ApiClient {
  public:
    static constexpr std::chrono::seconds kTimeout{30};

    // The parsed answer of a 2xx; nullopt for any other status. An empty or invalid body throws.
    static std::optional<json::Json> GetAsync(const std::string& path, std::stop_token stop);
    static std::optional<json::Json> GetWithWorkspaceAsync(const std::string& path,
                                                           const std::string& workspaceId,
                                                           std::stop_token stop);
    // As GetAsync, but an empty 2xx body gives nullopt.
    static std::optional<json::Json> PostAsync(const std::string& path, const json::Json& body,
                                               std::stop_token stop);

    static std::vector<WorkspaceInfo> GetWorkspacesAsync(std::stop_token stop);
    static std::optional<WorkerToken> FetchWorkerTokenAsync(const std::string& orgId, std::stop_token stop);
    // The "role" claim of a fresh worker token; empty when unknown.
    static std::string FetchWorkerRoleAsync(const std::string& orgId, std::stop_token stop);
    static bool IsOwnerAdmin(const std::string& role);
    // The "role" claim of a worker token, unverified: it has just come from the web service over HTTPS.
    static std::string DecodeJwtRole(const std::string& token);

    static std::vector<DbConnectionInfo> ListDbConnectionsAsync(const std::string& orgId,
                                                                std::stop_token stop);
    static ChangeResult RegisterDbConnectionAsync(const std::string& orgId, const std::string& connectionRef,
                                                  const std::string& engine, const std::string& displayName,
                                                  const std::optional<std::string>& connectorKey,
                                                  const std::map<std::string, std::string>* location,
                                                  std::stop_token stop);
    static ChangeResult DisableDbConnectionAsync(const std::string& orgId, const std::string& connectionRef,
                                                 std::stop_token stop);
    // The organisation's active connection refs; nullopt means unknown, never "none are active".
    static std::optional<std::vector<std::string>> FetchActiveConnRefsAsync(const std::string& orgId,
                                                                            std::stop_token stop);
    static std::optional<std::string> FetchConnectorCatalogRawAsync(const std::string& orgId,
                                                                    std::stop_token stop);
    static bool ReportConnectorSchemaAsync(const std::string& orgId, const std::string& connectionRef,
                                           const json::Json& schema, std::stop_token stop);
    static MirrorPushResult PushDbMirrorAsync(const std::string& orgId, const std::string& sourceDb,
                                              const json::Json& rows, std::stop_token stop);
    static std::optional<PullPage<MirrorRestoreRow>> PullDbMirrorAsync(const std::string& orgId,
                                                                       const std::string& sourceDb,
                                                                       std::int64_t after, std::int32_t limit,
                                                                       std::stop_token stop);
    static std::optional<PullPage<ChatMirrorRow>> PullChatMirrorAsync(const std::string& orgId,
                                                                      std::int64_t after, std::int32_t limit,
                                                                      std::stop_token stop);
    static std::optional<PullPage<ConvMetaRow>> PullConvMetaAsync(const std::string& orgId,
                                                                  std::int64_t after, std::int32_t limit,
                                                                  std::stop_token stop);
};

}  // namespace lumi::cloud
