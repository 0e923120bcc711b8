#pragma once

#include "lumi/agent/agent_run.hpp"
#include "lumi/agent/approval_gate.hpp"
#include "lumi/catalog/port_probe.hpp"
#include "lumi/cloud/background_services.hpp"
#include "lumi/cloud/lease_manager.hpp"
#include "lumi/cloud/workspace_info.hpp"
#include "lumi/commands/command_executor.hpp"
#include "lumi/commands/command_progress.hpp"
#include "lumi/db/db_executor.hpp"
#include "lumi/json/json.hpp"
#include "lumi/tasks/task_pool.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumi::host {

// The Engine's host mode: reads command lines, runs the background services on the user's behalf and
// reports events. It is the one place that builds the Engine's subsystems and wires them together.
//
// Threads: Run's caller is the host thread. Command lines (read on a thread of their own) and the link's
// lease revocation are handled there one at a time, so the link is started, stopped and restarted from that
// thread only. Events may be emitted from any thread, one whole line at a time.
class HeadlessEngine {
  public:
    // The outside world: the standard streams in the product, memory in tests.
    struct Io {
        // Blocks for the next command line; false at end of input. Called on a thread of its own, which is
        // left behind (not joined) when the host ends for another reason.
        std::function<bool(std::string& line)> readLine;
        // One whole event line, its CR LF included.
        std::function<void(std::string_view line)> writeLine;
        // Free text for humans; the Launcher reads and discards it.
        std::function<void(std::string_view text)> diagnostic;
    };

    // What differs between the product and an in-process test.
    struct Wiring {
        cloud::WorkerAccess& worker;
        cloud::RestAccess& rest;
        cloud::DeviceIdentity identity;
        cloud::BackgroundServices::Timing timing;
        commands::CommandExecutor::Timing executorTiming;
        // The Engine's private temporary folder (run files live there).
        std::filesystem::path tempRoot;
        // The device's safety number; nullopt when it cannot be computed now.
        std::function<std::optional<std::string>()> safetyNumber;
        // Between "kill" and the end after a lease revocation, so the Launcher reads the event first.
        std::chrono::milliseconds killDelay{800};
        // The time limits of company database queries.
        db::DbExecutor::Options databaseTiming{};
        // The time limits of agent runs.
        agent::CliTiming agentTiming{};
        // The loopback ports "connector_discover" probes.
        std::vector<catalog::ProbePort> discoverPorts = catalog::DatabasePorts();
    };

    HeadlessEngine(Io io, Wiring wiring);
    // Stops the services and every command still running.
    ~HeadlessEngine();
    HeadlessEngine(const HeadlessEngine&) = delete;
    HeadlessEngine& operator=(const HeadlessEngine&) = delete;

    // Runs until input ends, "quit", or a lease revocation; returns the exit code. Once only.
    int Run();

    // Writes one event line under the output lock; a failure loses the event.
    void Emit(const json::Json& event);
    void EmitStatus();
    void EmitSelfUpdate();
    void EmitKill();
    void EmitSafetyNumber();
    void EmitConnectorActivated(const std::string& label, const std::string& connectionRef);
    void EmitWorkspaceSelect(const std::vector<cloud::WorkspaceInfo>& list);

    std::optional<std::string> CurrentOrgId() const;
    // The device's safety number, computed once; nullopt (retried next time) when it cannot be.
    std::optional<std::string> SafetyNumberLocal();

    // The parts, for the host commands and for tests.
    commands::CommandExecutor& Executor() { return _executor; }
    cloud::BackgroundServices& Services() { return _services; }
    tasks::TaskPool& Pool() { return _pool; }
    const db::DbExecutor& Databases() const { return _databases; }

  private:
    // One command line, on the host thread; malformed lines and failures end silently.
    void HandleCommand(std::string_view line);
    agent::AgentRun::Deps AgentDeps(const std::filesystem::path& tempRoot, const agent::CliTiming& timing);
    // Registers "connector_discover" with the executor.
    void WireConnectorDiscover(std::vector<catalog::ProbePort> ports);
    void Post(std::function<void()> work);
    void StartEngine();
    void StopServices();
    // Makes the organisation known on this PC (db::PrepareOrgDbDir); a failure is logged.
    static void PrepareOrgData(const std::string& orgId);
    void OnSession(const json::Json& doc);
    void OnLogout();
    void OnRetry();
    void OnSetRoot(const json::Json& doc);
    void OnSelectOrg(const json::Json& doc);
    void OnLeaseRevoked();
    void Finish(int exitCode);

    // Constant after construction.
    const Io _io;
    const std::function<std::optional<std::string>()> _safetyNumber;
    const std::chrono::milliseconds _killDelay;

    // The subsystems, in the order they are built; the destructor stops them in reverse before they go.
    tasks::TaskPool _pool;
    commands::CommandProgress _progress;
    agent::ApprovalGate _approvals;
    cloud::LeaseManager _leases;
    const db::DbExecutor _databases;
    commands::CommandExecutor _executor;
    cloud::BackgroundServices _services;

    // Owned by the host thread.
    bool _started = false;
    bool _running = true;
    int _exitCode = 0;

    std::mutex _outLock;  // one event line at a time

    std::mutex _safetyNumberLock;
    std::optional<std::string> _safetyNumberCache;

    // Work for the host thread, guarded by _queueLock.
    std::mutex _queueLock;
    std::condition_variable _queueChanged;
    std::deque<std::function<void()>> _queue;
};

}  // namespace lumi::host
