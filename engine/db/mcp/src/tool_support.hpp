#pragma once

#include "lumi/db/db_proxy_server.hpp"
#include "lumi/db/query_result.hpp"
#include "lumi/json/json.hpp"
#include "org_audit_log.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

// What every tool handler shares: argument reading, the payload forms, the audit trail.
namespace lumi::db::tools {

// The services behind these tools come with later work; until then each says so plainly.
inline constexpr std::string_view kMirrorUnavailable =
    "미러(로컬 복사) 기능은 이 PC에서 아직 사용할 수 없습니다.";
inline constexpr std::string_view kActivationUnavailable =
    "커넥터 연결 완료 기능은 이 PC에서 아직 사용할 수 없습니다. 연결은 런처의 데이터베이스 설정에서 해 "
    "주세요.";
inline constexpr std::string_view kApiReadUnavailable =
    "API 커넥터(슬랙 등) 조회 기능은 이 PC에서 아직 사용할 수 없습니다.";

inline constexpr std::string_view kRefRequired = "connection_ref 가 필요합니다.";
inline constexpr std::string_view kOrgUnknown =
    "이 작업의 조직(워크스페이스)을 이 PC에서 확인할 수 없어 데이터베이스 도구를 쓸 수 없습니다.";

// One decision of a connection-bound tool.
struct AuditEntry {
    std::string connectionRef;
    std::string engine;
    std::int64_t rowCount = 0;
    std::string decision;  // "allowed", "denied", "error"
    std::string shape;
    std::optional<std::string> denyReason;
};

// Appends one JSON line per decision to the run's audit file and, for a run of an organisation this PC
// knows, to the organisation's own log; without a session there is neither, and a failure to write never
// fails the call. The organisation's log keeps no error text (a server's message may quote a value).
class AuditTrail {
  public:
    AuditTrail(std::filesystem::path file, std::string deptId,
               std::function<std::chrono::system_clock::time_point()> now,
               std::optional<OrgAuditLog> orgLog = std::nullopt);
    void Append(const AuditEntry& entry) const;

  private:
    const std::filesystem::path _file;
    const std::string _deptId;
    const std::function<std::chrono::system_clock::time_point()> _now;
    const std::optional<OrgAuditLog> _orgLog;
};

struct ToolContext {
    const DbProxyServer::Services& services;
    const std::optional<DbSession>& session;
    const AuditTrail& audit;
    const std::filesystem::path& activationFile;
    std::stop_token cancel;

    // The session's entry for `ref`; nullptr without a session or without a known organisation.
    const DbContextEntry* Find(std::string_view ref) const;
    // Whether the session names an organisation this PC knows (OrgDbDir exists); its id is then Org().
    bool OrgKnown() const;
    const std::string& Org() const { return session->orgId; }
    // The file of a native ("sqlite") connection's store in the session's organisation.
    std::filesystem::path NativeStorePath(std::string_view ref) const;
    bool GenerationMoved(const DbContextEntry& entry) const;
    std::string Now() const;
};

// UTC in the round-trip form with seven fraction digits: 2026-01-31T09:15:02.1234567Z.
std::string RoundTripUtc(std::chrono::system_clock::time_point time);

// Arguments: a string member (nullopt when absent or not a string), an integer member (nullopt when absent
// or not a whole JSON number), and a member looked up without regard to case.
std::optional<std::string> Str(const json::Json& args, std::string_view name);
std::string StrOrEmpty(const json::Json& args, std::string_view name);
std::optional<std::int64_t> Integer(const json::Json& args, std::string_view name);
const json::Json* MemberIgnoreCase(const json::Json& args, std::string_view name);

// Payloads.
json::Json ErrorPayload(std::string_view text);
json::Json QueryPayload(const QueryResult& result, const std::string& asOf, const std::string& fiscalBasis);
json::Json ConnectorReadPayload(const QueryResult& result, const std::string& asOf);

// The tools, each answering with its payload.
json::Json DbQuery(const ToolContext& ctx, const json::Json& args);
json::Json DbWrite(const ToolContext& ctx, const json::Json& args);
json::Json ConnectorActivate(const ToolContext& ctx, const json::Json& args);
json::Json FindDataObjects(const ToolContext& ctx, const json::Json& args);
json::Json MirrorControl(const ToolContext& ctx, const json::Json& args);
json::Json ConnectorRead(const ToolContext& ctx, const json::Json& args);
json::Json SearchPages(const ToolContext& ctx, const json::Json& args);

}  // namespace lumi::db::tools
