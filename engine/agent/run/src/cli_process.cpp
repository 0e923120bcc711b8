/*
 * Runs the agent tool as a child process and hands its output to the parser one line at a time.
 * RunCliProcess works on the calling thread: it makes short reads and checks the stop requests,
 * the deadlines and the heartbeat between them. Once the output closes it waits for the exit code;
 * if the run must end sooner, it kills the process tree. Both ways drain the error channel into
 * the result, whose `end` tells the caller what happened.
 */
#include "lumi/agent/cli_process.hpp"

#include "lumi/log/log.hpp"
#include "lumi/platform/environment.hpp"
#include "lumi/process/child.hpp"

#include <algorithm>
#include <cstdlib>

namespace lumi::agent {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The tool's error output is kept whole up to this much; past it, its end (where the reason usually is).
constexpr std::size_t kMaxStderr = 256u << 10;

// Cuts from the front after appending, so at most 262144 bytes remain: 262000 kept plus 1000 new
// ones drop the oldest 856. The cut goes by bytes and can split a multi-byte character.
void KeepStderr(std::string& kept, const std::string& bytes) {
    kept += bytes;
    if (kept.size() > kMaxStderr) kept.erase(0, kept.size() - kMaxStderr);
}

// Gives 0 for a deadline that has passed, and also when less than a millisecond is left, because
// the cast drops the fraction.
milliseconds Until(Clock::time_point deadline) {
    return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

// The patience is needed because a process the tool left behind can hold the channel open, and End
// would then not come.
void DrainStderr(process::Child& child, std::string& kept, milliseconds patience) {
    const auto deadline = Clock::now() + patience;
    while (true) {
        const auto read = child.Read(process::Channel::Error, std::min(Until(deadline), milliseconds(100)));
        if (read.status == process::ReadResult::Status::Data) {
            KeepStderr(kept, read.bytes);
            continue;
        }
        if (read.status == process::ReadResult::Status::End || Clock::now() >= deadline) return;
    }
}

}  // namespace

CliTiming CliTiming::FromEnvironment() {
    CliTiming t;
    const auto scale = platform::GetEnv("LUMIVERN_AGENT_SCALE_PERCENT");
    const long percent = scale ? std::strtol(scale->c_str(), nullptr, 10) : 100;
    // Text that is no number parses as 0 and lands here too, so a bad setting keeps the full
    // limits. With 50, the 20 s heartbeat becomes 20000 * 50 / 100 = 10000 ms; multiplying first
    // keeps the integer division from giving 0.
    if (percent < 1 || percent >= 100) return t;
    for (std::chrono::milliseconds* value : {&t.firstOutput, &t.localToolStart, &t.mcpWarmup, &t.activeOutput,
                                             &t.hardCap, &t.heartbeat, &t.killDrain})
        *value = *value * percent / 100;
    return t;
}

std::map<std::string, std::optional<std::string>> ToolEnvironment(
    const std::optional<std::string>& managedToken, bool mcp,
    const std::optional<std::filesystem::path>& configDir) {
    std::map<std::string, std::optional<std::string>> environment;
    // An entry without a value marks a variable the tool must not inherit. The managed token goes
    // in under a different name, so it is not affected.
    environment["ANTHROPIC_API_KEY"] = std::nullopt;
    environment["ANTHROPIC_AUTH_TOKEN"] = std::nullopt;
    if (managedToken) environment["CLAUDE_CODE_OAUTH_TOKEN"] = *managedToken;
    if (mcp) environment["MCP_TIMEOUT"] = "90000";
    if (configDir) environment["CLAUDE_CONFIG_DIR"] = platform::PathToUtf8(*configDir);
    return environment;
}

CliRunEnd RunCliProcess(const CliLaunch& launch, const CliTiming& timing, AgentStreamParser& parser,
                        const CliEvents& events, std::stop_token commandStop, std::stop_token leaseKill) {
    CliRunEnd result;
    std::optional<process::Child> child;
    // Any std::exception from building or starting the command becomes StartFailed with its text;
    // the exit code and error bytes stay empty then.
    try {
        process::Command command;
        command.program = launch.program;
        command.args = launch.args;
#ifdef _WIN32
        // "/c" and the .cmd come first; cmd.exe reads the rest by rules of its own.
        if (launch.viaCmd && launch.args.size() >= 2 && launch.args[0] == "/c") {
            command = process::BatchFileCommand(platform::PathFromUtf8(launch.args[1]),
                                                {launch.args.begin() + 2, launch.args.end()});
        }
#endif
        // Set after the batch file branch, which replaces the whole command and would drop them.
        command.environment = launch.environment;
        command.workDir = launch.workDir;
        command.input = process::Stdio::Null;
        child.emplace(command);
    } catch (const std::exception& e) {
        result.end = CliEnd::StartFailed;
        result.startError = e.what();
        return result;
    }

    const auto start = Clock::now();
    const auto hardCap = start + timing.hardCap;
    // The first line gets a limit of its own: 3 minutes, or 2 for local evidence, plus 1 more with
    // MCP. Local evidence with MCP thus waits 3 minutes.
    auto silence = start + (launch.localEvidence ? timing.localToolStart : timing.firstOutput) +
                   (launch.mcp ? timing.mcpWarmup : milliseconds(0));
    auto nextBeat = start + timing.heartbeat;
    std::string pending;
    bool outputEnded = false;
    // Why the run must end now, if it must (Exited: it need not): the lease, the command, the cap, silence.
    const auto mustEnd = [&](bool watchSilence) {
        // The order decides which reason is reported when several hold: a lease taken back during
        // a cancel ends as LeaseKilled, and DecideCliOutcome words its answer by that.
        if (leaseKill.stop_requested()) return CliEnd::LeaseKilled;
        if (commandStop.stop_requested()) return CliEnd::Cancelled;
        if (Clock::now() >= hardCap) return CliEnd::HardCap;
        if (watchSilence && Clock::now() >= silence) return CliEnd::SilenceTimeout;
        return CliEnd::Exited;
    };
    while (!outputEnded) {
        result.end = mustEnd(true);
        if (result.end != CliEnd::Exited) break;
        if (Clock::now() >= nextBeat) {
            if (events.keepAlive) events.keepAlive();
            // Counted from now and not from the missed time, so a late beat is not followed by a
            // burst of them.
            nextBeat = Clock::now() + timing.heartbeat;
        }
        // A stop request does not wake the read, so the 100 ms slice bounds how long one goes
        // unnoticed. The 1 ms minimum below keeps a remainder rounded down to 0 from spinning the
        // loop.
        const milliseconds wait =
            std::min({Until(hardCap), Until(silence), Until(nextBeat), milliseconds(100)});
        const auto read = child->Read(process::Channel::Output, std::max(wait, milliseconds(1)));
        if (read.status == process::ReadResult::Status::End) {
            outputEnded = true;
        } else if (read.status == process::ReadResult::Status::Data) {
            // A read can end in the middle of a line: "ab\ncd" passes on "ab" and keeps "cd" for
            // the next read.
            pending += read.bytes;
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                // Only a complete line moves the limit, an empty one included. With the product's
                // values activeOutput equals hardCap but counts from a later moment, so after the
                // first line the hard cap is reached first.
                silence = Clock::now() + timing.activeOutput;
                parser.Line(line);
            }
        }
        // The error channel fills while the tool works; keep it moving so the tool never blocks on it.
        for (auto err = child->Read(process::Channel::Error, milliseconds(0));
             err.status == process::ReadResult::Status::Data;
             err = child->Read(process::Channel::Error, milliseconds(0))) {
            KeepStderr(result.stderrBytes, err.bytes);
        }
    }
    if (outputEnded) {
        // The last line may come without a newline and would otherwise be lost.
        if (!pending.empty()) parser.Line(pending);
        // The output is closed; the exit follows unless the tool hangs, which the hard cap still bounds.
        while (true) {
            if (const auto code = child->WaitFor(std::min(Until(hardCap), milliseconds(100)))) {
                result.exitCode = *code;
                break;
            }
            // Silence is no longer watched, because no more output can come; the stop requests and
            // the hard cap still apply.
            result.end = mustEnd(false);
            if (result.end != CliEnd::Exited) break;
        }
        if (result.end == CliEnd::Exited) {
            DrainStderr(*child, result.stderrBytes, timing.killDrain);
            return result;
        }
    }
    // Also reached when the tool closed its output but did not exit in time. The exit code stays
    // empty on this path, even if the wait below sees the process end.
    child->KillTree();
    if (!child->WaitFor(timing.killDrain)) {
        log::Info("claude drain: pid=" + std::to_string(child->id()) + " 가 " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timing.killDrain).count()) +
                  "s 내 미종료(락 해제 후에도 잔존 가능)");
    }
    // Comes after the kill, when the tool no longer writes, so the last words it left in the
    // channel are still collected.
    DrainStderr(*child, result.stderrBytes, timing.killDrain);
    return result;
}

}  // namespace lumi::agent
