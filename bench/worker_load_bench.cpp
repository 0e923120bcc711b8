// How fast the Engine answers a flood of commands over the worker link, and the memory and threads it
// holds meanwhile.
#include "lumi/testing/child_process.hpp"
#include "lumi/testing/devcloud.hpp"
#include "lumi/testing/user_sandbox.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using lumi::json::Json;
using lumi::testing::ChildProcess;
using lumi::testing::DevCloud;
using lumi::testing::ProcStatus;
using lumi::testing::ScopedEnv;
using lumi::testing::TempDir;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 10000;
constexpr int kBatches = 5;
constexpr auto kBatchLimit = std::chrono::minutes(5);

// User plus system CPU seconds the process has used so far.
double CpuSeconds(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i)  // from the state (field 3) up to utime (field 14)
        fields >> skip;
    double utime = 0;
    double stime = 0;
    fields >> utime >> stime;
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A deployed Engine in a private profile, signed in and linked to a local cloud.
struct LinkedEngine {
    TempDir dir;
    ScopedEnv home{"HOME", (dir.path() / "home").string()};
    ScopedEnv local{"LOCALAPPDATA", (dir.path() / "local").string()};
    ScopedEnv roaming{"APPDATA", (dir.path() / "roaming").string()};
    ScopedEnv xdgData{"XDG_DATA_HOME", (dir.path() / "xdg-data").string()};
    ScopedEnv xdgConfig{"XDG_CONFIG_HOME", (dir.path() / "xdg-config").string()};
    DevCloud cloud;
    ScopedEnv trust{"SSL_CERT_FILE", cloud.caFile().string()};
    std::unique_ptr<ChildProcess> engine;
    int handled = 0;
    long maxThreads = 0;

    LinkedEngine() {
        fs::create_directories(dir.path() / "home");
        const fs::path folder = dir.path() / "engine";
        fs::create_directories(folder);
        fs::copy_file(LUMIVERN_DESK_PATH, folder / "lumivern-desk");
        std::ofstream(folder / "lumivern.config.json") << Json{
            {"workerBaseUrl", cloud.origin()},
            {"workerWsUrl", cloud.wsUrl()},
            {"workerHttpOrigin", cloud.origin()}}.dump();
        cloud.AddUser("jwt-kim", "kim@example.com", "Kim",
                      Json::parse(R"([{"org_id":"org-1","org_name":"Acme","role":"owner"}])"));
        engine =
            std::make_unique<ChildProcess>(folder / "lumivern-desk", std::vector<std::string>{"--headless"});
        engine->WriteLine(R"({"cmd":"session","jwt":"jwt-kim","email":"kim@example.com","name":"Kim"})");
        if (!DrainUntil([](const Json& s) { return s["relay"] == "연결됨"; }, std::chrono::seconds(30)))
            throw std::runtime_error("the Engine did not link to the local cloud");
        cloud.WaitFor("ws/connections", [](const Json& open) {
            return open.is_array() && open.size() == 1 && open[0]["registered"] == true;
        });
    }

    // Reads the Engine's events (it blocks once its output pipe is full) until a status satisfies `done`.
    template <class Done>
    bool DrainUntil(Done done, Clock::duration limit) {
        const auto deadline = Clock::now() + limit;
        auto nextSample = Clock::now();
        while (Clock::now() < deadline) {
            if (Clock::now() >= nextSample) {
                maxThreads = std::max(maxThreads, ProcStatus(engine->pid(), "Threads:"));
                nextSample = Clock::now() + milliseconds(50);
            }
            const auto line = engine->ReadLine(milliseconds(200));
            if (!line) continue;
            const auto doc = lumi::json::TryParse(*line);
            if (doc && doc->is_object() && doc->value("evt", "") == "status" && done(*doc)) return true;
        }
        return false;
    }
};

// One iteration pushes a batch of connector and unknown kinds, which all pass the duplicate filter and
// the execution lock, and ends when the Engine has answered every one.
void BM_CommandFlood(benchmark::State& state) {
    std::unique_ptr<LinkedEngine> owned;
    try {
        owned = std::make_unique<LinkedEngine>();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    LinkedEngine& linked = *owned;
    const int pid = linked.engine->pid();
    state.counters["rss_kb_linked"] = static_cast<double>(ProcStatus(pid, "VmRSS:"));
    const double cpuBefore = CpuSeconds(pid);
    double seconds = 0;
    int batch = 0;
    for (auto _ : state) {
        const std::string prefix = "b" + std::to_string(batch) + "-";
        const auto start = Clock::now();
        linked.cloud.PushCommands({{"count", kBatch},
                                   {"kinds", {"connector_discover", "connector_detach", "weather_report"}},
                                   {"prefix", prefix}});
        const int want = linked.handled + kBatch;
        const bool done =
            linked.DrainUntil([want](const Json& s) { return s["commands"] >= want; }, kBatchLimit);
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (!done) {
            state.SkipWithError("the Engine did not handle the batch");
            break;
        }
        linked.handled = want;
        seconds += elapsed;
        state.SetIterationTime(elapsed);
        ++batch;
        state.counters["rss_kb_after_batch" + std::to_string(batch)] =
            static_cast<double>(ProcStatus(pid, "VmRSS:"));
    }
    // Every answer must have reached the cloud once, or the rate means nothing.
    try {
        const Json results = linked.cloud.WaitFor(
            "ws/results", [&](const Json& r) { return r["summary"]["answered"] == linked.handled; },
            std::chrono::seconds(60));
        const Json& summary = results["summary"];
        if (!summary["duplicates"].empty() || !summary["missing"].empty() || !summary["unexpected"].empty())
            state.SkipWithError("answers lost or repeated");
    } catch (const std::exception&) {
        state.SkipWithError("answers missing");
    }
    // A command that finds the execution lock taken tells the cloud it is waiting.
    state.counters["progress_frames"] = static_cast<double>(linked.cloud.WsFrames("command_progress").size());
    state.counters["commands_per_s"] = seconds > 0 ? linked.handled / seconds : 0;
    // The Engine's own share, apart from the local cloud that shares this machine.
    state.counters["engine_cpu_s_per_batch"] = batch > 0 ? (CpuSeconds(pid) - cpuBefore) / batch : 0;
    state.counters["peak_rss_kb"] = static_cast<double>(ProcStatus(pid, "VmHWM:"));
    state.counters["max_threads"] = static_cast<double>(linked.maxThreads);
    linked.engine->CloseStdin();
    linked.engine->WaitExit(std::chrono::seconds(30));
}
BENCHMARK(BM_CommandFlood)->Iterations(kBatches)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
