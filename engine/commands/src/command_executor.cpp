#include "lumi/commands/command_executor.hpp"

#include "lumi/catalog/minimap_catalog.hpp"
#include "lumi/commands/command_progress.hpp"
#include "lumi/db/db_credential_store.hpp"
#include "lumi/log/log.hpp"
#include "lumi/state/app_config.hpp"
#include "lumi/tasks/task_pool.hpp"

#include <cxxabi.h>

#include <array>
#include <future>
#include <typeinfo>

namespace lumi::commands {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::array<const char*, 7> kConnectorKinds = {
    "connector_kem_offer",  "connector_credential_deliver", "connector_discover",
    "connector_introspect", "connector_setup_chat",         "uapp_authoring",
    "connector_detach"};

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

Outcome Cancelled() {
    return Outcome::Failed(OperationCancelled().what());
}

}  // namespace

bool IsPlainCommandId(std::string_view id) {
    if (id.empty() || id == "." || id == ".." || id.size() > 200) return false;
    return id.find_first_of(std::string_view("/\\:*?\"<>|\0", 10)) == std::string_view::npos;
}

// A locked command while it waits for its turn.
struct CommandExecutor::Waiting {
    std::string id;
    std::string kind;
    json::Json payload;
    std::stop_token stop;
    Done done;
    bool silent = false;
    // Takes the command out of the queue when it is stopped while waiting; reset by whoever dequeues it.
    std::optional<std::stop_callback<std::function<void()>>> onStop;
};

// Sets up one locked run and undoes it; the lock itself is released by the caller once the command is
// answered, so nothing (a self-update above all) can overtake the answer.
class CommandExecutor::LockedRun {
  public:
    LockedRun(CommandExecutor& executor, const Waiting& command) : _executor(executor), _id(command.id) {
        if (command.silent) {
            _background = std::make_shared<std::stop_source>();
            _link.emplace(command.stop, [source = _background] { source->request_stop(); });
            std::lock_guard guard(_executor._lock);
            _executor._backgroundRun = BackgroundRun{_background, Clock::now()};
        }
    }
    ~LockedRun() {
        if (_background) {
            std::lock_guard guard(_executor._lock);
            if (_executor._backgroundRun && _executor._backgroundRun->source == _background)
                _executor._backgroundRun.reset();
        }
        _link.reset();
        _executor.CleanupRunTempFiles(_id);
    }
    LockedRun(const LockedRun&) = delete;
    LockedRun& operator=(const LockedRun&) = delete;

    std::stop_token Token(std::stop_token outer) const {
        return _background ? _background->get_token() : outer;
    }

  private:
    CommandExecutor& _executor;
    std::string _id;
    std::shared_ptr<std::stop_source> _background;
    std::optional<std::stop_callback<std::function<void()>>> _link;
};

CommandExecutor::CommandExecutor(Deps deps)
    : _pool(deps.pool),
      _progress(deps.progress),
      _selfUpdate(std::move(deps.selfUpdate)),
      _tempRoot(std::move(deps.tempRoot)),
      _timing(deps.timing),
      _keeper([this](std::stop_token stop) { KeepWaitersAlive(stop); }) {}

CommandExecutor::~CommandExecutor() {
    Shutdown();
    _keeper.request_stop();
}

bool CommandExecutor::IsConnectorKind(const std::string& kind) {
    for (const char* k : kConnectorKinds)
        if (kind == k) return true;
    return false;
}

void CommandExecutor::SetConnectorHandler(const std::string& kind, Handler handler) {
    std::lock_guard guard(_handlersLock);
    _connectorHandlers[kind] = std::move(handler);
}

void CommandExecutor::SetLocalReadHandler(Handler handler) {
    std::lock_guard guard(_handlersLock);
    _localRead = std::move(handler);
}

void CommandExecutor::SetAgentRunner(AgentRunner runner) {
    std::lock_guard guard(_handlersLock);
    _agentRunner = std::move(runner);
}

// nullopt while no handler is installed for the kind: it is then answered like an unknown kind.
std::optional<Outcome> CommandExecutor::RunUnlocked(const std::string& id, const std::string& kind,
                                                    const json::Json& payload, std::stop_token stop) {
    Handler handler;
    {
        std::lock_guard guard(_handlersLock);
        if (kind == "local_read") {
            handler = _localRead;
        } else if (auto it = _connectorHandlers.find(kind); it != _connectorHandlers.end()) {
            handler = it->second;
        }
    }
    if (!handler) return std::nullopt;
    if (kind == "local_read") return handler(id, payload, stop);
    try {
        return handler(id, payload, stop);
    } catch (const std::exception& e) {
        log::Debug("connector command " + kind + " failed: " + e.what());
        return Outcome::Failed(kind == "connector_kem_offer" ? "KEM_GEN_FAIL" : ShortTypeName(typeid(e)));
    } catch (...) {
        log::Debug("connector command " + kind + " failed with an unknown exception");
        return Outcome::Failed(kind == "connector_kem_offer" ? "KEM_GEN_FAIL" : "Exception");
    }
}

