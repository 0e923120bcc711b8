// The Engine's command intake over a long day: resident memory across 100,000 commands, with every answer
// sent and with the link down the whole time (every answer kept for later). What is remembered is bounded by
// the duplicate filter's size, so memory must level off after the first few thousand commands.
#include "lumi/agent/approval_gate.hpp"
#include "lumi/cloud/background_services.hpp"
#include "lumi/cloud/lease_manager.hpp"
#include "lumi/cloud/testing/in_memory_worker.hpp"
#include "lumi/commands/command_executor.hpp"
#include "lumi/commands/command_progress.hpp"
#include "lumi/tasks/task_pool.hpp"
#include "lumi/testing/child_process.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

namespace {

using lumi::commands::Outcome;
using lumi::json::Json;

long ResidentKib() {
    ::malloc_trim(0);  // freed memory would otherwise stay counted
    return lumi::testing::ProcStatus(static_cast<int>(::getpid()), "VmRSS:");
}

// range(0): 0 when the link takes every answer, 1 when it takes none.
void BM_HundredThousandCommands(benchmark::State& state) {
    const bool linkDown = state.range(0) == 1;
    constexpr int kCommands = 100'000;
    constexpr int kBatch = 500;
    for (auto _ : state) {
        lumi::cloud::testing::InMemoryWorker worker;
        lumi::tasks::TaskPool pool{8};
        lumi::commands::CommandProgress progress;
        lumi::agent::ApprovalGate approvals;
        lumi::cloud::LeaseManager leases;
        lumi::commands::CommandExecutor executor({pool, progress, [] {}, {}, {}});
        // A connector command answered at once with about a kilobyte, as a small query result is.
        const Json rows = Json{{"rows", std::vector<std::string>(16, std::string(56, 'r'))}};
        executor.SetConnectorHandler("connector_introspect",
                                     [&](const std::string&, const Json&, std::stop_token) {
                                         return Outcome{"ok", rows, std::nullopt};
                                     });
        lumi::cloud::BackgroundServices services(
            {executor, worker, worker, leases, approvals, progress, {}, {}, [] {}, [] {}, [] {}});
        const lumi::cloud::CommandOrigin origin{lumi::cloud::AnswerRoute::Socket, "org-1"};

        long at10k = 0, at50k = 0;
        const long before = ResidentKib();
        for (int sent = 0; sent < kCommands; sent += kBatch) {
            std::vector<std::future<void>> answers;
            for (int i = sent; i < sent + kBatch; ++i) {
                auto answered = std::make_shared<std::promise<void>>();
                answers.push_back(answered->get_future());
                services.HandleCommand("cmd-" + std::to_string(i), "connector_introspect", Json::object(), {},
                                       origin, [answered, linkDown](const Outcome&) {
                                           answered->set_value();
                                           return !linkDown;
                                       });
            }
            for (auto& a : answers)
                a.wait();
            if (sent + kBatch == 10'000) at10k = ResidentKib();
            if (sent + kBatch == 50'000) at50k = ResidentKib();
        }
        const long at100k = ResidentKib();
        const auto kept = services.KeptAnswers();
        state.counters["rss_kib_before"] = static_cast<double>(before);
        state.counters["rss_kib_10k"] = static_cast<double>(at10k);
        state.counters["rss_kib_50k"] = static_cast<double>(at50k);
        state.counters["rss_kib_100k"] = static_cast<double>(at100k);
        state.counters["ids_remembered"] = static_cast<double>(kept.ids);
        state.counters["answers_kept"] = static_cast<double>(kept.unsent);
        state.counters["kept_kib"] = static_cast<double>(kept.keptBytes) / 1024.0;
        executor.Shutdown();
        pool.Shutdown();
    }
}
BENCHMARK(BM_HundredThousandCommands)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
