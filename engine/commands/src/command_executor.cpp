#include "lumi/commands/command_executor.hpp"

#include "lumi/commands/command_progress.hpp"
#include "lumi/commands/execution_lock.hpp"
#include "lumi/commands/host_events.hpp"
#include "lumi/db/db_credential_store.hpp"

#include <cxxabi.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <typeinfo>

namespace lumi::commands {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::array<const char*, 7> kConnectorKinds = {
    "connector_kem_offer",  "connector_credential_deliver", "connector_discover",
    "connector_introspect", "connector_setup_chat",         "uapp_authoring",
    "connector_detach"};

struct BackgroundRun {
    std::shared_ptr<std::stop_source> source;
    Clock::time_point startedAt;
};

struct State {
    std::mutex handlersLock;
    std::map<std::string, CommandExecutor::Handler> connectorHandlers;
    CommandExecutor::Handler localRead;
    CommandExecutor::AgentRunner agentRunner;

    ExecutionLock executionLock;
    std::mutex backgroundRunGate;
    std::optional<BackgroundRun> backgroundRun;
    std::atomic<bool> pendingSelfUpdate{false};

    std::mutex timingLock;
    CommandExecutor::Timing timing;
};

State& S() {
    static State state;
    return state;
}

CommandExecutor::Timing CurrentTiming() {
    std::lock_guard guard(S().timingLock);
    return S().timing;
}

// The class name of an exception without its namespaces, as the cloud expects for unexpected failures.
std::string ShortTypeName(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    std::string name = status == 0 && demangled ? demangled.get() : type.name();
    if (auto template_ = name.find('<'); template_ != std::string::npos) name.erase(template_);
    if (auto colons = name.rfind("::"); colons != std::string::npos) name.erase(0, colons + 2);
    return name;
}

// nullopt while no handler is installed for the kind: it is then answered like an unknown kind.
std::optional<Outcome> RunConnector(const std::string& id, const std::string& kind, const json::Json& payload,
                                    std::stop_token stop) {
    CommandExecutor::Handler handler;
    {
        std::lock_guard guard(S().handlersLock);
        if (auto it = S().connectorHandlers.find(kind); it != S().connectorHandlers.end())
            handler = it->second;
    }
    if (!handler) return std::nullopt;
    try {
        return handler(id, payload, stop);
    } catch (const std::exception& e) {
        return Outcome::Failed(kind == "connector_kem_offer" ? "KEM_GEN_FAIL" : ShortTypeName(typeid(e)));
    } catch (...) {
        return Outcome::Failed(kind == "connector_kem_offer" ? "KEM_GEN_FAIL" : "Exception");
    }
}

void TryPreemptBackgroundRun() {
    State& s = S();
    std::lock_guard guard(s.backgroundRunGate);
    if (s.backgroundRun && Clock::now() - s.backgroundRun->startedAt >= CurrentTiming().progressHeartbeat)
        s.backgroundRun->source->request_stop();
}

// A command id names files only when it is a plain file-name part; anything else could reach outside the
// temporary folders.
bool IsPlainName(const std::string& id) {
    if (id.empty() || id == "." || id == "..") return false;
    return id.find_first_of("/\\:") == std::string::npos && id.find('\0') == std::string::npos;
}

void CleanupRunTempFiles(const std::string& id) {
    if (!IsPlainName(id)) return;
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec) return;
    fs::remove(temp / "lumivern-sys" / ("sys-" + id + ".txt"), ec);
    fs::remove(temp / "lumivern-db" / ("sess-" + id + ".json"), ec);
    fs::remove(temp / "lumivern-db" / ("mcp-" + id + ".json"), ec);
    fs::remove_all(temp / "lumivern-img" / id, ec);
}

// Holds the execution lock for one locked command and undoes everything the run set up.
class LockedRun {
  public:
    LockedRun(const std::string& id, bool silent, std::stop_token stop) : _id(id) {
        if (silent) {
            _background = std::make_shared<std::stop_source>();
            _link.emplace(stop, [source = _background] { source->request_stop(); });
            std::lock_guard guard(S().backgroundRunGate);
            S().backgroundRun = BackgroundRun{_background, Clock::now()};
        }
    }
    ~LockedRun() {
        if (_background) {
            std::lock_guard guard(S().backgroundRunGate);
            if (S().backgroundRun && S().backgroundRun->source == _background) S().backgroundRun.reset();
        }
        _link.reset();
        CleanupRunTempFiles(_id);
        S().executionLock.Release();
        if (S().pendingSelfUpdate.exchange(false)) HostEvents::SelfUpdate();
    }
    LockedRun(const LockedRun&) = delete;
    LockedRun& operator=(const LockedRun&) = delete;

