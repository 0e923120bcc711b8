// The Launcher's start: the reuse path of Engine deployment, time to a shown window, idle memory.
// The window benchmark needs a display (scripts/dev.sh bench provides a virtual one).
#include "lumi/crypto/random.hpp"
#include "lumi/launcher/deploy.hpp"
#include "lumi/testing/child_process.hpp"
#include "lumi/testing/user_sandbox.hpp"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using lumi::testing::ChildProcess;
using lumi::testing::ResidentKb;
using lumi::testing::ScopedEnv;
using lumi::testing::TempDir;

// The range argument is the image size in MiB: 8 << 20 gives 8,388,608 bytes. The image is random
// and is built before the loop, so neither its making nor the folder's is timed.
void BM_DeployEngineReuse(benchmark::State& state) {
    TempDir dir;
    // About the size of a release Engine carried by the Launcher.
    const auto image = lumi::crypto::RandomBytes(static_cast<std::size_t>(state.range(0)) << 20);
    // This untimed call takes the same image, folder and number as the timed ones, so the loop
    // measures a repeated deployment and not the first.
    lumi::launcher::deploy_engine(image, dir.path(), 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(lumi::launcher::deploy_engine(image, dir.path(), 1));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(image.size()));
}
BENCHMARK(BM_DeployEngineReuse)->Arg(8)->Arg(40)->Unit(benchmark::kMillisecond);

// Resident memory of `pid` and every process below it (the WebKit helpers), in kilobytes.
double TreeResidentKb(int pid) {
    // Starts with the process itself; the recursion below adds each direct child together with its
    // own subtree.
    double total = ResidentKb(pid);
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // /proc also holds entries such as "meminfo"; only names made wholly of digits are
        // processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end after it was listed. The read then leaves the line empty, no ')' is
        // found and the entry is skipped.
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The command name stands in parentheses and may itself contain spaces or ')', so parsing
        // starts after the last one: "42 (a) b) S 7" yields state S and parent 7.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char st = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &st, &ppid) == 2 && ppid == pid) {
            total += TreeResidentKb(std::stoi(name));
        }
    }
    return total;
}

// Reads the file from the start on each call, so callers can poll it while it grows. A trace that
// does not exist yet gives false.
bool TraceHas(const fs::path& trace, const std::string& text) {
    std::ifstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

void SendQuit(const fs::path& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // 10 is the length of the text with its newline but without the terminating zero.
        [[maybe_unused]] auto n = ::write(fd, "menu quit\n", 10);
    }
    ::close(fd);
}

void BM_LauncherStartToWindowShown(benchmark::State& state) {
    if (std::getenv("DISPLAY") == nullptr) {
        state.SkipWithError("no display");
        return;
    }
    TempDir dir;
    fs::create_directories(dir.path() / "run");
    fs::permissions(dir.path() / "run", fs::perms::owner_all);
    // These variables must be set before the child process starts, because it takes its
    // environment at that moment.
    ScopedEnv local("LOCALAPPDATA", (dir.path() / "local").string());
    ScopedEnv roaming("APPDATA", (dir.path() / "roaming").string());
    ScopedEnv runtime("XDG_RUNTIME_DIR", (dir.path() / "run").string());
    ScopedEnv noAccessibility("NO_AT_BRIDGE", "1");
    double launcherKb = 0;
    double treeKb = 0;
    int n = 0;
    for (auto _ : state) {
        // A new name for each iteration (trace-0.txt, trace-1.txt) keeps a "window shown" line of
        // an earlier run from ending the wait at once.
        const fs::path trace = dir.path() / ("trace-" + std::to_string(n++) + ".txt");
        ScopedEnv traceFile("LUMI_LAUNCHER_TRACE", trace.string());
        // The clock starts before the process is created, so the cost of launching it counts.
        // Polling adds about a millisecond at most, plus the scan of the trace.
        const auto start = std::chrono::steady_clock::now();
        ChildProcess launcher(TIRVAL_LAUNCHER_PATH, {});
        while (!TraceHas(trace, "window shown"))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The time is fixed here, so the wait for idle, the memory readings and the shutdown below
        // stay out of the result.
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // Idle: the page has loaded and the Engine reported.
        while (!TraceHas(trace, "page engine-status"))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        // Overwritten in each iteration, so the counters report the last launch and not an
        // average.
        launcherKb = ResidentKb(launcher.pid());
        treeKb = TreeResidentKb(launcher.pid());
        // Quit only after both readings, then wait for the exit, so that the next iteration starts
        // with this launcher gone.
        SendQuit(dir.path() / "run" / "lumivern" / "launcher.sock");
        launcher.WaitExit();
    }
    state.counters["launcher_rss_kb"] = launcherKb;
    state.counters["with_children_rss_kb"] = treeKb;
}
BENCHMARK(BM_LauncherStartToWindowShown)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
