#pragma once

#include "lumi/agent/claude_locator.hpp"
#include "lumi/agent/cli_process.hpp"
#include "lumi/agent/output_uploader.hpp"
#include "lumi/agent/run_files.hpp"
#include "lumi/commands/outcome.hpp"
#include "lumi/json/json.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace lumi::agent {

// A "chat", "task" or "run" command answered by the agent command-line tool with the Engine's database tools.
// Everything it reaches outside itself is handed in; the host wires the product's.
class AgentRun {
  public:
    struct Deps {
        // The background services' agent token and provider ("anthropic" unless set).
        std::function<std::optional<std::string>()> agentToken;
        std::function<std::string()> provider;
        // The lease: held at all, still valid, and a subscription to its kill (returns the unsubscribe).
        std::function<bool()> leaseActive;
        std::function<bool()> leaseValid;
        std::function<std::function<void()>(std::function<void()> onKill)> subscribeLeaseKill;
        // Asks the user before working in `folder`.
        std::function<bool(const std::string& kind, const std::string& summary, const std::string& folder,
                           std::stop_token stop)>
            approve;
        // Progress towards the cloud for command `id`.
        std::function<void(const std::string& id, const std::string& text)> progress;
        std::function<void(const std::string& id, const std::string& delta)> stream;
        std::function<void(const std::string& id, std::int64_t tokens)> tokens;
        std::function<void(const std::string& id)> keepAlive;
        std::function<void(bool silent)> setSilent;
        // Settings: the base folder, the engine setting ("api" or "cli"), the file-tools switch.
        std::function<std::filesystem::path()> baseDir;
        std::function<std::string()> engineSetting;
        std::function<bool()> fileTools;
        ToolSearch toolSearch;
        std::filesystem::path tempRoot;
        std::filesystem::path engineExecutable;
        std::function<std::int64_t(const std::string& orgId, const std::string& ref)> generationOf;
        // The organisation whose connections a run's tools reach: the selected one.
        std::function<std::optional<std::string>()> selectedOrg;
        // The minimal configuration folder, when that mode is on.
        std::shared_ptr<MinimalClaudeConfig> minimalConfig;
        // Starts the upload of what the agent wrote; runs on its own.
        std::function<void(const std::string& id, const std::filesystem::path& baseDir,
                           const std::string& department, const std::vector<std::string>& paths,
                           std::chrono::system_clock::time_point runStart)>
            uploadOutputs;
        std::string version;
        bool windows = false;
        CliTiming timing;
    };

    explicit AgentRun(Deps deps);

    commands::Outcome Run(const std::string& id, const std::string& kind, const json::Json& payload,
                          std::stop_token stop) const;

  private:
    const Deps _deps;
};

}  // namespace lumi::agent
