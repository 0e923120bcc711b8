#include "lumi/host/headless_engine.hpp"

#include "lumi/agent/output_uploader.hpp"
#include "lumi/agent/run_plan.hpp"
#include "lumi/catalog/connector_discover.hpp"
#include "lumi/catalog/discovery_generation.hpp"
#include "lumi/cloud/api_client.hpp"
#include "lumi/db/cred.hpp"
#include "lumi/db/org_data_dir.hpp"
#include "lumi/host/cloud_commands.hpp"
#include "lumi/host/line_protocol.hpp"
#include "lumi/host/line_reader.hpp"
#include "lumi/http/http_client.hpp"
#include "lumi/log/log.hpp"
#include "lumi/platform/folders.hpp"
#include "lumi/state/app_config.hpp"
#include "lumi/state/deployment_settings.hpp"
#include "lumi/state/session_store.hpp"
#include "lumi/text/strings.hpp"

#include <memory>
#include <thread>

namespace lumi::host {

namespace {

using json::Json;
using state::AppConfig;
using state::OptString;
using state::Session;
using state::SessionStore;

// Commands from the cloud each take a pool thread while they run (a command waiting for the execution lock
// takes none); threads are only made when all are busy, so the ceiling is generous.
constexpr std::size_t kPoolThreads = 64;

}  // namespace

HeadlessEngine::HeadlessEngine(Io io, Wiring wiring)
    : _io(std::move(io)),
      _safetyNumber(std::move(wiring.safetyNumber)),
      _killDelay(wiring.killDelay),
      _pool(kPoolThreads),
      _databases(wiring.databaseTiming),
      _executor({_pool, _progress, [this] { EmitSelfUpdate(); }, wiring.tempRoot, wiring.executorTiming}),
      _services({_executor, wiring.worker, wiring.rest, _leases, _approvals, _progress,
                 std::move(wiring.identity), wiring.timing, [this] { EmitStatus(); },
                 [this] { Post([this] { OnLeaseRevoked(); }); },
                 [this] { _executor.RequestSelfUpdateWhenIdle(); }}) {
    auto run = std::make_shared<agent::AgentRun>(AgentDeps(wiring.tempRoot, wiring.agentTiming));
    _executor.SetAgentRunner([run](const std::string& id, const std::string& kind, const Json& payload,
                                   std::stop_token stop) { return run->Run(id, kind, payload, stop); });
    WireConnectorDiscover(std::move(wiring.discoverPorts));
}

void HeadlessEngine::WireConnectorDiscover(std::vector<catalog::ProbePort> ports) {
    // The connector catalog of the organisation selected when the command runs.
    class OrgCatalogFromCloud final : public catalog::ConnectorCatalogSource {
      public:
        explicit OrgCatalogFromCloud(HeadlessEngine& host) : _host(host) {}
        std::optional<std::string> SelectedOrgCatalog(std::stop_token stop) override {
            const auto orgId = _host.CurrentOrgId();
            if (!orgId) return std::nullopt;
            return cloud::ApiClient::FetchConnectorCatalogRawAsync(*orgId, stop);
        }

      private:
        HeadlessEngine& _host;
    };
    struct Command {
        explicit Command(HeadlessEngine& host, catalog::ConnectorDiscover::Options options)
            : source(host), discover(source, catalog::InstalledSoftware::ThisSystem(), std::move(options)) {}
        OrgCatalogFromCloud source;
        const catalog::ConnectorDiscover discover;
    };
    catalog::ConnectorDiscover::Options options;
    options.ports = std::move(ports);
    auto command = std::make_shared<Command>(*this, std::move(options));
    _executor.SetConnectorHandler(
        "connector_discover", [command](const std::string&, const Json&, std::stop_token stop) {
            return commands::Outcome{"ok", command->discover.Run(stop), std::nullopt};
        });
}

agent::AgentRun::Deps HeadlessEngine::AgentDeps(const std::filesystem::path& tempRoot,
                                                const agent::CliTiming& timing) {
    agent::AgentRun::Deps deps;
    deps.agentToken = [this]() -> std::optional<std::string> {
        if (!_services.ClaudeTokenReady()) return std::nullopt;
        return _services.ClaudeToken();
    };
    deps.provider = [this] { return _services.ClaudeProvider(); };
    deps.leaseActive = [this] { return _leases.IsActive(); };
    deps.leaseValid = [this] { return _leases.IsValid(); };
    deps.subscribeLeaseKill = [this](std::function<void()> onKill) {
        const std::uint64_t subscription = _leases.SubscribeKilled(std::move(onKill));
        return std::function<void()>([this, subscription] { _leases.UnsubscribeKilled(subscription); });
    };
    deps.approve = [this](const std::string& kind, const std::string& summary, const std::string& folder,
                          std::stop_token stop) {
        return _approvals.RequestAsync(kind, summary, folder, stop);
    };
    deps.progress = [this](const std::string& id, const std::string& text) { _progress.Send(id, text); };
    deps.stream = [this](const std::string& id, const std::string& delta) {
        _progress.SendStream(id, delta);
    };
    deps.tokens = [this](const std::string& id, std::int64_t tokens) { _progress.SendTokens(id, tokens); };
    deps.keepAlive = [this](const std::string& id) { _progress.SendKeepAlive(id); };
    deps.baseDir = [] {
        std::error_code error;
        return agent::ResolveBaseWorkDir(AppConfig::BaseDir(), platform::DocumentsDir(),
                                         std::filesystem::temp_directory_path(error));
    };
    deps.engineSetting = [] { return AppConfig::AgentEngine(); };
    deps.fileTools = [] { return AppConfig::AgentEngineFileTools(); };
    deps.toolSearch = agent::ToolSearch::ThisSystem();
    deps.tempRoot = tempRoot;
    deps.engineExecutable = platform::ExecutablePath();
    auto generations = std::make_shared<catalog::DiscoveryGeneration>(AppConfig::DataDir());
    deps.generationOf = [generations](const std::string& orgId, const std::string& ref) {
        return generations->Current(orgId, ref);
    };
    // The tool server serves only an organisation this PC knows: a run makes its own known first.
    deps.selectedOrg = [this] {
        auto orgId = CurrentOrgId();
        if (orgId) PrepareOrgData(*orgId);
        return orgId;
    };
    if (AppConfig::MinimalClaudeConfigDir()) {
        deps.minimalConfig = std::make_shared<agent::MinimalClaudeConfig>(AppConfig::ClaudeConfigDir(),
                                                                          platform::UserProfileDir());
    }
    auto uploader = std::make_shared<agent::AgentOutputUploader>(agent::AgentOutputUploader::Services{
        [this] { return CurrentOrgId(); }, [] { return AppConfig::WorkerWsUrl(); },
        [](const std::string& orgId) -> std::optional<std::string> {
            try {
                const auto token = cloud::ApiClient::FetchWorkerTokenAsync(orgId, {});
                return token ? std::optional<std::string>(token->Token) : std::nullopt;
            } catch (...) {
                log::Swallowed("a worker token for an upload");
                return std::nullopt;
            }
        },
        [](const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
           const std::string& body) {
            http::HttpRequest request;
            request.method = "POST";
            request.url = url;
            request.headers = headers;
            request.body = body;
            request.timeout = std::chrono::seconds(30);
            request.caFile = http::TrustedCaFile();
            (void)http::Send(request);
        }});
    deps.uploadOutputs = [this, uploader](const std::string& id, const std::filesystem::path& baseDir,
                                          const std::string& department,
                                          const std::vector<std::string>& paths,
                                          std::chrono::system_clock::time_point runStart) {
        _pool.Post([uploader, id, baseDir, department, paths, runStart](std::stop_token) {
            uploader->UploadOutputs(id, baseDir, department, paths, runStart);
        });
    };
    deps.version = state::deployment::kEngineVersion;
    deps.timing = timing;
#ifdef _WIN32
    deps.windows = true;
#endif
    return deps;
}

HeadlessEngine::~HeadlessEngine() {
    // The link first, so nothing new arrives; then every waiting command is answered and the running ones
    // are stopped and waited for, before the objects they use go away.
    _services.Stop();
    _executor.Shutdown();
    _pool.Shutdown();
}

void HeadlessEngine::Post(std::function<void()> work) {
    {
        std::lock_guard guard(_queueLock);
        _queue.push_back(std::move(work));
    }
    _queueChanged.notify_one();
}

int HeadlessEngine::Run() {
    if (SessionStore::Load()) StartEngine();
    EmitStatus();

    // The reader may block in a read for good after "quit"; it owns nothing of the host but the queue's
    // entries it posts, which is why it holds the host only while the host runs.
    struct Reader {
        std::mutex lock;
        HeadlessEngine* host = nullptr;
    };
    auto reader = std::make_shared<Reader>();
    reader->host = this;
    std::thread([reader, readLine = _io.readLine] {
        std::string line;
        for (;;) {
            const bool more = readLine(line);
            std::lock_guard guard(reader->lock);
            if (!reader->host) return;
            if (!more) {
                reader->host->Post([host = reader->host] { host->Finish(0); });
                return;
            }
            reader->host->Post([host = reader->host, line = std::move(line)]() mutable {
                host->HandleCommand(line);
                WipeLine(line);
            });
            line = std::string();
        }
    }).detach();

    while (_running) {
        std::function<void()> work;
        {
            std::unique_lock guard(_queueLock);
            _queueChanged.wait(guard, [this] { return !_queue.empty(); });
            work = std::move(_queue.front());
            _queue.pop_front();
        }
        try {
            work();
        } catch (...) {
            log::Swallowed("host work");
        }
    }
    {
        std::lock_guard guard(reader->lock);
        reader->host = nullptr;
    }
    StopServices();
    return _exitCode;
}

void HeadlessEngine::Finish(int exitCode) {
    _exitCode = exitCode;
    _running = false;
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
            Finish(0);
        else
            StartCloudCommand(cmd, command->doc, *this);
        // Secrets arrive in command lines ("dbSave"); once handled, no copy of them is left in the document.
        db::WipeJsonStrings(command->doc);
    } catch (...) {
        // A command that fails ends here, silently towards the Launcher, as malformed input does.
        log::Swallowed("a host command");
    }
}

