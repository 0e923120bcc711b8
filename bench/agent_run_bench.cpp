// An agent run through the stand-in agent tool (tests/doubles), as the Engine runs it: the memory the run
// holds while the tool streams 10,000 and 100,000 lines (the resident size sampled during the run, over the
// size before it; the two must match when the run keeps only what it should), and the time from the
// command's arrival at the run to the tool's first instruction, next to a bare start of the same tool.
#include "lumi/agent/agent_run.hpp"
#include "lumi/process/child.hpp"
#include "lumi/testing/child_process.hpp"
#include "lumi/testing/user_sandbox.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using lumi::agent::AgentRun;
using lumi::json::Json;
using lumi::testing::ScopedEnv;
using lumi::testing::TempDir;

// The resident size of this process in KiB.
long ResidentKib() {
    return lumi::testing::ProcStatus(static_cast<int>(::getpid()), "VmRSS:");
}

double NowSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The tool's start time as it recorded it.
double StartedAt(const fs::path& record) {
    std::ifstream in(record);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("started=")) return std::stod(line.substr(8));
    }
    return 0;
}

struct Run {
    TempDir dir;
    ScopedEnv play{"LUMI_STANDIN_PLAY", (dir.path() / "play.txt").string()};
    ScopedEnv record{"LUMI_STANDIN_RECORD", (dir.path() / "record.txt").string()};

    Run() { fs::create_directories(dir.path() / "base"); }

    AgentRun Make() const {
        AgentRun::Deps deps;
        deps.agentToken = [] { return std::optional<std::string>("bench-token"); };
        deps.provider = [] { return std::string("anthropic"); };
        deps.leaseActive = [] { return false; };
        deps.leaseValid = [] { return true; };
        deps.approve = [](const std::string&, const std::string&, const std::string&, std::stop_token) {
            return true;
        };
        deps.baseDir = [this] { return dir.path() / "base"; };
        deps.engineSetting = [] { return std::string("cli"); };
        deps.fileTools = [] { return false; };
        deps.toolSearch.pathDirs = {fs::path(LUMI_STANDIN_CLAUDE).parent_path()};
        deps.toolSearch.isFile = [](const fs::path& file) { return fs::is_regular_file(file); };
        deps.toolSearch.readText = [](const fs::path&) { return std::optional<std::string>(); };
        deps.tempRoot = dir.path() / "tmp";
        deps.engineExecutable = "/opt/lumivern-desk";
        deps.generationOf = [](const std::string&) { return std::int64_t{0}; };
        deps.selectedOrg = [] { return std::optional<std::string>("org-1"); };
        deps.version = "bench";
        return AgentRun(std::move(deps));
    }
};

// Tool-use events and token counts, the lines a long run is made of; one text delta each hundred lines.
void BM_StreamedLines(benchmark::State& state) {
    Run run;
    const long lines = state.range(0);
    std::ofstream(run.dir.path() / "play.txt")
        << "repeat " << lines / 2 << " 0 "
        << R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Grep","input":{"pattern":"매출"}}],"usage":{"output_tokens":12}}})"
        << "\nrepeat " << lines / 2 << " 0 "
        << R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"pattern\":\"재고\"}"}}})"
        << "\nout {\"type\":\"result\",\"result\":\"끝\"}\nexit 0\n";
    const AgentRun agent = run.Make();
    long peak = 0;
    long before = 0;
    for (auto _ : state) {
        before = ResidentKib();
        std::atomic<bool> done{false};
        std::jthread sampler([&] {
            while (!done) {
                peak = std::max(peak, ResidentKib());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        const auto outcome = agent.Run("bench-1", "chat", Json{{"text", "요약"}, {"autonomous", true}}, {});
        done = true;
        if (outcome.Status != "done")
            state.SkipWithError(("the run did not answer: " + outcome.Error.value_or("")).c_str());
    }
    state.counters["rss_growth_kib"] = static_cast<double>(peak - before);
    state.counters["rss_peak_kib"] = static_cast<double>(peak);
}
BENCHMARK(BM_StreamedLines)->Arg(10'000)->Arg(100'000)->Iterations(3)->Unit(benchmark::kMillisecond);

// From the command's arrival at the run to the tool's first instruction.
void BM_CommandToToolStart(benchmark::State& state) {
    Run run;
    std::ofstream(run.dir.path() / "play.txt") << "out {\"type\":\"result\",\"result\":\"ok\"}\nexit 0\n";
    const AgentRun agent = run.Make();
    for (auto _ : state) {
        const double arrived = NowSeconds();
        const auto outcome = agent.Run("bench-2", "chat", Json{{"text", "안녕"}, {"autonomous", true}}, {});
        state.SetIterationTime(StartedAt(run.dir.path() / "record.txt") - arrived);
        if (outcome.Status != "done")
            state.SkipWithError(("the run did not answer: " + outcome.Error.value_or("")).c_str());
    }
}
BENCHMARK(BM_CommandToToolStart)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

// The same tool started bare, for what its own start costs.
void BM_BareToolStart(benchmark::State& state) {
    Run run;
    std::ofstream(run.dir.path() / "play.txt") << "exit 0\n";
    for (auto _ : state) {
        lumi::process::Command command;
        command.program = LUMI_STANDIN_CLAUDE;
        const double started = NowSeconds();
        lumi::process::Child child(command);
        (void)child.Wait({});
        state.SetIterationTime(StartedAt(run.dir.path() / "record.txt") - started);
    }
}
BENCHMARK(BM_BareToolStart)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
