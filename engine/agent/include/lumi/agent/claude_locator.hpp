#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lumi::agent {

// Where the agent tool may be installed, and how this system looks at files: the product's or a test's.
struct ToolSearch {
    bool windows = false;
    std::vector<std::filesystem::path> pathDirs;  // the PATH variable, in order
    std::optional<std::filesystem::path> home;
    std::optional<std::filesystem::path> roamingAppData;
    std::function<bool(const std::filesystem::path&)> isFile;
    std::function<std::optional<std::string>(const std::filesystem::path&)> readText;

    // This system's: its PATH, folders and files.
    static ToolSearch ThisSystem();
};

// How the tool is started: the file itself ("exe"), the script host with the tool's script ("node"), or the
// command interpreter with the .cmd file ("cmd").
struct ClaudeInvocation {
    std::filesystem::path fileName;
    std::optional<std::filesystem::path> cliJs;
    bool viaCmd = false;
    std::string kind = "exe";
};

// The first "claude.exe", "claude.cmd" or "claude" (only "claude" off Windows) in PATH, the user's
// ".local/bin" and ".claude/local", /usr/local/bin, /opt/homebrew/bin and the roaming "npm" folder.
std::optional<std::filesystem::path> ResolveClaude(const ToolSearch& search);

// A ".cmd" on Windows is started through its script and the script host when both are found, else through a
// "claude.exe" beside it, else through the command interpreter; anything else is started itself.
ClaudeInvocation ResolveInvocation(const std::filesystem::path& tool, const ToolSearch& search);

}  // namespace lumi::agent
