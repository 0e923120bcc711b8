#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace lumi::state {

// The Engine's one source of settings and folder locations. Process-wide and safe to call from any
// thread; folders are derived on every call, so a root change takes effect at once.
class AppConfig {
  public:
    static std::string WorkerBaseUrl();
    static std::string WorkerWsUrl();

    static std::filesystem::path RootDir();
    static std::string CurrentRootForDisplay();
    static std::filesystem::path DataDir();
    static std::filesystem::path BaseDir();
    static std::filesystem::path ClaudeConfigDir();

    static bool MinimalClaudeConfigDir();
    // "cli" or "api", from LUMIVERN_ENGINE, else the configuration file.
    static std::string AgentEngine();
    // LUMIVERN_ENGINE_FILETOOLS=on.
    static bool AgentEngineFileTools();
    // The configuration file's "workerHttpOrigin" when set, else "https://" + the host of WorkerWsUrl.
    static std::string WorkerHttpOrigin();

    // "lumivern.config.json" beside the Engine executable.
    static std::filesystem::path ConfigFilePath();
    static void LoadOverrides();
    static void LoadOverrides(const std::filesystem::path& configFile);

    // Moves the folders of earlier versions into today's places; errors are ignored.
    static void MigrateLegacyIfNeeded();

    // The user's new root folder. Throws std::invalid_argument("절대경로가 필요합니다.") for a blank or
    // relative path, and std::runtime_error, before anything moves, for a root whose data or workspace
    // folder is another user's or writable by others (or that sits in a folder others can change); a failure
    // to remember the choice propagates.
    static void SetRoot(const std::string& path);

    // Back to the state of a fresh process.
    static void ResetForTesting();
};

// Where earlier versions kept data (%APPDATA%\LumiVern) and workspace files (lumi.vern at the root of the
// system drive).
std::optional<std::filesystem::path> LegacyDataDir();
std::filesystem::path LegacyWorkspaceDir();

}  // namespace lumi::state
