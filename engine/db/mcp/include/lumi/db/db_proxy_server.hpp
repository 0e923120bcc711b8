#pragma once

#include "lumi/crypto/bytes.hpp"
#include "lumi/db/cred.hpp"
#include "lumi/db/db_executor.hpp"
#include "lumi/db/db_session.hpp"
#include "lumi/json/json.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace lumi::db {

// An enabled mirror the native store's queries may read, under the schema "mir_" + its safe ref.
struct MirrorFile {
    std::string connectionRef;
    std::filesystem::path file;
    std::string keyRef;  // whose store key opens the file
};

// The agent's only way to company data: the database tools over MCP (JSON-RPC lines on standard input and
// output), every call checked against the run's session, the connection's discovery generation and the
// guards, and every decision of the connection-bound tools appended to the run's audit file.
//
// Calls are handled one at a time; the loaded session is the only state shared between them.
class DbProxyServer {
  public:
    static constexpr std::string_view kProtocolVersion = "2024-11-05";

    // What the server reaches outside itself; the Engine wires the product's, tests their own.
    struct Services {
        const DbExecutor* executor = nullptr;
        // The data folder: an organisation's native store is "<safe ref>.db" in its OrgDbDir.
        std::filesystem::path dataDir;
        // Each of these is asked for the run's organisation and one of its connections.
        std::function<std::optional<Cred>(const std::string& orgId, const std::string& ref)>
            resolveCredential;
        // The native store's key, created on first use.
        std::function<crypto::SecretBytes(const std::string& orgId, const std::string& ref)> storeKey;
        // A mirror's key when it has one; never creates.
        std::function<std::optional<crypto::SecretBytes>(const std::string& orgId, const std::string& ref)>
            existingStoreKey;
        std::function<std::int64_t(const std::string& orgId, const std::string& ref)> currentGeneration;
        // The signed-in session's selected organisation.
        std::function<std::optional<std::string>()> signedInOrg;
        // GET in an organisation's workspace: the parsed answer of a 2xx, nullopt for any other answer;
        // throws for no answer (and when stopped).
        std::function<std::optional<json::Json>(const std::string& path, const std::string& orgId,
                                                std::stop_token stop)>
            workspaceGet;
        // The organisation's mirrors whose copy is enabled; none where mirrors are not allowed.
        std::function<std::vector<MirrorFile>(const std::string& orgId)> enabledMirrors;
        std::function<std::chrono::system_clock::time_point()> now = [] {
            return std::chrono::system_clock::now();
        };
    };

    struct Io {
        // The next line of input without its end; false at the end of input.
        std::function<bool(std::string& line)> readLine;
        // One whole line of output, end included; flushed at once.
        std::function<void(std::string_view line)> writeLine;
    };

    explicit DbProxyServer(Services services);

    // Reads the session file and sets the audit and activation paths beside it. A missing file leaves the
    // server without a session (every connection-bound call refused, nothing audited); a file that exists
    // but is not a session throws SessionFileError.
    void LoadSession(const std::filesystem::path& sessionFile);

    // Handles lines until the end of input; 0 then. A failure outside message handling propagates.
    int Serve(const Io& io);

    // The response line (without its end) for one input line, or nullopt when none is due.
    std::optional<std::string> HandleMessage(std::string_view line, std::stop_token cancel = {});
    // A whole JSON-RPC response to a "tools/call"; `arguments` null when the call had none.
    std::string DispatchTool(const json::Json& id, std::string_view name, const json::Json* arguments,
                             std::stop_token cancel);
    // The payload text of a tool's result, for the in-process API agent.
    std::string RunToolInProcess(std::string_view name, const json::Json& arguments, std::stop_token cancel);

    // The seven tool specifications, in the order of "tools/list".
    static json::Json ToolSpecs();
    // db_query, connector_read, find_data_objects and search_pages, each with "input_schema".
    static json::Json ApiReadToolSpecs();

    const std::optional<DbSession>& Session() const { return _session; }

  private:
    json::Json CallTool(std::string_view name, const json::Json& arguments, std::stop_token cancel);

    // Constant after construction.
    const Services _services;
    // Set once by LoadSession, before the first message.
    std::optional<DbSession> _session;
    std::filesystem::path _auditFile;
    std::filesystem::path _activationFile;
};

// The Engine's "--mcp-db-server <session file>" mode: loads the session, serves standard input and output
// until the end of input. Exit code 0, or 1 after a failure outside message handling (written to the crash
// log), a session file that is not valid JSON included.
int RunDbProxyServer(const std::vector<std::string>& args, DbProxyServer::Services services,
                     const DbProxyServer::Io& io);

}  // namespace lumi::db
