// A run of AgentRun with every dependency a test's own: the tool is found in `toolFolders` and plays the
// script in play.txt, recording what it was given in record.txt.
#pragma once

#include "lumi/agent/agent_run.hpp"
#include "lumi/platform/environment.hpp"

#include "lumi/testing/user_sandbox.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace lumi::agent {

namespace fs = std::filesystem;
using json::Json;

// A file that cannot be opened reads as empty text, so a missing record shows up as a failed
// expectation and not as an exception.
inline std::string Read(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Holds the switches and recordings for one test in its own temporary folder. A test sets the
// switches, calls Run with a payload and a script, and then looks at the Outcome, the recorded
// calls and Args().
class AgentRunTest : public ::testing::Test {
  protected:
    AgentRunTest()
        : _record("LUMI_STANDIN_RECORD", platform::PathToUtf8(Dir() / "record.txt")),
          _play("LUMI_STANDIN_PLAY", platform::PathToUtf8(Dir() / "play.txt")) {
        fs::create_directories(Dir() / "base");
#ifdef LUMI_STANDIN_CLAUDE
        // Without this definition toolFolders stays empty, and a run that gets as far as the
        // search finds no tool there.
        toolFolders = {fs::path(LUMI_STANDIN_CLAUDE).parent_path()};
#endif
    }

    // The callbacks capture `this` and read the members when called, so a switch changed in the
    // middle of a run still takes effect. The fixture must outlive the run for the same reason.
    AgentRun::Deps Deps() {
        AgentRun::Deps deps;
        deps.agentToken = [] { return std::optional<std::string>("agent-token-123"); };
        deps.provider = [] { return std::string("anthropic"); };
        deps.leaseActive = [this] { return leaseActive; };
        deps.leaseValid = [this] { return leaseValid; };
        // Drops the handler it is given, so a kill by lease can only come from Run's own validity
        // check after subscribing.
        deps.subscribeLeaseKill = [](std::function<void()>) { return std::function<void()>([] {}); };
        deps.approve = [this](const std::string&, const std::string&, const std::string& folder,
                              std::stop_token) {
            approvals.push_back(folder);
            // Lets the lease run out between Run's first check, already passed by now, and the one
            // made after subscribing.
            if (expireOnApproval) leaseValid = false;
            return approve;
        };
        deps.progress = [this](const std::string&, const std::string& text) { progress.push_back(text); };
        deps.baseDir = [this] { return Dir() / "base"; };
        deps.engineSetting = [] { return std::string("api"); };
        deps.fileTools = [] { return false; };
        deps.toolSearch.pathDirs = toolFolders;
        deps.toolSearch.isFile = [](const fs::path& file) { return fs::is_regular_file(file); };
        deps.toolSearch.readText = [](const fs::path&) { return std::optional<std::string>(); };
        deps.tempRoot = Dir() / "tmp";
        deps.engineExecutable = "/opt/lumivern-desk";
        deps.generationOf = [](const std::string&, const std::string&) { return std::int64_t{4}; };
        deps.selectedOrg = [] { return std::optional<std::string>("org-1"); };
        deps.uploadOutputs = [this](const std::string&, const fs::path&, const std::string&,
                                    const std::vector<std::string>& paths,
                                    std::chrono::system_clock::time_point) { uploads = paths; };
        deps.version = "1.2.3";
#ifdef _WIN32
        deps.windows = true;
        deps.toolSearch.windows = true;
#endif
        return deps;
    }

    commands::Outcome Run(const Json& payload, const std::string& play, const std::string& id = "cmd-1") {
        // The temporary stream closes at the end of this statement, so the script is complete on
        // disk before the tool starts. record.txt is not cleared, so Args() speaks for this run
        // only if the tool was started in it.
        std::ofstream(Dir() / "play.txt") << play;
        return AgentRun(Deps()).Run(id, "chat", payload, {});
    }

    // Takes the lines between "args:" and "env:" as one argument each; an argument with a line
    // break would come back as several.
    std::vector<std::string> Args() const {
        std::vector<std::string> args;
        std::istringstream record(Read(Dir() / "record.txt"));
        std::string line;
        std::getline(record, line);  // "args:"
        while (std::getline(record, line) && line != "env:")
            args.push_back(line);
        return args;
    }

    const fs::path& Dir() const {
        return _temp.path();
    }

    std::vector<fs::path> toolFolders;
    bool leaseActive = false;
    bool leaseValid = true;
    bool approve = true;
    bool expireOnApproval = false;
    std::vector<std::string> approvals;
    std::vector<std::string> progress;
    std::vector<std::string> uploads;

  private:
    // Must stay above the two variables: their initialisers call Dir(), and the reverse order of
    // destruction restores the environment before the folder goes.
    lumi::testing::TempDir _temp;
    lumi::testing::ScopedEnv _record;
    lumi::testing::ScopedEnv _play;
};

}  // namespace lumi::agent