void HeadlessEngine::StartEngine() {
    if (_started) return;
    _started = true;
    if (const auto orgId = CurrentOrgId()) PrepareOrgData(*orgId);
    // "ready" goes out before the services start, so that none of their own status reports can overtake it.
    Emit(NewEvent("ready"));
    _services.Start();
}

void HeadlessEngine::StopServices() {
    _services.Stop();
    _started = false;
}

void HeadlessEngine::OnSession(const Json& doc) {
    auto jwt = json::StrOrNull(doc, "jwt");
    if (!jwt || jwt->empty()) return;
    SessionStore::Save(jwt, json::StrOrNull(doc, "email"), json::StrOrNull(doc, "name"),
                       json::StrOrNull(doc, "picture"), std::nullopt, std::nullopt, std::nullopt);
    StartEngine();
}

void HeadlessEngine::OnLogout() {
    StopServices();
    SessionStore::Clear();
    EmitStatus();
}

void HeadlessEngine::OnRetry() {
    StopServices();
    StartEngine();
}

void HeadlessEngine::OnSetRoot(const Json& doc) {
    auto path = json::StrOrNull(doc, "path");
    if (!path || text::IsBlank(*path)) return;
    const bool wasStarted = _started;
    try {
        StopServices();
        AppConfig::SetRoot(*path);
        Json event = NewEvent("rootChanged");
        event["root"] = AppConfig::CurrentRootForDisplay();
        event["ok"] = true;
        Emit(event);
    } catch (const std::exception& e) {
        Json event = NewEvent("rootChanged");
        event["ok"] = false;
        event["error"] = e.what();
        Emit(event);
    }
    if (wasStarted) StartEngine();
    EmitStatus();
}

