#include "lumi/host/headless_engine.hpp"

#include "lumi/text/strings.hpp"

#include "lumi/cloud/background_services.hpp"
#include "lumi/commands/host_events.hpp"
#include "lumi/db/binding_store.hpp"
#include "lumi/db/transcript_builder.hpp"
#include "lumi/host/cloud_commands.hpp"
#include "lumi/host/line_protocol.hpp"
#include "lumi/host/line_reader.hpp"
#include "lumi/state/app_config.hpp"
#include "lumi/state/deployment_settings.hpp"
#include "lumi/state/session_store.hpp"
#include "lumi/tasks/task_pool.hpp"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace lumi::host {

namespace {

using cloud::BackgroundServices;
using state::AppConfig;
using state::OptString;
using state::Session;
using state::SessionStore;
namespace deployment = state::deployment;
using json::Json;

std::mutex _outLock;
std::atomic<bool> _started{false};
std::mutex _safetyNumberLock;
std::optional<std::string> _safetyNumberCache;

void WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the reader went away; the event is lost
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Free-text diagnostics for humans; the Launcher reads and discards them.
void Diagnostic(const std::string& text) {
    WriteAll(STDERR_FILENO, text + "\n");
}

Json Event(const char* name) {
    Json event = Json::object();
    event["evt"] = name;
    return event;
}

void StopServices() {
    BackgroundServices::Stop();
    _started = false;
}

void OnSession(const Json& doc) {
    auto jwt = json::StrOrNull(doc, "jwt");
    if (!jwt || jwt->empty()) return;
    SessionStore::Save(jwt, json::StrOrNull(doc, "email"), json::StrOrNull(doc, "name"),
                       json::StrOrNull(doc, "picture"), std::nullopt, std::nullopt, std::nullopt);
    HeadlessEngine::StartEngine();
}

void OnLogout() {
    StopServices();
    SessionStore::Clear();
    HeadlessEngine::EmitStatus();
}

void OnRetry() {
    StopServices();
    HeadlessEngine::StartEngine();
}

void OnSetRoot(const Json& doc) {
    auto path = json::StrOrNull(doc, "path");
    if (!path || text::IsBlank(*path)) return;
    const bool wasStarted = _started;
    try {
        StopServices();
        AppConfig::SetRoot(*path);
        Json event = Event("rootChanged");
        event["root"] = AppConfig::CurrentRootForDisplay();
        event["ok"] = true;
        HeadlessEngine::Emit(event);
    } catch (const std::exception& e) {
        Json event = Event("rootChanged");
        event["ok"] = false;
        event["error"] = e.what();
        HeadlessEngine::Emit(event);
    }
    if (wasStarted) HeadlessEngine::StartEngine();
    HeadlessEngine::EmitStatus();
}

void OnSelectOrg(const Json& doc) {
    auto orgId = json::StrOrNull(doc, "orgId");
    if (!orgId || orgId->empty()) return;
    const auto orgName = json::StrOrNull(doc, "orgName");
    auto orgLocale = json::StrOrNull(doc, "orgLocale");
    if (orgLocale && orgLocale->empty()) orgLocale.reset();

    const auto previous = HeadlessEngine::CurrentOrgId();
    SessionStore::SaveSelectedOrg(orgId, orgName, orgLocale);
    if (_started && previous != orgId) {
        StopServices();
        HeadlessEngine::StartEngine();
    } else {
        BackgroundServices::ResolveOrgSelection(*orgId, orgName);
    }
    HeadlessEngine::EmitStatus();
}

[[noreturn]] void OnQuit() {
    BackgroundServices::Stop();
    std::_Exit(0);
}

}  // namespace

int HeadlessEngine::Run(const std::vector<std::string>&) {
    // A Launcher that stopped reading must not kill the Engine through SIGPIPE; writes just fail.
    std::signal(SIGPIPE, SIG_IGN);
    AppConfig::LoadOverrides();
    AppConfig::MigrateLegacyIfNeeded();
    BackgroundServices::SubscribeStatusChanged([] { EmitStatus(); });
    commands::HostEvents::Install(&HeadlessEngine::EmitSelfUpdate, &HeadlessEngine::EmitKill);
    if (SessionStore::Load()) StartEngine();
    EmitStatus();

    LineReader reader(STDIN_FILENO);
    std::string line;
    while (reader.Next(line))
        HandleCommand(line);

    BackgroundServices::Stop();
    // Requests still waiting on the cloud are cancelled; nobody is left to read their answers.
    tasks::TaskPool::Shared().Shutdown();
    return 0;
}

