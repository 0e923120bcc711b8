// What the database executor adds on top of psql itself: a PostgreSQL read through DbExecutor::RunAsync
// against psql started directly with the arguments and environment the executor gives it, both on the same
// throwaway server, for a one-cell and a 5,000-row result. PeakMemory reports how far one RunAsync call
// raises this process's resident high-water mark (peak_MB), the resident memory its result keeps
// (held_MB) and the heap bytes the result holds (result_heap_MB, free of page rounding and reuse).
#include "lumi/db/client_invocations.hpp"
#include "lumi/db/db_executor.hpp"
#include "lumi/process/child.hpp"
#include "lumi/testing/child_process.hpp"
#include "lumi/testing/db_login.hpp"
#include "lumi/testing/db_servers.hpp"
#include "lumi/testing/user_sandbox.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <malloc.h>
#include <unistd.h>

namespace {

using lumi::db::ClientInvocation;
using lumi::db::Cred;
using lumi::db::DbExecutor;
using lumi::db::QueryResult;
using lumi::testing::PostgresServer;

constexpr const char* kEngine = "postgres";
constexpr const char* kOneCell = "SELECT 1";
constexpr const char* kWideRows = "SELECT * FROM bench_orders";
constexpr int kWideRowCount = 5000;

// Order lines as an ERP keeps them: codes, Korean names and notes, amounts, a timestamp as text, some NULLs.
constexpr const char* kSeed = R"sql(
CREATE TABLE bench_orders (
    id INT PRIMARY KEY, order_no TEXT, customer TEXT, item TEXT, qty INT, unit_price INT, amount INT,
    status TEXT, ordered_at TEXT, note TEXT);
INSERT INTO bench_orders
SELECT i,
       'SO-2024-' || lpad(i::text, 6, '0'),
       (ARRAY['(주)한빛상사', '대성정밀공업', '우리물산', 'Northwind Trading Co.', '세진테크(주)'])[1 + i % 5]
           || ' ' || (i % 97)::text || '지점',
       (ARRAY['스테인리스 볼트 M8x', '육각 너트 M', 'Flat washer DIN125 M', '스프링 와셔 M'])[1 + i % 4]
           || (10 + i % 50)::text,
       1 + i % 40,
       1000 + (i * 37) % 90000,
       (1 + i % 40) * (1000 + (i * 37) % 90000),
       (ARRAY['접수', '출하대기', '출하', '완료', '취소'])[1 + i % 5],
       to_char(TIMESTAMP '2024-01-01 08:00' + i * INTERVAL '17 minutes', 'YYYY-MM-DD HH24:MI:SS'),
       CASE WHEN i % 5 = 0 THEN NULL ELSE '납기 확인 필요, 거래처 요청으로 분할 출하 #' || i::text END
FROM generate_series(1, 5000) AS i
)sql";

// The shared server with its table, and the executor finding the server's own psql binary first on PATH
// (Debian's /usr/bin/psql is a Perl wrapper that would add its start-up to both sides alike).
struct Setup {
    PostgresServer& server = PostgresServer::Shared();
    lumi::testing::ScopedEnv path{"PATH", server.ClientPath().parent_path().string() + ":" +
                                              std::string(std::getenv("PATH") ? std::getenv("PATH") : "")};
    Cred cred;

    Setup() {
        server.Run(kSeed);
        cred = lumi::testing::LoginCred(server, kEngine);
    }
};

const Setup& Shared() {
    static const Setup setup;
    return setup;
}

// The invocation RunAsync builds: the program FindCli picks, the statement wrapped for cap + 1 rows.
ClientInvocation SameInvocation(const Cred& cred, const std::string& sql, int limit) {
    const int cap = std::clamp(limit, 1, DbExecutor::kMaxRowCap);
    return lumi::db::PsqlInvocation(lumi::db::FindCli("psql").value(), cred,
                                    lumi::db::WrapLimit(sql, cap + 1, kEngine));
}

