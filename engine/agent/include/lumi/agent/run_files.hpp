#pragma once

#include "lumi/json/json.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The files an agent run hands the tool, in the Engine's private temporary folder; the command's end deletes
// them (CommandExecutor). Without an absolute `tempRoot` none of them is written.
namespace lumi::agent {

// "lumivern-sys/sys-<id>.txt" holding the system prompt; nullopt when it cannot be written.
std::optional<std::filesystem::path> WriteSystemPromptFile(const std::filesystem::path& tempRoot,
                                                           std::string_view id, std::string_view prompt);

struct McpFiles {
    std::filesystem::path session;
    std::filesystem::path config;
    std::int32_t connectionCount = 0;
};
// The database tool server's session ("lumivern-db/sess-<id>.json": the payload's connections with their
// current generations) and the tool's MCP configuration pointing at `engineExecutable`. nullopt when the
// payload is not an object, there is no executable, or a file cannot be written.
std::optional<McpFiles> WriteDbMcpFiles(
    const std::filesystem::path& tempRoot, std::string_view id, const json::Json& payload,
    const std::optional<std::string>& orgId, const std::filesystem::path& engineExecutable,
    const std::function<std::int64_t(const std::string& orgId, const std::string& ref)>& generationOf);

// Attached images ("images": [{"mediaType", "data"}]) written as "lumivern-img/<id>/<n>.<ext>", at most
// eight, numbered without gaps; an image that does not decode is skipped.
std::vector<std::filesystem::path> WriteAttachedImages(const std::filesystem::path& tempRoot,
                                                       std::string_view id, const json::Json& payload);
// The request text followed by the note that tells the tool to read them.
std::string WithImageNote(std::string_view request, const std::vector<std::filesystem::path>& images);

// What the debug log of a run records.
struct RunDebugLog {
    std::string commandId;
    std::optional<std::filesystem::path> toolPath;
    std::filesystem::path workDir;
    std::string status;
    std::string errorText;
    std::string finalText;
    std::string assistantText;
    std::size_t streamedLength = 0;
    std::int32_t toolUseCount = 0;
    std::size_t lineCount = 0;
    std::vector<std::string> rawLines;
};
// Overwrites "_debug/last_run.log" under the base folder; failures are ignored.
void WriteRunDebug(const std::filesystem::path& baseDir, const RunDebugLog& log);

// The tool's minimal configuration folder: ".claude.json" with onboarding done and the run's folders trusted,
// written only when its text changes. Shared by every run, so guarded by its own lock.
class MinimalClaudeConfig {
  public:
    MinimalClaudeConfig(std::filesystem::path folder, std::optional<std::filesystem::path> userProfile);
    // The folder, or nullopt on any failure (the tool then uses its own).
    std::optional<std::filesystem::path> Ensure(const std::filesystem::path& workDir,
                                                const std::filesystem::path& baseDir);

  private:
    const std::filesystem::path _folder;
    const std::optional<std::filesystem::path> _userProfile;
    std::mutex _lock;
    std::string _lastWritten;  // guarded by _lock
};

}  // namespace lumi::agent