void CommandExecutor::Submit(const std::string& id, const std::string& kind, json::Json payload,
                             std::stop_token stop, Done done) {
    auto finish = [](const Done& reply, const Outcome& outcome) {
        try {
            reply(outcome);
        } catch (...) {
            log::Swallowed("answering command");
        }
    };

    bool unlocked = false;
    if (IsConnectorKind(kind) || kind == "local_read") {
        std::lock_guard guard(_handlersLock);
        unlocked = kind == "local_read" ? static_cast<bool>(_localRead) : _connectorHandlers.count(kind) > 0;
    }
    if (unlocked) {
        auto work = std::make_shared<Waiting>();
        work->id = id;
        work->kind = kind;
        work->payload = std::move(payload);
        work->stop = stop;
        work->done = std::move(done);
        const bool posted = _pool.Post([this, work, finish](std::stop_token) {
            Outcome outcome;
            try {
                outcome = RunUnlocked(work->id, work->kind, work->payload, work->stop)
                              .value_or(Outcome::Failed("kind '" + work->kind + "' 미지원"));
            } catch (const std::exception& e) {
                outcome = Outcome::Failed(e.what());
            } catch (...) {
                // Not an std::exception: the cloud still gets its one answer.
                outcome = Outcome::Failed("unknown error");
            }
            finish(work->done, outcome);
        });
        if (!posted) finish(work->done, Cancelled());
        return;
    }

    auto command = std::make_shared<Waiting>();
    command->id = id;
    command->kind = kind;
    command->silent = payload.is_object() && payload.value("silent", json::Json()) == json::Json(true);
    command->payload = std::move(payload);
    command->stop = stop;
    command->done = std::move(done);
    {
        std::unique_lock guard(_lock);
        if (_shutdown) {
            guard.unlock();
            return finish(command->done, Cancelled());
        }
        if (!_busy) {
            _busy = true;
            guard.unlock();
            return StartLocked(std::move(command));
        }
    }

    // Sent from the pool: the caller may be the link's receive loop, which must not wait on a slow peer.
    _pool.Post([this, id](std::stop_token) { _progress.Send(id, "다른 로컬 작업이 끝나기를 기다리는 중…"); });
    // Registered before the command is queued: a stop from now on either finds it queued or is seen below.
    std::weak_ptr<Waiting> weak = command;
    command->onStop.emplace(stop, [this, weak] {
        if (auto queued = weak.lock()) CancelWaiting(queued);
    });
    {
        std::unique_lock guard(_lock);
        if (_shutdown || stop.stop_requested()) {
            guard.unlock();
            command->onStop.reset();
            return finish(command->done, Cancelled());
        }
        if (!_busy) {
            _busy = true;
            guard.unlock();
            command->onStop.reset();
            return StartLocked(std::move(command));
        }
        _waiting.push_back(command);
        if (!command->silent) PreemptBackgroundRunLocked();
    }
    _waitersChanged.notify_all();
}

Outcome CommandExecutor::RunAsync(const std::string& id, const std::string& kind, const json::Json& payload,
                                  std::stop_token stop) {
    auto answer = std::make_shared<std::promise<Outcome>>();
    auto outcome = answer->get_future();
    Submit(id, kind, payload, stop, [answer](const Outcome& o) { answer->set_value(o); });
    return outcome.get();
}

void CommandExecutor::StartLocked(std::shared_ptr<Waiting> command) {
    const bool posted = _pool.Post([this, command](std::stop_token) { RunLocked(command); });
    if (posted) return;
    ReleaseLock();
    try {
        command->done(Cancelled());
    } catch (...) {
        log::Swallowed("answering a command refused at shutdown");
    }
}

