#pragma once

#include "lumi/json/json.hpp"
#include "lumi/launcher/engine_state.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lumi::launcher {

inline constexpr const char* kLauncherVersion = "0.1.111";
inline constexpr const char* kFolderPickerTitle = "작업 폴더(TIRVAL 루트) 선택";
inline constexpr const char* kFolderNameUnreadable =
    "선택한 폴더 이름을 읽을 수 없습니다. 다른 폴더를 선택하세요.";

// What a command answers the page: a value to resolve with, or one text to reject with.
struct CommandResult {
    bool ok = true;
    json::Json value;
    std::string error;

    static CommandResult Resolve(json::Json v = nullptr) { return {true, std::move(v), {}}; }
    static CommandResult Reject(std::string e) { return {false, nullptr, std::move(e)}; }
};

enum class ArgRule { RequiredText, OptionalText };

struct CommandEntry {
    std::vector<std::pair<std::string, ArgRule>> args;
    // Asynchronous commands may wait on the user or the network and run off the window's thread.
    bool async = false;
    std::function<CommandResult(const json::Json& args)> run;
};

// The page's commands, looked up by name, with their arguments checked before they run.
class CommandTable {
  public:
    void Register(std::string name, CommandEntry entry);
    const CommandEntry* Find(const std::string& name) const;
    // The rejection text for a missing or non-text required argument, or a non-text optional one.
    static std::optional<std::string> CheckArgs(const std::string& name, const CommandEntry& entry,
                                                const json::Json& args);
    // Looks up, checks and runs a command on the calling thread.
    CommandResult Invoke(const std::string& name, const json::Json& args) const;

  private:
    std::map<std::string, CommandEntry> _commands;
};

// What the commands need beyond the Engine: the desktop and the network.
struct LauncherServices {
    // Asks the user for a folder; nullopt when they cancel.
    std::function<std::optional<std::string>(const std::string& title)> pickFolder;
    // The Google sign-in: a SignInResult object, or its one error text.
    std::function<CommandResult()> signIn;
    // The newer version's text or null; the installation, which ends the process when it succeeds.
    std::function<CommandResult()> checkUpdate;
    std::function<CommandResult()> installUpdate;
};

// The Launcher's command table over the Engine state.
CommandTable BuildCommandTable(EngineState& state, LauncherServices services);

}  // namespace lumi::launcher