    std::stop_token Token(std::stop_token outer) const {
        return _background ? _background->get_token() : outer;
    }

  private:
    std::string _id;
    std::shared_ptr<std::stop_source> _background;
    std::optional<std::stop_callback<std::function<void()>>> _link;
};

void AcquireExecutionLock(const std::string& id, bool silent, std::stop_token stop) {
    State& s = S();
    if (s.executionLock.TryAcquire()) return;
    if (!silent) TryPreemptBackgroundRun();
    CommandProgress::Send(id, "다른 로컬 작업이 끝나기를 기다리는 중…");
    for (;;) {
        if (s.executionLock.AcquireFor(CurrentTiming().lockWaitSlice, stop)) return;
        if (stop.stop_requested()) throw OperationCancelled();
        if (!silent) TryPreemptBackgroundRun();
        CommandProgress::SendKeepAlive(id);
    }
}

}  // namespace

bool CommandExecutor::IsConnectorKind(const std::string& kind) {
    for (const char* k : kConnectorKinds)
        if (kind == k) return true;
    return false;
}

void CommandExecutor::SetConnectorHandler(const std::string& kind, Handler handler) {
    std::lock_guard guard(S().handlersLock);
    S().connectorHandlers[kind] = std::move(handler);
}

void CommandExecutor::SetLocalReadHandler(Handler handler) {
    std::lock_guard guard(S().handlersLock);
    S().localRead = std::move(handler);
}

void CommandExecutor::SetAgentRunner(AgentRunner runner) {
    std::lock_guard guard(S().handlersLock);
    S().agentRunner = std::move(runner);
}

Outcome CommandExecutor::RunAsync(const std::string& id, const std::string& kind, const json::Json& payload,
                                  std::stop_token stop) {
    if (IsConnectorKind(kind)) {
        if (auto outcome = RunConnector(id, kind, payload, stop)) return *outcome;
    }
    if (kind == "local_read") {
        Handler localRead;
        {
            std::lock_guard guard(S().handlersLock);
            localRead = S().localRead;
        }
        if (localRead) return localRead(id, payload, stop);
    }

    const bool silent = payload.is_object() && payload.value("silent", json::Json()) == json::Json(true);
    AcquireExecutionLock(id, silent, stop);
    LockedRun run(id, silent, stop);
    CommandProgress::SilentScope quiet(silent);

    AgentRunner agent;
    if (kind == "chat" || kind == "task" || kind == "run") {
        std::lock_guard guard(S().handlersLock);
        agent = S().agentRunner;
    }
    if (agent) return agent(id, kind, payload, run.Token(stop));
    return {"unsupported", std::nullopt, "kind '" + kind + "' 미지원"};
}

bool CommandExecutor::IsBusy() {
    return S().executionLock.IsTaken();
}

void CommandExecutor::RequestSelfUpdateWhenIdle() {
    S().pendingSelfUpdate = true;
}

void CommandExecutor::PurgeConnectorLocal(const std::string& connRef) {
    try {
        db::DbCredentialStore::Delete(connRef);
    } catch (...) {
    }
    // The mirror and catalog stores join this clean-up when they exist.
}

void CommandExecutor::SetTimingForTesting(Timing timing) {
    std::lock_guard guard(S().timingLock);
    S().timing = timing;
}

void CommandExecutor::ResetForTesting() {
    State& s = S();
    {
        std::lock_guard guard(s.handlersLock);
        s.connectorHandlers.clear();
        s.localRead = nullptr;
        s.agentRunner = nullptr;
    }
    {
        std::lock_guard guard(s.backgroundRunGate);
        s.backgroundRun.reset();
    }
    s.pendingSelfUpdate = false;
    SetTimingForTesting({});
}

}  // namespace lumi::commands