void CommandExecutor::RunLocked(const std::shared_ptr<Waiting>& command) {
    Outcome outcome;
    {
        LockedRun run(*this, *command);
        CommandProgress::SilentScope quiet(command->silent);
        AgentRunner agent;
        if (command->kind == "chat" || command->kind == "task" || command->kind == "run") {
            std::lock_guard guard(_handlersLock);
            agent = _agentRunner;
        }
        try {
            outcome = agent ? agent(command->id, command->kind, command->payload, run.Token(command->stop))
                            : Outcome{"unsupported", std::nullopt, "kind '" + command->kind + "' 미지원"};
        } catch (const std::exception& e) {
            outcome = Outcome::Failed(e.what());
        } catch (...) {
            // Not an std::exception: the cloud still gets its one answer.
            outcome = Outcome::Failed("unknown error");
        }
    }
    try {
        command->done(outcome);
    } catch (...) {
        log::Swallowed("answering a command");
    }
    ReleaseLock();
}

void CommandExecutor::ReleaseLock() {
    std::shared_ptr<Waiting> next;
    bool update = false;
    {
        std::lock_guard guard(_lock);
        if (!_waiting.empty()) {
            next = std::move(_waiting.front());
            _waiting.pop_front();
        } else {
            _busy = false;
            update = std::exchange(_pendingSelfUpdate, false);
        }
    }
    if (next) {
        next->onStop.reset();
        StartLocked(std::move(next));
    }
    if (update && _selfUpdate) {
        try {
            _selfUpdate();
        } catch (...) {
            log::Swallowed("raising the self-update");
        }
    }
}

void CommandExecutor::CancelWaiting(const std::shared_ptr<Waiting>& command) {
    {
        std::lock_guard guard(_lock);
        const auto it = std::find(_waiting.begin(), _waiting.end(), command);
        if (it == _waiting.end()) return;  // already running, or answered
        _waiting.erase(it);
    }
    try {
        command->done(Cancelled());
    } catch (...) {
        log::Swallowed("answering a cancelled command");
    }
}

void CommandExecutor::PreemptBackgroundRunLocked() {
    if (_backgroundRun && Clock::now() - _backgroundRun->startedAt >= _timing.progressHeartbeat) {
        // The run's own stop callbacks never take this lock (they stop processes and wake waits).
        _backgroundRun->source->request_stop();
    }
}

void CommandExecutor::KeepWaitersAlive(std::stop_token stop) {
    std::unique_lock guard(_lock);
    while (!stop.stop_requested()) {
        _waitersChanged.wait_for(guard, stop, _timing.lockWaitSlice, [] { return false; });
        if (stop.stop_requested()) return;
        std::vector<std::string> ids;
        bool foreground = false;
        for (const auto& command : _waiting) {
            ids.push_back(command->id);
            foreground = foreground || !command->silent;
        }
        if (foreground) PreemptBackgroundRunLocked();
        guard.unlock();
        for (const auto& id : ids)
            _progress.SendKeepAlive(id);
        guard.lock();
    }
}

bool CommandExecutor::IsBusy() const {
    std::lock_guard guard(_lock);
    return _busy;
}

void CommandExecutor::RequestSelfUpdateWhenIdle() {
    {
        std::lock_guard guard(_lock);
        if (_busy) {
            _pendingSelfUpdate = true;
            return;
        }
    }
    if (_selfUpdate) _selfUpdate();
}

void CommandExecutor::Shutdown() {
    std::deque<std::shared_ptr<Waiting>> waiting;
    {
        std::lock_guard guard(_lock);
        _shutdown = true;
        waiting.swap(_waiting);
    }
    _waitersChanged.notify_all();
    for (auto& command : waiting) {
        command->onStop.reset();
        try {
            command->done(Cancelled());
        } catch (...) {
            log::Swallowed("answering a command at shutdown");
        }
    }
}

void CommandExecutor::CleanupRunTempFiles(const std::string& id) const {
    if (_tempRoot.empty() || !IsPlainCommandId(id)) return;
    std::error_code ec;
    fs::remove(_tempRoot / "lumivern-sys" / ("sys-" + id + ".txt"), ec);
    fs::remove(_tempRoot / "lumivern-db" / ("sess-" + id + ".json"), ec);
    fs::remove(_tempRoot / "lumivern-db" / ("mcp-" + id + ".json"), ec);
    fs::remove_all(_tempRoot / "lumivern-img" / id, ec);
}

void CommandExecutor::PurgeConnectorLocal(const std::string& orgId, const std::string& connRef) {
    try {
        db::DbCredentialStore(orgId).Delete(connRef);
    } catch (...) {
        log::Swallowed("forgetting a connection's stored credential");
    }
    try {
        catalog::MinimapCatalog(state::AppConfig::DataDir()).PurgeConnector(orgId, connRef);
    } catch (...) {
        log::Swallowed("forgetting a connection's catalog rows");
    }
    // The mirror store joins this clean-up when it exists.
}

}  // namespace lumi::commands
