/*
 * Starts a Node script that plays the cloud service and steers it through its HTTP admin
 * interface. The constructor lays out certificates, launches the script and takes the port, CA
 * file and admin token from the line it prints when ready. Admin needs these for its requests, so
 * nothing can be sent before that line is read. The other calls mostly choose a path and a JSON
 * body for Admin, and WaitFor polls through it until a condition holds.
 */
#include "lumi/testing/devcloud.hpp"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include "lumi/http/http_client.hpp"
#include "lumi/testing/tls_server.hpp"
#include "lumi/text/percent.hpp"
#include "node_server.hpp"

namespace lumi::testing {

using detail::PathFromUtf8;
using detail::Utf8;

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(15);
constexpr auto kAdminTimeout = std::chrono::seconds(30);
constexpr auto kPollInterval = std::chrono::milliseconds(25);
constexpr std::size_t kShownAnswerBytes = 2000;

}  // namespace

DevCloud::DevCloud() {
    // The emulator's certificates are made here rather than by the openssl tool it would run otherwise, which
    // a Windows test does not have.
    const std::filesystem::path state = _dir.path() / "state";
    // The folder and its three files must be there before the script starts. They are copies
    // because certificates ends with this constructor, while _dir is a member and lives on.
    std::filesystem::create_directories(state);
    const TestCertificates certificates;
    std::filesystem::copy_file(certificates.caFile(), state / "ca.pem");
    std::filesystem::copy_file(certificates.certFile(), state / "server.pem");
    std::filesystem::copy_file(certificates.keyFile(), state / "server-key.pem");
    // With --exit-with-stdin the end of its input makes it close its servers and leave.
    _node = std::make_unique<detail::NodeServer>(
        "devcloud", LUMI_DEVCLOUD_SCRIPT,
        std::vector<std::string>{"--port", "0", "--state-dir", Utf8(_dir.path() / "state"), "--log",
                                 "--exit-with-stdin"});
    // The script is started with port 0, so this line is the only source of the real port.
    const auto line = _node->ReadyLine(std::chrono::duration_cast<std::chrono::milliseconds>(kStartTimeout));
    const auto ready = line ? json::TryParse(*line) : std::nullopt;
    // Dereferences ready, so it may only be called once ready is known to hold an object; the
    // order of the || terms below ensures that. Checking the types here keeps the later get calls
    // from throwing on an unexpected line.
    const auto has = [&](const char* key, json::Json::value_t type) {
        return ready->contains(key) && (*ready)[key].type() == type;
    };
    if (!ready || !ready->is_object() || !has("ready", json::Json::value_t::boolean) ||
        !(*ready)["ready"].get<bool>() || !has("port", json::Json::value_t::number_unsigned) ||
        !has("caFile", json::Json::value_t::string) || !has("adminToken", json::Json::value_t::string)) {
        // The message quotes the line if one came, which tells a malformed answer from silence.
        _node->Stop();
        throw std::runtime_error("devcloud did not start" + (line ? ": " + *line : std::string()) + "\n" +
                                 StderrTail());
    }
    _port = (*ready)["port"].get<int>();
    _caFile = PathFromUtf8((*ready)["caFile"].get<std::string>());
    _adminToken = (*ready)["adminToken"].get<std::string>();
}

DevCloud::~DevCloud() = default;

std::string DevCloud::StderrTail() const {
    return _node->Log();
}

// Sends one admin request and returns its JSON answer, or null when a successful answer has no
// body. No response, a status outside 200 to 299 and a body that is not JSON all throw, so callers
// that drop the result still notice a failure.
json::Json DevCloud::Admin(const std::string& method, const std::string& path, const json::Json& body) {
    http::HttpRequest request;
    request.method = method;
    // Both forms of a path lead to the same address: "users" and "/_admin/users" each end in
    // /_admin/users.
    request.url = origin() + (path.starts_with("/_admin/") ? path : "/_admin/" + path);
    request.headers.emplace_back("Authorization", "Bearer " + _adminToken);
    // Null means no body and no content type; an empty object is still sent, as {}.
    if (!body.is_null()) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = body.dump();
    }
    request.timeout = kAdminTimeout;
    request.caFile = _caFile;
    const http::HttpResult result = http::Send(request);
    const std::string what = "devcloud admin " + method + " " + request.url;
    // The script's log is added here because a missing response may mean that the script itself
    // has failed.
    if (!result.response) throw std::runtime_error(what + ": " + result.error + "\n" + StderrTail());
    const http::HttpResponse& response = *result.response;
    if (response.status < 200 || response.status > 299) {
        throw std::runtime_error(what + ": HTTP " + std::to_string(response.status) + " " + response.body);
    }
    if (response.body.empty()) return nullptr;
    auto parsed = json::TryParse(response.body);
    if (!parsed) throw std::runtime_error(what + ": not JSON: " + response.body);
    return *parsed;
}

