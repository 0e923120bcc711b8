#pragma once

#include "lumi/agent/agent_stream_parser.hpp"
#include "lumi/agent/claude_locator.hpp"
#include "lumi/agent/run_debug.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace lumi::agent {

// The limits of one run of the agent tool. The product keeps these values; only tests shorten them.
struct CliTiming {
    std::chrono::milliseconds firstOutput{std::chrono::minutes(3)};
    std::chrono::milliseconds localToolStart{std::chrono::seconds(120)};
    std::chrono::milliseconds mcpWarmup{std::chrono::seconds(60)};
    std::chrono::milliseconds activeOutput{std::chrono::minutes(10)};
    std::chrono::milliseconds hardCap{std::chrono::minutes(10)};
    std::chrono::milliseconds heartbeat{std::chrono::seconds(20)};
    std::chrono::milliseconds killDrain{std::chrono::seconds(2)};

    // The product's values; LUMIVERN_AGENT_SCALE_PERCENT (1-99) shortens all of them together, for tests
    // of the whole Engine.
    static CliTiming FromEnvironment();
};

// One start of the tool: what to start, with which arguments and environment changes, and what the run
// expects of it.
struct CliLaunch {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> environment;
    std::filesystem::path workDir;
    bool localEvidence = false;
    bool mcp = false;
    // Started through the command interpreter: `args` begin with "/c" and the .cmd file.
    bool viaCmd = false;
};

// The tool's environment: no key of the user's own, the managed token only here (never on the command line).
std::map<std::string, std::optional<std::string>> ToolEnvironment(
    const std::optional<std::string>& managedToken, bool mcp,
    const std::optional<std::filesystem::path>& configDir);

enum class CliEnd {
    Exited,          // the output ended and the tool exited
    SilenceTimeout,  // no line within the silence limit
    HardCap,         // the run's total time ran out
    Cancelled,       // the command was cancelled
    LeaseKilled,     // the lease was taken back
    StartFailed,     // the tool could not be started
};

struct CliRunEnd {
    CliEnd end = CliEnd::Exited;
    std::optional<int> exitCode;
    std::string stderrBytes;
    std::string startError;
};

// What the run streams out while the tool works.
struct CliEvents {
    std::function<void(const std::string& text)> progress;
    std::function<void(const std::string& delta)> stream;
    std::function<void(std::int64_t outputTokens)> tokens;
    std::function<void()> keepAlive;
};

// Starts the tool, reads its output line by line into `parser` under the silence limits and the hard cap,
// sends the heartbeat, and on any stop kills the whole process tree and drains it. Never throws.
CliRunEnd RunCliProcess(const CliLaunch& launch, const CliTiming& timing, AgentStreamParser& parser,
                        const CliEvents& events, std::stop_token commandStop, std::stop_token leaseKill);

}  // namespace lumi::agent