void HeadlessEngine::OnSelectOrg(const Json& doc) {
    auto orgId = json::StrOrNull(doc, "orgId");
    if (!orgId || orgId->empty()) return;
    const auto orgName = json::StrOrNull(doc, "orgName");
    auto orgLocale = json::StrOrNull(doc, "orgLocale");
    if (orgLocale && orgLocale->empty()) orgLocale.reset();

    const auto previous = CurrentOrgId();
    SessionStore::SaveSelectedOrg(orgId, orgName, orgLocale);
    PrepareOrgData(*orgId);
    if (_started && previous != orgId) {
        StopServices();
        StartEngine();
    } else {
        _services.ResolveOrgSelection(*orgId, orgName);
    }
    EmitStatus();
}

// The worker revoked this PC's lease: everything stops, the Launcher is told to end, and so does the Engine.
void HeadlessEngine::OnLeaseRevoked() {
    try {
        StopServices();
    } catch (...) {
        log::Swallowed("stopping the services after a lease revocation");
    }
    EmitKill();
    std::this_thread::sleep_for(_killDelay);
    Finish(0);
}

void HeadlessEngine::EmitStatus() {
    try {
        const auto session = SessionStore::Load();
        const auto reject = _services.RejectReason();
        auto text = [&](OptString Session::*field) {
            return session ? json::NullableString((*session).*field) : Json(nullptr);
        };
        Json status = NewEvent("status");
        status["relay"] = cloud::RelayStateText(_services.Relay());
        status["rejected"] = reject.has_value();
        status["rejectReason"] = json::NullableString(reject);
        status["claudeToken"] = cloud::CredentialStateText(_services.ClaudeTokenStatus());
        status["claudeReady"] = _services.ClaudeTokenReady();
        status["commands"] = _services.CommandsHandled();
        status["version"] = state::deployment::kEngineVersion;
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
        log::Swallowed("assembling the status event");
    }
}

