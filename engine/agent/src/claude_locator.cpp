#include "lumi/agent/claude_locator.hpp"

#include "lumi/platform/environment.hpp"
#include "lumi/platform/file_io.hpp"
#include "lumi/platform/folders.hpp"
#include "lumi/regex/regex.hpp"
#include "lumi/text/strings.hpp"

#include <algorithm>

namespace lumi::agent {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> FirstFile(const ToolSearch& search, const std::vector<fs::path>& candidates) {
    for (const fs::path& candidate : candidates) {
        if (search.isFile(candidate)) return candidate;
    }
    return std::nullopt;
}

// The tool's script named in a .cmd shim's text: a path ending in cli.js, or a .js inside a claude-code
// folder, with the shim's own folder put in for %~dp0.
std::vector<fs::path> ScriptsNamedIn(const std::string& text, const fs::path& folder) {
    static const regex::Regex script(
        "\"?((?:%~dp0|%dp0%)?[^\"\\r\\n]*?(?:cli\\.js|claude-code[\\\\/][^\"\\r\\n]*?\\.js))\"?",
        regex::Option::kCaseless);
    std::vector<fs::path> scripts;
    std::size_t from = 0;
    while (const auto groups = script.SearchGroups(text, from)) {
        std::string path((*groups)[1]);
        for (const std::string_view variable : {"%~dp0", "%dp0%"}) {
            for (auto at = path.find(variable); at != std::string::npos; at = path.find(variable)) {
                path.replace(at, variable.size(), platform::PathToUtf8(folder) + "/");
            }
        }
        if (text::ToLowerAscii(path).ends_with(".js")) scripts.push_back(platform::PathFromUtf8(path));
        const std::size_t end =
            static_cast<std::size_t>((*groups)[0].data() - text.data()) + (*groups)[0].size();
        from = std::max(end, from + 1);
    }
    return scripts;
}

}  // namespace

ToolSearch ToolSearch::ThisSystem() {
    ToolSearch search;
#ifdef _WIN32
    search.windows = true;
    constexpr char kSeparator = ';';
#else
    constexpr char kSeparator = ':';
#endif
    const std::string path = platform::GetEnv("PATH").value_or("");
    for (std::size_t start = 0; start <= path.size();) {
        const auto end = std::min(path.find(kSeparator, start), path.size());
        if (end > start) search.pathDirs.push_back(platform::PathFromUtf8(path.substr(start, end - start)));
        start = end + 1;
    }
    search.home = platform::UserProfileDir();
    search.roamingAppData = platform::AppDataDir();
    search.isFile = [](const fs::path& file) {
        std::error_code error;
        return fs::is_regular_file(file, error);
    };
    search.readText = [](const fs::path& file) -> std::optional<std::string> {
        const auto bytes = platform::ReadFileBytes(file, 1u << 20);
        if (!bytes) return std::nullopt;
        return std::string(crypto::AsText(*bytes));
    };
    return search;
}

std::optional<fs::path> ResolveClaude(const ToolSearch& search) {
    const std::vector<std::string> names =
        search.windows ? std::vector<std::string>{"claude.exe", "claude.cmd", "claude"}
                       : std::vector<std::string>{"claude"};
    std::vector<fs::path> folders = search.pathDirs;
    if (search.home) {
        folders.push_back(*search.home / ".local" / "bin");
        folders.push_back(*search.home / ".claude" / "local");
    }
    folders.emplace_back("/usr/local/bin");
    folders.emplace_back("/opt/homebrew/bin");
    if (search.roamingAppData) folders.push_back(*search.roamingAppData / "npm");
    std::vector<fs::path> candidates;
    for (const fs::path& folder : folders) {
        for (const std::string& name : names)
            candidates.push_back(folder / name);
    }
    return FirstFile(search, candidates);
}

ClaudeInvocation ResolveInvocation(const fs::path& tool, const ToolSearch& search) {
    ClaudeInvocation invocation;
    invocation.fileName = tool;
    if (!search.windows || text::ToLowerAscii(tool.extension().string()) != ".cmd") return invocation;

    const fs::path folder = tool.parent_path();
    std::vector<fs::path> scripts{folder / "node_modules" / "@anthropic-ai" / "claude-code" / "cli.js"};
    if (search.roamingAppData) {
        scripts.push_back(*search.roamingAppData / "npm" / "node_modules" / "@anthropic-ai" / "claude-code" /
                          "cli.js");
    }
    if (const auto text = search.readText(tool)) {
        for (fs::path& named : ScriptsNamedIn(*text, folder))
            scripts.push_back(std::move(named));
    }
    std::vector<fs::path> hosts;
    std::vector<fs::path> hostFolders{folder};
    hostFolders.insert(hostFolders.end(), search.pathDirs.begin(), search.pathDirs.end());
    hostFolders.emplace_back("C:\\Program Files\\nodejs");
    if (search.roamingAppData) hostFolders.push_back(*search.roamingAppData / "npm");
    for (const fs::path& hostFolder : hostFolders) {
        hosts.push_back(hostFolder / "node.exe");
        hosts.push_back(hostFolder / "node");
    }
    const auto script = FirstFile(search, scripts);
    const auto host = script ? FirstFile(search, hosts) : std::nullopt;
    if (script && host) return {*host, *script, false, "node"};
    if (search.isFile(folder / "claude.exe")) return {folder / "claude.exe", std::nullopt, false, "exe"};
    return {"cmd.exe", std::nullopt, true, "cmd"};
}

}  // namespace lumi::agent
