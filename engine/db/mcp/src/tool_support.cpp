#include "tool_support.hpp"

#include "lumi/db/org_data_dir.hpp"
#include "lumi/db/safe_file_name.hpp"
#include "lumi/log/log.hpp"
#include "lumi/platform/environment.hpp"
#include "lumi/platform/file_io.hpp"
#include "lumi/text/strings.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace lumi::db::tools {

using json::Json;

AuditTrail::AuditTrail(std::filesystem::path file, std::string deptId,
                       std::function<std::chrono::system_clock::time_point()> now,
                       std::optional<OrgAuditLog> orgLog)
    : _file(std::move(file)), _deptId(std::move(deptId)), _now(std::move(now)), _orgLog(std::move(orgLog)) {}

void AuditTrail::Append(const AuditEntry& entry) const {
    if (_file.empty()) return;
    Json line;
    try {
        line["connectionRef"] = entry.connectionRef;
        line["engine"] = entry.engine;
        line["deptId"] = _deptId;
        line["rowCount"] = entry.rowCount;
        line["asOf"] = RoundTripUtc(_now());
        line["decision"] = entry.decision;
        line["sqlShape"] = entry.shape;
        line["denyReason"] = json::NullableString(entry.denyReason);
        platform::AppendToPrivateFile(_file,
                                      line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
    } catch (...) {
        // The audit never fails the call it records.
        log::Swallowed("an audit line");
    }
    if (!_orgLog || line.is_null()) return;
    try {
        if (entry.decision == "error") line["denyReason"] = nullptr;
        _orgLog->Append(line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
    } catch (...) {
        log::Swallowed("an organisation's audit line");
    }
}

const DbContextEntry* ToolContext::Find(std::string_view ref) const {
    return OrgKnown() ? session->Find(ref) : nullptr;
}

bool ToolContext::OrgKnown() const {
    return session && IsKnownOrg(services.dataDir, session->orgId);
}

std::filesystem::path ToolContext::NativeStorePath(std::string_view ref) const {
    return OrgDbDir(services.dataDir, Org()) / (SafeFileName(ref) + ".db");
}

bool ToolContext::GenerationMoved(const DbContextEntry& entry) const {
    return services.currentGeneration(Org(), entry.connectionRef) != entry.generation;
}

std::string ToolContext::Now() const {
    return RoundTripUtc(services.now());
}

std::string RoundTripUtc(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto secs = floor<seconds>(time);
    const auto ticks = duration_cast<duration<std::int64_t, std::ratio<1, 10'000'000>>>(time - secs).count();
    const std::tm utc = platform::UtcTime(system_clock::to_time_t(secs));
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%07lldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<long long>(ticks));
    return text;
}

std::optional<std::string> Str(const Json& args, std::string_view name) {
    return json::StrOrNull(args, name);
}

std::string StrOrEmpty(const Json& args, std::string_view name) {
    return Str(args, name).value_or(std::string());
}

std::optional<std::int64_t> Integer(const Json& args, std::string_view name) {
    if (!args.is_object()) return std::nullopt;
    const auto it = args.find(name);
    if (it == args.end()) return std::nullopt;
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(value);
        }
        return std::numeric_limits<std::int64_t>::max();
    }
    // 10.0 is an integer in JSON's eyes, not 10.5 or "10".
    if (it->is_number_float()) {
        const double value = it->get<double>();
        if (std::trunc(value) == value && std::fabs(value) < 9.2e18) return static_cast<std::int64_t>(value);
    }
    return std::nullopt;
}

const Json* MemberIgnoreCase(const Json& args, std::string_view name) {
    if (!args.is_object()) return nullptr;
    for (auto it = args.begin(); it != args.end(); ++it) {
        if (text::EqualsIgnoreCaseAscii(it.key(), name)) return &it.value();
    }
    return nullptr;
}

Json ErrorPayload(std::string_view text) {
    Json payload;
    payload["columns"] = Json::array();
    payload["rows"] = Json::array();
    payload["rowCount"] = 0;
    payload["truncated"] = false;
    payload["error"] = std::string(text);
    return payload;
}

namespace {

Json ResultMembers(const QueryResult& result, const std::string& asOf) {
    Json payload;
    Json rows = Json::array();
    if (result.Ok()) {
        for (const Row& row : result.Rows) {
            Json cells = Json::array();
            for (const Cell& cell : row)
                cells.push_back(CellToJson(cell));
            rows.push_back(std::move(cells));
        }
    }
    payload["columns"] = result.Ok() ? Json(result.Columns) : Json::array();
    payload["rows"] = std::move(rows);
    payload["rowCount"] = result.Ok() ? result.RowCount : 0;
    payload["truncated"] = result.Ok() && result.Truncated;
    payload["elapsedMs"] = result.ElapsedMs;
    payload["asOf"] = asOf;
    if (result.Ok() && result.Note) payload["note"] = *result.Note;
    return payload;
}

}  // namespace

Json QueryPayload(const QueryResult& result, const std::string& asOf, const std::string& fiscalBasis) {
    Json payload = ResultMembers(result, asOf);
    payload["fiscalBasis"] = text::IsBlank(fiscalBasis) ? std::string("accrual") : fiscalBasis;
    payload["error"] = json::NullableString(result.Error);
    return payload;
}

Json ConnectorReadPayload(const QueryResult& result, const std::string& asOf) {
    Json payload = ResultMembers(result, asOf);
    payload["error"] = json::NullableString(result.Error);
    return payload;
}

}  // namespace lumi::db::tools
