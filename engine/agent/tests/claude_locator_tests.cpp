/*
 * Checks how the claude command is found and how it is then started, against a file system that
 * exists only in a map. ResolveClaude picks a path from the search folders; ResolveInvocation
 * takes such a path and decides between running it directly, running its script through node.exe,
 * or going through cmd.exe. Both see the disk only through the two callbacks of ToolSearch, and
 * the windows flag is plain data, so the rules of either platform are tested on any machine.
 */
#include "lumi/agent/claude_locator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace lumi::agent {
namespace {

namespace fs = std::filesystem;

// A file system of the listed files, read with either separator (a .cmd shim writes Windows paths).
struct FakeFiles {
    // Maps a path, written with single forward slashes, to the file's text. Lookups go through
    // Key, so an entry in another form would not be found.
    std::map<std::string, std::string> files;

    static std::string Key(const fs::path& path) {
        std::string key = path.generic_string();
        std::replace(key.begin(), key.end(), '\\', '/');
        // Takes one slash from a pair until no pair is left, so "/npm/\custom" becomes
        // "/npm//custom" and then "/npm/custom".
        for (auto at = key.find("//"); at != std::string::npos; at = key.find("//"))
            key.erase(at, 1);
        return key;
    }

    // The callbacks point back at this object, so the result must not be used after it is gone.
    ToolSearch Search(bool windows) const {
        ToolSearch search;
        search.windows = windows;
        search.pathDirs = {"/bin1", "/bin2"};
        search.home = "/home/u";
        search.roamingAppData = "/roaming";
        search.isFile = [this](const fs::path& path) { return files.contains(Key(path)); };
        search.readText = [this](const fs::path& path) -> std::optional<std::string> {
            const auto it = files.find(Key(path));
            return it == files.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        return search;
    }
};

TEST(ResolveClaude, TheFirstExistingNameInTheFirstFolderWins) {
    struct Case {
        std::set<std::string> files;
        bool windows;
        std::optional<std::string> found;
    };
    // PATH comes before the home folders. On Windows one folder is tried as .exe, .cmd, then the
    // bare name, but folder order goes first: a bare /usr/local/bin/claude beats the .cmd in the
    // roaming folder. Elsewhere an .exe does not count at all.
    const Case cases[] = {
        {{"/bin2/claude", "/home/u/.local/bin/claude"}, false, "/bin2/claude"},
        {{"/home/u/.claude/local/claude"}, false, "/home/u/.claude/local/claude"},
        {{"/bin1/claude.exe"}, false, std::nullopt},
        {{"/bin1/claude", "/bin1/claude.cmd", "/bin1/claude.exe"}, true, "/bin1/claude.exe"},
        {{"/bin1/claude", "/bin1/claude.cmd"}, true, "/bin1/claude.cmd"},
        {{"/roaming/npm/claude.cmd", "/usr/local/bin/claude"}, true, "/usr/local/bin/claude"},
        {{"/roaming/npm/claude.cmd"}, true, "/roaming/npm/claude.cmd"},
        {{}, true, std::nullopt},
    };
    for (const Case& c : cases) {
        FakeFiles fake;
        for (const std::string& file : c.files)
            fake.files[file] = "";
        const auto found = ResolveClaude(fake.Search(c.windows));
        // Compared as key text, so the separator of the machine running the test does not matter.
        // The label guards against an empty set, which has no first element to show.
        EXPECT_EQ(found ? std::optional<std::string>(FakeFiles::Key(*found)) : std::nullopt, c.found)
            << (c.files.empty() ? "(none)" : *c.files.begin());
    }
}

TEST(ResolveInvocation, ACmdShimRunsItsScriptThroughTheHostWhenBothAreThere) {
    const std::string shim = "/roaming/npm/claude.cmd";
    struct Case {
        std::string name;
        std::map<std::string, std::string> files;
        bool windows;
        std::string tool;
        std::string kind;
        std::string fileName;
        std::string script;
    };
    // In a batch file %~dp0 is the script's own folder and already ends in a backslash, so the
    // paths here expand with a doubled separator.
    const std::string named =
        "@ECHO off\r\n\"%~dp0\\node.exe\" \"%~dp0\\custom\\claude-code\\bin\\run.js\" %*\r\n";
    // The order of choice on Windows: script and host together, then an .exe beside the shim, then
    // cmd.exe. The host may lie in PATH or beside the shim, and the script at its usual place or
    // wherever the shim's text names it. A shim with unreadable text and nothing beside it still
    // runs, through cmd.exe.
    const Case cases[] = {
        {"not Windows", {{shim, ""}}, false, shim, "exe", shim, ""},
        {"an exe", {{"/bin1/claude.exe", ""}}, true, "/bin1/claude.exe", "exe", "/bin1/claude.exe", ""},
        {"script beside, host in PATH",
         {{shim, ""},
          {"/roaming/npm/node_modules/@anthropic-ai/claude-code/cli.js", ""},
          {"/bin2/node.exe", ""}},
         true,
         shim,
         "node",
         "/bin2/node.exe",
         "/roaming/npm/node_modules/@anthropic-ai/claude-code/cli.js"},
        {"script named in the shim, host beside it",
         {{shim, named}, {"/roaming/npm/custom/claude-code/bin/run.js", ""}, {"/roaming/npm/node.exe", ""}},
         true,
         "/roaming/npm/claude.cmd",
         "node",
         "/roaming/npm/node.exe",
         "/roaming/npm/custom/claude-code/bin/run.js"},
        {"script but no host, an exe beside",
         {{shim, ""},
          {"/roaming/npm/node_modules/@anthropic-ai/claude-code/cli.js", ""},
          {"/roaming/npm/claude.exe", ""}},
         true,
         shim,
         "exe",
         "/roaming/npm/claude.exe",
         ""},
        {"nothing else", {{shim, "garbage"}}, true, shim, "cmd", "cmd.exe", ""},
        {"upper-case extension", {{"/bin1/CLAUDE.CMD", ""}}, true, "/bin1/CLAUDE.CMD", "cmd", "cmd.exe", ""},
    };
    for (const Case& c : cases) {
        FakeFiles fake{c.files};
        const ClaudeInvocation invocation = ResolveInvocation(c.tool, fake.Search(c.windows));
        EXPECT_EQ(invocation.kind, c.kind) << c.name;
        EXPECT_EQ(invocation.viaCmd, c.kind == "cmd") << c.name;
        EXPECT_EQ(FakeFiles::Key(invocation.fileName), c.fileName) << c.name;
        // An absent script compares as empty text, so cases without one also prove that none was
        // set.
        EXPECT_EQ(invocation.cliJs ? FakeFiles::Key(*invocation.cliJs) : "", c.script) << c.name;
    }
}

}  // namespace
}  // namespace lumi::agent
