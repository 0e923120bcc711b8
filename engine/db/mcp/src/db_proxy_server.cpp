#include "lumi/db/db_proxy_server.hpp"

#include "lumi/commands/error_normalizer.hpp"
#include "lumi/crypto/bytes.hpp"
#include "lumi/db/org_data_dir.hpp"
#include "lumi/log/log.hpp"
#include "lumi/platform/environment.hpp"
#include "lumi/platform/file_io.hpp"
#include "lumi/state/crash_log.hpp"
#include "lumi/text/strings.hpp"
#include "tool_support.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lumi::db {

using json::Json;

namespace {

// The id as the client sent it: a number as a 64-bit integer, a string as a string, anything else null.
Json EchoedId(const Json& message) {
    if (!message.is_object()) return nullptr;
    const auto it = message.find("id");
    if (it == message.end()) return nullptr;
    if (it->is_string()) return *it;
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(value);
        }
        return nullptr;
    }
    if (it->is_number_float()) {
        const double value = std::trunc(it->get<double>());
        if (value >= -9.2e18 && value <= 9.2e18) return static_cast<std::int64_t>(value);
    }
    return nullptr;
}

std::string Response(const Json& id, const char* kind, Json body) {
    Json response;
    response["jsonrpc"] = "2.0";
    response["id"] = id;
    response[kind] = std::move(body);
    // Cells may hold text that is not UTF-8; it is replaced rather than failing the whole answer.
    return response.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json InitializeResult() {
    Json result;
    result["protocolVersion"] = std::string(DbProxyServer::kProtocolVersion);
    Json capabilities;
    capabilities["tools"] = Json::object();
    result["capabilities"] = std::move(capabilities);
    Json info;
    info["name"] = "lumivern-db";
    info["version"] = "1.0";
    result["serverInfo"] = std::move(info);
    return result;
}

}  // namespace

DbProxyServer::DbProxyServer(Services services) : _services(std::move(services)) {}

void DbProxyServer::LoadSession(const std::filesystem::path& sessionFile) {
    std::error_code error;
    if (sessionFile.empty() || !std::filesystem::exists(sessionFile, error)) return;
    const auto bytes = platform::ReadFileBytes(sessionFile);
    if (!bytes) throw SessionFileError("the session file cannot be read");
    _session = ParseDbSession(crypto::AsText(*bytes));
    _auditFile = AuditPathFor(sessionFile);
    _activationFile = ActivationPathFor(sessionFile);
}

int DbProxyServer::Serve(const Io& io) {
    std::string line;
    while (io.readLine(line)) {
        if (!text::IsBlank(line)) {
            std::optional<std::string> response;
            try {
                response = HandleMessage(line);
            } catch (...) {
                // Tool failures are answered inside the call; what is left (memory) costs this line only.
                log::Swallowed("a tool server message");
            }
            if (response) {
                *response += '\n';
                io.writeLine(*response);
            }
        }
        // A connector_activate line carries a password.
        crypto::SecureZero(line.data(), line.size());
        line.clear();
    }
    return 0;
}

std::optional<std::string> DbProxyServer::HandleMessage(std::string_view line, std::stop_token cancel) {
    const auto message = json::TryParse(line);
    if (!message) return std::nullopt;
    const std::string method = json::StrOrNull(*message, "method").value_or(std::string());
    const Json id = EchoedId(*message);
    if (method == "initialize") return Response(id, "result", InitializeResult());
    if (method == "notifications/initialized") return std::nullopt;
    if (method == "tools/list") {
        Json result;
        result["tools"] = ToolSpecs();
        return Response(id, "result", std::move(result));
    }
    if (method == "tools/call") {
        const auto params = message->find("params");
        const Json* arguments = nullptr;
        std::string name;
        if (params != message->end() && params->is_object()) {
            if (const auto it = params->find("arguments"); it != params->end()) arguments = &*it;
            name = json::StrOrNull(*params, "name").value_or(std::string());
        }
        return DispatchTool(id, name, arguments, cancel);
    }
    if (!message->is_object() || !message->contains("id")) return std::nullopt;
    Json error;
    error["code"] = -32601;
    error["message"] = "method not found";
    return Response(id, "error", std::move(error));
}

std::string DbProxyServer::DispatchTool(const Json& id, std::string_view name, const Json* arguments,
                                        std::stop_token cancel) {
    Json payload;
    if (!arguments) {
        payload = tools::ErrorPayload("도구 인자가 없습니다.");
    } else {
        try {
            payload = CallTool(name, *arguments, cancel);
        } catch (const std::exception& e) {
            if (cancel.stop_requested()) throw;
            payload = tools::ErrorPayload(commands::ErrorNormalizer::Normalize(e.what()));
        }
    }
    Json content;
    content["type"] = "text";
    content["text"] = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    Json result;
    result["content"] = Json::array({std::move(content)});
    result["isError"] = false;
    return Response(id, "result", std::move(result));
}

std::string DbProxyServer::RunToolInProcess(std::string_view name, const Json& arguments,
                                            std::stop_token cancel) {
    const std::string response = DispatchTool(0, name, &arguments, cancel);
    const auto doc = json::TryParse(response);
    try {
        if (doc) return doc->at("result").at("content").at(0).at("text").get<std::string>();
    } catch (const Json::exception&) {
        // Falls through to the fixed answer.
    }
    return "{\"error\":\"tool_result_parse_failed\"}";
}

Json DbProxyServer::CallTool(std::string_view name, const Json& arguments, std::stop_token cancel) {
    std::optional<tools::OrgAuditLog> orgLog;
    if (_session && IsKnownOrg(_services.dataDir, _session->orgId))
        orgLog.emplace(OrgDbDir(_services.dataDir, _session->orgId) / "audit");
    const tools::AuditTrail audit(_auditFile, _session ? _session->deptId : std::string(), _services.now,
                                  std::move(orgLog));
    const tools::ToolContext ctx{_services, _session, audit, _activationFile, cancel};
    // Every tool but the page search reaches one organisation's connections and stores: a run whose
    // organisation is missing or was never selected on this PC reaches none.
    if (name != "search_pages" && _session && !ctx.OrgKnown()) {
        const std::string ref = tools::StrOrEmpty(arguments, "connection_ref");
        audit.Append({ref, "?", 0, "denied", "", "organisation missing or unknown on this PC"});
        return tools::ErrorPayload(tools::kOrgUnknown);
    }
    if (name == "db_write") return tools::DbWrite(ctx, arguments);
    if (name == "connector_activate") return tools::ConnectorActivate(ctx, arguments);
    if (name == "find_data_objects") return tools::FindDataObjects(ctx, arguments);
    if (name == "mirror_control") return tools::MirrorControl(ctx, arguments);
    if (name == "connector_read") return tools::ConnectorRead(ctx, arguments);
    if (name == "search_pages") return tools::SearchPages(ctx, arguments);
    return tools::DbQuery(ctx, arguments);
}

int RunDbProxyServer(const std::vector<std::string>& args, DbProxyServer::Services services,
                     const DbProxyServer::Io& io) {
    try {
        std::filesystem::path sessionFile;
        const auto flag = std::find(args.begin(), args.end(), "--mcp-db-server");
        if (flag != args.end() && std::next(flag) != args.end())
            sessionFile = platform::PathFromUtf8(*std::next(flag));
        DbProxyServer server(std::move(services));
        server.LoadSession(sessionFile);
        return server.Serve(io);
    } catch (...) {
        state::CrashLog::Write(std::current_exception());
        return 1;
    }
}

}  // namespace lumi::db