void DevCloud::AddUser(const std::string& jwt, const std::string& email, const std::string& name,
                       const json::Json& organizations) {
    Admin("POST", "users",
          {{"jwt", jwt}, {"email", email}, {"name", name}, {"organizations", organizations}});
}

json::Json DevCloud::SetOrg(const std::string& orgId, const json::Json& partial) {
    // The id is encoded so that reserved characters in it do not alter the path.
    return Admin("POST", "orgs/" + text::PercentEncode(orgId), partial);
}

json::Json DevCloud::Org(const std::string& orgId) {
    return Admin("GET", "orgs/" + text::PercentEncode(orgId));
}

void DevCloud::AddFault(const json::Json& fault) {
    Admin("POST", "faults", fault);
}

void DevCloud::ClearFaults() {
    Admin("DELETE", "faults");
}

json::Json DevCloud::Requests() {
    return Admin("GET", "requests");
}

void DevCloud::ClearRequests() {
    Admin("DELETE", "requests");
}

json::Json DevCloud::IssueLease(const json::Json& claims) {
    // Null claims become an empty object, as Admin would otherwise send the POST without a body.
    return Admin("POST", "leases", claims.is_null() ? json::Json::object() : claims);
}

json::Json DevCloud::WsConnections() {
    return Admin("GET", "ws/connections");
}

void DevCloud::WsSend(const json::Json& frame, int fragments) {
    Admin("POST", "ws/send", {{"frame", frame}, {"fragments", fragments}});
}

// Uses the same path as WsSend but puts the text under "raw". It travels as a JSON string, so the
// text itself need not be valid JSON.
void DevCloud::WsSendRaw(const std::string& text, int fragments) {
    Admin("POST", "ws/send", {{"raw", text}, {"fragments", fragments}});
}

json::Json DevCloud::PushCommands(const json::Json& commands) {
    // A bare array is wrapped, so [a, b] goes out as {"commands": [a, b]}. Anything else is sent
    // unchanged, which lets a caller build the whole body.
    return Admin("POST", "ws/commands", commands.is_array() ? json::Json{{"commands", commands}} : commands);
}

json::Json DevCloud::WsResults() {
    return Admin("GET", "ws/results");
}

json::Json DevCloud::WsFrames(const std::string& type) {
    return Admin("GET", type.empty() ? "ws/frames" : "ws/frames?type=" + text::PercentEncode(type));
}

void DevCloud::WsClose(bool drop, int code) {
    // Only one of the two keys is sent: with drop set, code is ignored.
    Admin("POST", "ws/close", drop ? json::Json{{"drop", true}} : json::Json{{"code", code}});
}

void DevCloud::WsSilence(bool enabled) {
    Admin("POST", "ws/silence", {{"enabled", enabled}});
}

json::Json DevCloud::WsSettings(const json::Json& settings) {
    return Admin("POST", "ws/settings", settings);
}

// Asks again every 25 ms or so until ready accepts the answer, which is then returned. ready sees
// the early answers too and must cope with data that has not arrived yet. An error from Admin ends
// the wait at once.
json::Json DevCloud::WaitFor(const std::string& path, const std::function<bool(const json::Json&)>& ready,
                             std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        json::Json answer = Admin("GET", path);
        if (ready(answer)) return answer;
        // Checked after the request, so even a zero timeout asks once. The timeout does not cut a
        // running request short; that one has kAdminTimeout, so the whole wait can last longer
        // than asked.
        if (std::chrono::steady_clock::now() >= deadline) {
            std::string shown = answer.dump();
            if (shown.size() > kShownAnswerBytes) shown = shown.substr(0, kShownAnswerBytes) + "…";
            throw std::runtime_error("devcloud: timed out waiting on " + path + "; last answer: " + shown);
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

}  // namespace lumi::testing