void HeadlessEngine::HandleCommand(std::string_view line) {
    try {
        auto command = ParseCommandLine(line);
        if (!command) return;
        const std::string& cmd = command->cmd;
        if (cmd == "session")
            OnSession(command->doc);
        else if (cmd == "logout")
            OnLogout();
        else if (cmd == "retry")
            OnRetry();
        else if (cmd == "setRoot")
            OnSetRoot(command->doc);
        else if (cmd == "selectOrg")
            OnSelectOrg(command->doc);
        else if (cmd == "quit")
            OnQuit();
        else
            StartCloudCommand(cmd, command->doc);
    } catch (...) {
        // A command that fails ends here, silently, as malformed input does.
    }
}

void HeadlessEngine::StartEngine() {
    if (_started.exchange(true)) return;
    // "ready" goes out before the services start, so that none of their own status reports can overtake it.
    Emit(Event("ready"));
    BackgroundServices::Start();
}

void HeadlessEngine::EmitStatus() {
    try {
        const auto session = SessionStore::Load();
        const auto reject = BackgroundServices::RejectReason();
        auto text = [&](OptString Session::*field) {
            return session ? json::NullableString((*session).*field) : Json(nullptr);
        };
        Json status = Event("status");
        status["relay"] = BackgroundServices::RelayStatus();
        status["rejected"] = reject.has_value();
        status["rejectReason"] = json::NullableString(reject);
        status["claudeToken"] = BackgroundServices::ClaudeTokenStatus();
        status["claudeReady"] = BackgroundServices::ClaudeTokenReady();
        status["commands"] = BackgroundServices::CommandsHandled();
        status["version"] = deployment::kEngineVersion;
        status["email"] = text(&Session::Email);
        status["name"] = text(&Session::Name);
        status["loggedIn"] = session.has_value();
        status["root"] = AppConfig::CurrentRootForDisplay();
        status["orgId"] = text(&Session::SelectedOrgId);
        status["orgName"] = text(&Session::SelectedOrgName);
        status["orgLocale"] = text(&Session::SelectedOrgLocale);
        status["safetyNumber"] = json::NullableString(SafetyNumberLocal());
        Emit(status);
    } catch (...) {
        // A status that cannot be assembled is skipped; the next change sends a fresh one.
    }
}

void HeadlessEngine::Emit(const Json& event) {
    try {
        const std::string line = EncodeEventLine(event) + "\r\n";
        std::lock_guard guard(_outLock);
        WriteAll(STDOUT_FILENO, line);
    } catch (...) {
    }
}

void HeadlessEngine::EmitSelfUpdate() {
    Emit(Event("selfUpdate"));
}

void HeadlessEngine::EmitKill() {
    Emit(Event("kill"));
}

void HeadlessEngine::EmitSafetyNumber() {
    try {
        auto number = SafetyNumberLocal();
        if (!number) return;
        Json event = Event("safetyNumber");
        event["safetyNumber"] = *number;
        Emit(event);
        Diagnostic("[커넥터 신원확인] 이 런처의 안전번호: " + *number);
    } catch (...) {
    }
}

void HeadlessEngine::EmitConnectorActivated(const std::string& label, const std::string& connectionRef) {
    try {
        Json event = Event("connectorActivated");
        event["label"] = label;
        event["connectionRef"] = connectionRef;
        Emit(event);
        Diagnostic("[커넥터] '" + label + "' 접속정보가 이 PC에 등록되었습니다 (ref=" + connectionRef + ")");
    } catch (...) {
    }
}

void HeadlessEngine::EmitWorkspaceSelect(const std::vector<cloud::WorkspaceInfo>& list) {
    Json orgs = Json::array();
    for (const auto& w : list) {
        Json entry = Json::object();
        entry["id"] = w.WorkspaceId;
        entry["name"] = w.Name;
        entry["locale"] = json::NullableString(w.Locale);
        orgs.push_back(std::move(entry));
    }
    Json event = Event("orgSelect");
    event["orgs"] = std::move(orgs);
    Emit(event);
}

std::optional<std::string> HeadlessEngine::CurrentOrgId() {
    auto session = SessionStore::Load();
    return session ? session->SelectedOrgId : std::nullopt;
}

std::optional<std::string> HeadlessEngine::SafetyNumberLocal() {
    std::lock_guard guard(_safetyNumberLock);
    if (_safetyNumberCache) return _safetyNumberCache;
    try {
        _safetyNumberCache = db::TranscriptBuilder::SafetyNumber(db::BindingStore::Instance().Fingerprint());
    } catch (...) {
        return std::nullopt;
    }
    return _safetyNumberCache;
}

}  // namespace lumi::host
