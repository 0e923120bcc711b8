#pragma once

#include "lumi/agent/agent_stream_parser.hpp"
#include "lumi/agent/cli_process.hpp"
#include "lumi/agent/run_debug.hpp"
#include "lumi/commands/outcome.hpp"

#include <filesystem>
#include <string>

namespace lumi::agent {

// The texts of the answers that the Engine cannot make yet (the local probe and the fallback chat): until
// they exist, a step that would answer through them answers "error" with the reason it names.
struct AttemptContext {
    bool localEvidence = false;
    bool silent = false;
    std::filesystem::path workDir;
    std::string version;
};

// The command's answer once the tool's run has ended: the tool's answer, a fixed explanation, or an error
// with the diagnostics. Records the exit, the counts and the error output in `record`.
commands::Outcome DecideCliOutcome(const CliRunEnd& end, const AgentStreamParser& parser,
                                   const AttemptContext& ctx, RunDebugCapture& record, bool commandCancelled);

}  // namespace lumi::agent
