// A line from the agent CLI: whatever it holds, the tool server answers with nothing or one JSON-RPC line, a
// tool call always answers with a result whose text is a JSON payload and "isError" false, and nothing
// reaches a database (no credential is stored; the native store's key cannot be had).
#include "lumi/db/db_proxy_server.hpp"
#include "lumi/db/org_data_dir.hpp"

#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>

namespace {

lumi::db::DbProxyServer& Server() {
    static lumi::db::DbProxyServer* server = [] {
        static const lumi::db::DbExecutor executor;
        const auto dir = std::filesystem::temp_directory_path() / ("mcp-fuzz-" + std::to_string(::getpid()));
        // The session's organisation is known here, so the tools themselves are reached.
        std::filesystem::create_directories(lumi::db::OrgDbDir(dir, "org"));
        const auto session = dir / "sess-fuzz.json";
        std::ofstream(session)
            << R"({"orgId":"org","deptId":"","connections":[)"
               R"({"connectionRef":"native","engine":"sqlite","readOnly":false,"generation":0},)"
               R"({"connectionRef":"erp","engine":"postgres","allowSchemas":["sales"]},)"
               R"({"connectionRef":"slack","engine":"slack"},)"
               R"({"connectionRef":"docs","engine":"mongo"}]})";
        lumi::db::DbProxyServer::Services services;
        services.executor = &executor;
        services.dataDir = dir;
        services.resolveCredential = [](const std::string&, const std::string&) {
            return std::optional<lumi::db::Cred>();
        };
        services.storeKey = [](const std::string&, const std::string&) -> lumi::crypto::SecretBytes {
            throw std::runtime_error("no key in the fuzzer");
        };
        services.existingStoreKey = [](const std::string&, const std::string&) {
            return std::optional<lumi::crypto::SecretBytes>();
        };
        services.currentGeneration = [](const std::string&, const std::string&) { return std::int64_t{0}; };
        services.signedInOrg = [] { return std::optional<std::string>("org"); };
        services.workspaceGet = [](const std::string&, const std::string&, std::stop_token) {
            return std::optional<lumi::json::Json>(lumi::json::Json{{"pages", lumi::json::Json::array()}});
        };
        auto* made = new lumi::db::DbProxyServer(std::move(services));
        made->LoadSession(session);
        return made;
    }();
    return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto answer = Server().HandleMessage(line);
    if (!answer) return 0;
    const auto doc = lumi::json::TryParse(*answer);
    if (!doc || !doc->is_object() || doc->value("jsonrpc", "") != "2.0" || !doc->contains("id")) std::abort();
    const auto& result = doc->find("result");
    if (result != doc->end() && result->contains("content")) {
        if (result->at("isError") != false) std::abort();
        if (!lumi::json::TryParse(result->at("content").at(0).at("text").get<std::string>())) std::abort();
    }
    return 0;
}
