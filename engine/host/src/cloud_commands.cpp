#include "lumi/host/cloud_commands.hpp"

#include "lumi/cloud/api_client.hpp"
#include "lumi/crypto/bytes.hpp"
#include "lumi/db/db_credential_store.hpp"
#include "lumi/db/db_executor.hpp"
#include "lumi/host/headless_engine.hpp"
#include "lumi/host/line_protocol.hpp"
#include "lumi/host/string_map.hpp"
#include "lumi/log/log.hpp"
#include "lumi/tasks/task_pool.hpp"

#include <functional>
#include <map>

namespace lumi::host {

namespace {

using cloud::ApiClient;
using json::Json;

// nullopt when the signed-in user may change the organisation's connections, else the refusal's text.
std::optional<std::string> RoleRefusal(const std::string& orgId, std::stop_token stop) {
    std::string role;
    try {
        role = ApiClient::FetchWorkerRoleAsync(orgId, stop);
    } catch (...) {
        log::Swallowed("the role check");
        return "role_check_failed";
    }
    if (!ApiClient::IsOwnerAdmin(role)) return "forbidden";
    return std::nullopt;
}

void WipeValues(StringMap& map) {
    for (auto& [key, value] : map)
        crypto::SecureZero(value.data(), value.size());
}

void ListOrgs(HeadlessEngine& host, std::stop_token stop) {
    try {
        host.EmitWorkspaceSelect(ApiClient::GetWorkspacesAsync(stop));
    } catch (...) {
        // The Launcher keeps its last list; nothing is sent.
        log::Swallowed("listOrgs");
    }
}

void DbRole(HeadlessEngine& host, std::stop_token stop) {
    Json event = NewEvent("dbRole");
    const auto orgId = host.CurrentOrgId();
    if (!orgId) {
        event["orgReady"] = false;
        event["isAdmin"] = false;
        host.Emit(event);
        return;
    }
    std::string role;
    try {
        role = ApiClient::FetchWorkerRoleAsync(*orgId, stop);
    } catch (...) {
        // An unknown role answers as "not an administrator".
        log::Swallowed("dbRole");
    }
    event["orgReady"] = true;
    event["isAdmin"] = ApiClient::IsOwnerAdmin(role);
    event["role"] = role;
    host.Emit(event);
}

void DbList(HeadlessEngine& host, std::stop_token stop) {
    Json event = NewEvent("dbConnections");
    const auto orgId = host.CurrentOrgId();
    event["orgReady"] = orgId.has_value();
    Json connections = Json::array();
    if (orgId) {
        try {
            for (const auto& c : ApiClient::ListDbConnectionsAsync(*orgId, stop)) {
                connections.push_back(Json{{"connectionRef", c.ConnectionRef},
                                           {"engine", c.Engine},
                                           {"displayName", c.DisplayName},
                                           {"status", c.Status}});
            }
        } catch (...) {
            log::Swallowed("dbList");
            connections = Json::array();
        }
    }
    event["connections"] = std::move(connections);
    host.Emit(event);
}

void DbCatalog(HeadlessEngine& host, std::stop_token stop) {
    Json event = NewEvent("dbCatalog");
    const auto orgId = host.CurrentOrgId();
    event["orgReady"] = orgId.has_value();
    std::optional<std::string> raw;
    if (orgId) {
        try {
            raw = ApiClient::FetchConnectorCatalogRawAsync(*orgId, stop);
        } catch (...) {
            // No catalog answers as null.
            log::Swallowed("dbCatalog");
        }
    }
    event["raw"] = json::NullableString(raw);
    host.Emit(event);
}

Json Failure(const char* name, const std::string& error) {
    Json event = NewEvent(name);
    event["ok"] = false;
    event["error"] = error;
    return event;
}

struct SaveRequest {
    std::string connRef;
    std::string engine;
    std::optional<std::string> connectorKey;
    std::string displayName;
    StringMap publicFields;
    StringMap secretFields;
};

Json DbSave(HeadlessEngine& host, SaveRequest& request, std::stop_token stop) {
    const auto orgId = host.CurrentOrgId();
    if (!orgId) return Failure("dbSaveResult", "no_org");
    if (auto refusal = RoleRefusal(*orgId, stop)) return Failure("dbSaveResult", *refusal);
    try {
        // Only the connection's name and kind go to the cloud; its fields stay on this PC.
        const auto registered =
            ApiClient::RegisterDbConnectionAsync(*orgId, request.connRef, request.engine, request.displayName,
                                                 request.connectorKey, nullptr, stop);
        if (!registered.Ok) return Failure("dbSaveResult", registered.Error.value_or("register_failed"));
        StringMap merged = request.publicFields;
        for (const auto& [key, value] : request.secretFields)
            merged[key] = value;
        const db::Cred cred = BuildCredFromMap(request.engine, merged);
        WipeValues(merged);
        db::DbCredentialStore(*orgId).Save(request.connRef, cred);
    } catch (const std::exception& e) {
        return Failure("dbSaveResult", e.what());
    }
    Json event = NewEvent("dbSaveResult");
    event["ok"] = true;
    return event;
}

Json DbDisable(HeadlessEngine& host, const std::string& connRef, std::stop_token stop) {
    auto failure = [&](const std::string& error) {
        Json event = Failure("dbDisableResult", error);
        event["connRef"] = connRef;
        return event;
    };
    const auto orgId = host.CurrentOrgId();
    if (!orgId) return failure("no_org");
    if (connRef == "native") return failure("native_reserved");
    if (auto refusal = RoleRefusal(*orgId, stop)) return failure(*refusal);
    try {
        const auto disabled = ApiClient::DisableDbConnectionAsync(*orgId, connRef, stop);
        if (!disabled.Ok) return failure(disabled.Error.value_or("disable_failed"));
        db::DbCredentialStore(*orgId).Delete(connRef);
    } catch (const std::exception& e) {
        return failure(e.what());
    }
    Json event = NewEvent("dbDisableResult");
    event["ok"] = true;
    event["connRef"] = connRef;
    return event;
}

struct TestRequest {
    std::string engine;
    StringMap fields;
};

// The connection test the Launcher's form runs before saving: "SELECT 1" for one row, with what was typed.
Json DbTest(HeadlessEngine& host, const TestRequest& request, std::stop_token stop) {
    const auto orgId = host.CurrentOrgId();
    if (!orgId) return Failure("dbTestResult", "no_org");
    if (auto refusal = RoleRefusal(*orgId, stop)) return Failure("dbTestResult", *refusal);
    try {
        const db::Cred cred = BuildCredFromMap(request.engine, request.fields);
        const db::QueryResult result = host.Databases().RunAsync(cred, request.engine, "SELECT 1", 1, stop);
        if (result.Error) return Failure("dbTestResult", *result.Error);
        Json event = NewEvent("dbTestResult");
        event["ok"] = true;
        event["elapsedMs"] = result.ElapsedMs;
        return event;
    } catch (const std::exception& e) {
        return Failure("dbTestResult", e.what());
    }
}

StringMap MapMember(const Json& doc, const char* key) {
    return doc.contains(key) ? ToStringMap(doc[key]) : StringMap{};
}

}  // namespace

bool StartCloudCommand(const std::string& cmd, const Json& doc, HeadlessEngine& host) {
    auto& pool = host.Pool();
    auto with = [&host](void (*work)(HeadlessEngine&, std::stop_token)) {
        return [&host, work](std::stop_token stop) { work(host, stop); };
    };
    if (cmd == "listOrgs") {
        pool.Post(with(ListOrgs));
    } else if (cmd == "dbRole") {
        pool.Post(with(DbRole));
    } else if (cmd == "dbList") {
        pool.Post(with(DbList));
    } else if (cmd == "dbCatalog") {
        pool.Post(with(DbCatalog));
    } else if (cmd == "dbTest") {
        auto request = std::make_shared<TestRequest>(
            TestRequest{json::StrOrNull(doc, "engine").value_or("mssql"), MapMember(doc, "fields")});
        pool.Post([&host, request](std::stop_token stop) {
            const Json result = DbTest(host, *request, stop);
            WipeValues(request->fields);
            host.Emit(result);
        });
    } else if (cmd == "dbSave") {
        auto request = std::make_shared<SaveRequest>(SaveRequest{
            json::StrOrNull(doc, "connRef").value_or(""), json::StrOrNull(doc, "engine").value_or("mssql"),
            json::StrOrNull(doc, "connectorKey"), json::StrOrNull(doc, "displayName").value_or(""),
            MapMember(doc, "publicFields"), MapMember(doc, "secretFields")});
        pool.Post([&host, request](std::stop_token stop) {
            const Json result = DbSave(host, *request, stop);
            WipeValues(request->publicFields);
            WipeValues(request->secretFields);
            host.Emit(result);
        });
    } else if (cmd == "dbDisable") {
        pool.Post([&host, connRef = json::StrOrNull(doc, "connRef").value_or("")](std::stop_token stop) {
            host.Emit(DbDisable(host, connRef, stop));
        });
    } else {
        return false;
    }
    return true;
}

}  // namespace lumi::host
