#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "lumi/json/json.hpp"
#include "lumi/testing/child_process.hpp"
#include "lumi/testing/user_sandbox.hpp"

namespace lumi::testing::detail {
class NodeServer;
}

namespace lumi::testing {

// The local cloud emulator (tools/devcloud) running as a child process for one test: an HTTPS web service
// and worker on 127.0.0.1 with a throwaway CA, scripted through its admin API.
class DevCloud {
  public:
    // Starts the emulator and waits up to 15 s for it to listen; throws std::runtime_error with the tail of
    // its standard error when it does not.
    DevCloud();
    ~DevCloud();
    DevCloud(const DevCloud&) = delete;
    DevCloud& operator=(const DevCloud&) = delete;

    int port() const { return _port; }
    std::string origin() const { return "https://127.0.0.1:" + std::to_string(_port); }
    std::string wsUrl() const { return "wss://127.0.0.1:" + std::to_string(_port) + "/ws/v2"; }
    const std::filesystem::path& caFile() const { return _caFile; }

    // One admin call (`path` is under "/_admin/", e.g. "users" or "/_admin/users"); a null body sends none.
    // Throws std::runtime_error on a transport failure or a non-2xx answer.
    json::Json Admin(const std::string& method, const std::string& path, const json::Json& body = nullptr);

    // A session user; `organizations` is the raw array the web service returns for them.
    void AddUser(const std::string& jwt, const std::string& email, const std::string& name,
                 const json::Json& organizations);
    // Merges the given members (connections, catalog, mirrorRows, chatRows, convMetaRows, mirrorQuotaRows,
    // pages) into the organisation's state; returns the whole state.
    json::Json SetOrg(const std::string& orgId, const json::Json& partial);
    // The organisation's whole state, including what clients registered, reported and uploaded.
    json::Json Org(const std::string& orgId);
    void AddFault(const json::Json& fault);
    void ClearFaults();
    // Every non-admin request received so far: [{method, path, query, headers, body}].
    json::Json Requests();
    void ClearRequests();
    // A signed execution lease: {token, leasePubJwk}.
    json::Json IssueLease(const json::Json& claims = json::Json::object());

    // The worker socket (wss://…/ws/v2). Pushes go to every open connection and throw when none is open.
    //
    // Open connections: [{id, org, sub, deviceId, registered, bound, openedAt, …}].
    json::Json WsConnections();
    // One text message; `fragments` > 1 splits its UTF-8 bytes over that many WebSocket frames, cutting
    // through a multi-byte character when there is one.
    void WsSend(const json::Json& frame, int fragments = 1);
    // As WsSend, for text that need not be JSON.
    void WsSendRaw(const std::string& text, int fragments = 1);
    // Command frames: an array of {id, kind, payload, …}, or the admin body {count, kinds, prefix, payload}.
    // Answers {sent, connections}.
    json::Json PushCommands(const json::Json& commands);
    // {results, countsById, summary: {pushed, answered, duplicates, missing, unexpected}}.
    json::Json WsResults();
    // Every frame received from PCs, oldest first: [{seq, connection, at, frame | raw}]; `type` filters.
    json::Json WsFrames(const std::string& type = "");
    // Closes every open connection with a close frame, or with `drop` cuts the socket without one.
    void WsClose(bool drop = false, int code = 1000);
    // While enabled the cloud answers nothing on the socket (admin pushes still go out).
    void WsSilence(bool enabled);
    // Merges {bindAnswer, singlePc, rejectMessage, leases, leaseTtlSeconds, leaseDept}; answers them all.
    json::Json WsSettings(const json::Json& settings);

    // Polls the admin GET `path` until `ready` holds for its answer and returns that answer; throws
    // std::runtime_error with the last answer when `timeout` passes first.
    json::Json WaitFor(const std::string& path, const std::function<bool(const json::Json&)>& ready,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

  private:
    std::string StderrTail() const;

    TempDir _dir;
    std::unique_ptr<detail::NodeServer> _node;  // declared after _dir: node works in it until it is ended
    int _port = 0;
    std::filesystem::path _caFile;
    std::string _adminToken;
};

}  // namespace lumi::testing