void Executor(benchmark::State& state, const std::string& sql, int limit, int expectedRows) {
    const Setup& setup = Shared();
    const DbExecutor executor;
    for (auto _ : state) {
        QueryResult result = executor.RunAsync(setup.cred, kEngine, sql, limit, {});
        if (!result.Ok() || static_cast<int>(result.Rows.size()) != expectedRows) {
            state.SkipWithError(result.Error.value_or("wrong row count").c_str());
            break;
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * expectedRows);
}

void DirectPsql(benchmark::State& state, const std::string& sql, int limit, int expectedRows) {
    const Setup& setup = Shared();
    const ClientInvocation invocation = SameInvocation(setup.cred, sql, limit);
    lumi::process::Command command;
    command.program = invocation.program;
    command.args = invocation.args;
    command.environment = invocation.environment;
    std::string output;
    for (auto _ : state) {
        output.clear();
        lumi::process::Child child(command);
        for (;;) {
            auto read = child.Read(lumi::process::Channel::Output, std::chrono::hours(1));
            if (read.status == lumi::process::ReadResult::Status::End) break;
            output += read.bytes;
        }
        if (child.Wait({}) != 0) {
            state.SkipWithError("psql failed");
            break;
        }
        benchmark::DoNotOptimize(output);
    }
    // CSV with a header line; no value here holds a line break.
    if (!state.error_occurred() && std::count(output.begin(), output.end(), '\n') != expectedRows + 1)
        state.SkipWithError("wrong row count");
    state.SetItemsProcessed(state.iterations() * expectedRows);
    state.counters["csv_KB"] = static_cast<double>(output.size()) / 1024.0;
}

long Status(const char* field) {
    return lumi::testing::ProcStatus(static_cast<int>(::getpid()), field);
}

// Lets the next VmHWM reading start from the current resident size (Linux 4.0 and later).
void ResetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Bytes handed out by malloc in every arena, large mapped blocks included.
std::size_t HeapInUse() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// psql's own memory is its process's, not counted here: this is what the Engine's process pays.
void PeakMemory(benchmark::State& state, const std::string& sql, int limit, int expectedRows) {
    const Setup& setup = Shared();
    const DbExecutor executor;
    double peakKb = 0;
    double heldKb = 0;
    double heapBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ::malloc_trim(0);  // freed memory of the last round would otherwise hide this round's rise
        ResetPeak();
        const long before = Status("VmRSS:");
        const std::size_t heapBefore = HeapInUse();
        state.ResumeTiming();

        std::optional<QueryResult> result = executor.RunAsync(setup.cred, kEngine, sql, limit, {});

        state.PauseTiming();
        if (!result->Ok() || static_cast<int>(result->Rows.size()) != expectedRows) {
            state.SkipWithError(result->Error.value_or("wrong row count").c_str());
            break;
        }
        peakKb = std::max(peakKb, static_cast<double>(Status("VmHWM:") - before));
        heapBytes = std::max(heapBytes, static_cast<double>(HeapInUse()) - static_cast<double>(heapBefore));
        ::malloc_trim(0);  // what the call freed is not held by the result
        heldKb = std::max(heldKb, static_cast<double>(Status("VmRSS:") - before));
        result.reset();
        state.ResumeTiming();
    }
    state.counters["peak_MB"] = peakKb / 1024.0;
    state.counters["held_MB"] = heldKb / 1024.0;
    state.counters["result_heap_MB"] = heapBytes / (1024.0 * 1024.0);
}

BENCHMARK_CAPTURE(Executor, SelectOne, kOneCell, 1, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(DirectPsql, SelectOne, kOneCell, 1, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Executor, Rows5000x10, kWideRows, kWideRowCount, kWideRowCount)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(DirectPsql, Rows5000x10, kWideRows, kWideRowCount, kWideRowCount)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// A few calls each; the largest rise counts.
BENCHMARK_CAPTURE(PeakMemory, SelectOne, kOneCell, 1, 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK_CAPTURE(PeakMemory, Rows5000x10, kWideRows, kWideRowCount, kWideRowCount)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
