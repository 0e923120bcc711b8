// How fast the Engine answers after it is started, and how much memory it holds while idle.
#include "lumi/testing/child_process.hpp"
#include "lumi/testing/user_sandbox.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace {

using lumi::testing::ChildProcess;
using lumi::testing::ResidentKb;
using lumi::testing::ScopedEnv;
using lumi::testing::TempDir;

// A private profile with an existing device key, as on every start after the first.
struct Profile {
    TempDir dir;
    ScopedEnv local{"LOCALAPPDATA", (dir.path() / "local").string()};
    ScopedEnv roaming{"APPDATA", (dir.path() / "roaming").string()};
    Profile() {
        ChildProcess warmup(LUMIVERN_DESK_PATH, {"--headless"});
        warmup.ReadLine();
    }
};

void BM_TimeToFirstStatus(benchmark::State& state) {
    Profile profile;
    double rssTotal = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        ChildProcess engine(LUMIVERN_DESK_PATH, {"--headless"});
        auto line = engine.ReadLine();
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (!line) state.SkipWithError("no status line");
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        rssTotal += ResidentKb(engine.pid());
        engine.CloseStdin();
        engine.WaitExit();
    }
    state.counters["idle_rss_kb"] = benchmark::Counter(rssTotal / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_TimeToFirstStatus)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_IdleResidentMemory(benchmark::State& state) {
    Profile profile;
    for (auto _ : state) {
        ChildProcess engine(LUMIVERN_DESK_PATH, {"--headless"});
        engine.ReadLine();
        // Let start-up work settle before reading what an idle Engine holds.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        state.counters["idle_rss_kb"] = ResidentKb(engine.pid());
        engine.CloseStdin();
        engine.WaitExit();
    }
}
BENCHMARK(BM_IdleResidentMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
