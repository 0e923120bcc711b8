#pragma once

#include "lumi/db/db_proxy_server.hpp"
#include "lumi/db/org_data_dir.hpp"
#include "lumi/json/json.hpp"
#include "lumi/testing/user_sandbox.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumi::db::testing {

// A server over a sandboxed data folder with every outside service a fake the test can steer: stored
// credentials, current generations, the signed-in organisation, the workspace GET, a fixed clock.
class DbProxyFixture : public lumi::testing::UserSandbox {
  protected:
    static constexpr auto kNow = std::chrono::sys_days{std::chrono::year{2026} / 1 / 31} +
                                 std::chrono::hours{9} + std::chrono::minutes{15} + std::chrono::seconds{2};
    static constexpr const char* kNowText = "2026-01-31T09:15:02.0000000Z";

    struct PageCall {
        std::string path;
        std::string orgId;
    };

    // The organisation of the sessions written here, known on this PC like a selected one.
    static constexpr const char* kOrg = "org-1";

    DbProxyFixture() : dataDir(root() / "data"), sessionFile(root() / "run" / "sess-1.json") {
        std::filesystem::create_directories(OrgDbDir(dataDir, kOrg));
    }

    // Each organisation's stores open with a key of its own.
    static crypto::SecretBytes StoreKeyOf(const std::string& orgId) {
        return crypto::SecretBytes(32, orgId == kOrg ? 0x5a : 0x3c);
    }

    DbProxyServer::Services Services() {
        DbProxyServer::Services services;
        services.executor = &executor;
        services.dataDir = dataDir;
        services.resolveCredential = [this](const std::string& orgId,
                                            const std::string& ref) -> std::optional<Cred> {
            const auto& saved = orgId == kOrg ? credentials : otherOrgCredentials[orgId];
            const auto it = saved.find(ref);
            return it == saved.end() ? std::nullopt : std::optional<Cred>(it->second);
        };
        services.storeKey = [](const std::string& orgId, const std::string&) { return StoreKeyOf(orgId); };
        services.existingStoreKey = [](const std::string& orgId,
                                       const std::string& ref) -> std::optional<crypto::SecretBytes> {
            if (ref == "missing-key") return std::nullopt;
            return StoreKeyOf(orgId);
        };
        services.currentGeneration = [this](const std::string& orgId, const std::string& ref) {
            const auto it = generations.find(ref);
            return it == generations.end() || orgId != kOrg ? std::int64_t{0} : it->second;
        };
        services.signedInOrg = [this] { return signedInOrg; };
        services.workspaceGet = [this](const std::string& path, const std::string& orgId,
                                       std::stop_token stop) {
            pageCalls.push_back({path, orgId});
            return pageAnswer(stop);
        };
        services.enabledMirrors = [this](const std::string& orgId) {
            return orgId == kOrg ? mirrors : std::vector<MirrorFile>{};
        };
        services.now = [] { return std::chrono::system_clock::time_point(kNow); };
        return services;
    }

    // A server with `session` as its session file (nullopt: no file).
    DbProxyServer& Start(const std::optional<std::string>& session) {
        if (session) WriteText(sessionFile, *session);
        server = std::make_unique<DbProxyServer>(Services());
        server->LoadSession(sessionFile);
        return *server;
    }

    json::Json Call(const std::string& tool, const json::Json& arguments) {
        const std::string text = server->RunToolInProcess(tool, arguments, {});
        auto payload = json::TryParse(text);
        EXPECT_TRUE(payload) << text;
        return payload.value_or(json::Json());
    }

    std::vector<json::Json> AuditLines() const {
        std::vector<json::Json> lines;
        std::ifstream in(AuditPathFor(sessionFile));
        for (std::string line; std::getline(in, line);)
            lines.push_back(json::TryParse(line).value_or(json::Json()));
        return lines;
    }

    static json::Json Entry(const std::string& ref, const std::string& engine,
                            json::Json extra = json::Json::object()) {
        json::Json entry{{"connectionRef", ref},
                         {"engine", engine},
                         {"location", "launcher"},
                         {"readOnly", true},
                         {"allowSchemas", json::Json::array()},
                         {"fiscalBasis", ""},
                         {"generation", 0}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            entry[it.key()] = it.value();
        return entry;
    }

    static std::string Session(const json::Json& connections, const std::string& orgId = kOrg) {
        return json::Json{{"orgId", orgId}, {"deptId", "dept-7"}, {"connections", connections}}.dump();
    }

    const DbExecutor executor;
    std::filesystem::path dataDir;
    std::filesystem::path sessionFile;
    // The saved logins of kOrg, and of any other organisation.
    std::map<std::string, Cred> credentials;
    std::map<std::string, std::map<std::string, Cred>> otherOrgCredentials;
    std::map<std::string, std::int64_t> generations;
    std::optional<std::string> signedInOrg = std::string("org-signed-in");
    std::vector<PageCall> pageCalls;
    std::function<std::optional<json::Json>(std::stop_token)> pageAnswer = [](std::stop_token) {
        return std::optional<json::Json>(json::Json{{"pages", json::Json::array()}, {"total", 0}});
    };
    std::vector<MirrorFile> mirrors;
    std::unique_ptr<DbProxyServer> server;
};

}  // namespace lumi::db::testing