void HeadlessEngine::Emit(const Json& event) {
    try {
        const std::string line = EncodeEventLine(event) + "\r\n";
        std::lock_guard guard(_outLock);
        _io.writeLine(line);
    } catch (...) {
        log::Swallowed("writing an event line");
    }
}

void HeadlessEngine::EmitSelfUpdate() {
    Emit(NewEvent("selfUpdate"));
}

void HeadlessEngine::EmitKill() {
    Emit(NewEvent("kill"));
}

void HeadlessEngine::EmitSafetyNumber() {
    auto number = SafetyNumberLocal();
    if (!number) return;
    Json event = NewEvent("safetyNumber");
    event["safetyNumber"] = *number;
    Emit(event);
    if (_io.diagnostic) _io.diagnostic("[커넥터 신원확인] 이 런처의 안전번호: " + *number);
}

void HeadlessEngine::EmitConnectorActivated(const std::string& label, const std::string& connectionRef) {
    Json event = NewEvent("connectorActivated");
    event["label"] = label;
    event["connectionRef"] = connectionRef;
    Emit(event);
    if (_io.diagnostic)
        _io.diagnostic("[커넥터] '" + label + "' 접속정보가 이 PC에 등록되었습니다 (ref=" + connectionRef +
                       ")");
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
    Json event = NewEvent("orgSelect");
    event["orgs"] = std::move(orgs);
    Emit(event);
}

void HeadlessEngine::PrepareOrgData(const std::string& orgId) {
    try {
        db::PrepareOrgDbDir(orgId);
    } catch (const std::exception& e) {
        // Its database tools stay refused until a later start or selection succeeds.
        log::Warning(std::string("the selected organisation's data folder is not ready: ") + e.what());
    }
}

std::optional<std::string> HeadlessEngine::CurrentOrgId() const {
    auto session = SessionStore::Load();
    return session ? session->SelectedOrgId : std::nullopt;
}

std::optional<std::string> HeadlessEngine::SafetyNumberLocal() {
    std::lock_guard guard(_safetyNumberLock);
    if (_safetyNumberCache) return _safetyNumberCache;
    if (!_safetyNumber) return std::nullopt;
    try {
        _safetyNumberCache = _safetyNumber();
    } catch (...) {
        log::Swallowed("computing the safety number");
        return std::nullopt;
    }
    return _safetyNumberCache;
}

}  // namespace lumi::host
