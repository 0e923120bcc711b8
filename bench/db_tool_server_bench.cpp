// The database tool server's own cost per call: a db_query on the native store handled line in to line out,
// against the same work through the store driver directly (open with the key, read, close, as the server does
// for every call); a guard refusal; and the time from starting the Engine in its tool-server mode to its
// answer to "initialize", which the agent CLI waits for at the start of every run. Per-call times are
// reported as p50/p99 counters in microseconds. On Linux also a db_query "SELECT 1" on a real PostgreSQL
// server through its psql, the whole path the agent's PostgreSQL reads take.
#include "lumi/db/db_proxy_server.hpp"
#include "lumi/db/lv_sqlite_driver.hpp"
#include "lumi/db/org_data_dir.hpp"
#include "lumi/testing/child_process.hpp"
#include "lumi/testing/db_login.hpp"
#include "lumi/testing/db_servers.hpp"
#include "lumi/testing/user_sandbox.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace {

using lumi::db::DbProxyServer;
using lumi::db::LvSqliteDriver;
using lumi::testing::ChildProcess;
using lumi::testing::ScopedEnv;
using lumi::testing::TempDir;
using Clock = std::chrono::steady_clock;

const lumi::crypto::SecretBytes kKey(LvSqliteDriver::KeySize, 0x42);
constexpr const char* kQuery = "SELECT id, item, qty FROM erp_sales WHERE qty > 10 ORDER BY id LIMIT 20";
constexpr const char* kSession =
    R"({"orgId":"org","deptId":"","connections":[{"connectionRef":"native","engine":"sqlite","readOnly":false}]})";

struct Fixture {
    TempDir dir;
    lumi::db::DbExecutor executor;
    std::unique_ptr<DbProxyServer> server;

    Fixture() {
        {
            auto conn = LvSqliteDriver::Open(Store(), kKey);
            LvSqliteDriver::ExecDdl(
                conn, "CREATE TABLE erp_sales (id INTEGER PRIMARY KEY, item TEXT, qty INTEGER);");
            std::vector<lumi::db::Row> rows;
            for (int i = 0; i < 1000; ++i) {
                rows.push_back({std::int64_t{i}, "볼트 M8 " + std::to_string(i), std::int64_t{i % 50}});
            }
            LvSqliteDriver::BulkUpsert(conn, "erp_sales", {"id", "item", "qty"}, rows);
        }
        std::ofstream(dir.path() / "sess-bench.json") << kSession;
        DbProxyServer::Services services;
        services.executor = &executor;
        services.dataDir = dir.path();
        services.storeKey = [](const std::string&, const std::string&) { return kKey; };
        services.currentGeneration = [](const std::string&, const std::string&) { return std::int64_t{0}; };
        services.signedInOrg = [] { return std::optional<std::string>("org"); };
        server = std::make_unique<DbProxyServer>(std::move(services));
        server->LoadSession(dir.path() / "sess-bench.json");
    }
    std::filesystem::path Store() const { return lumi::db::OrgDbDir(dir.path(), "org") / "native.db"; }
};

std::string CallLine(const std::string& sql) {
    return lumi::json::Json{
        {"jsonrpc", "2.0"},
        {"id", 1},
        {"method", "tools/call"},
        {"params", {{"name", "db_query"}, {"arguments", {{"connection_ref", "native"}, {"sql", sql}}}}}}
        .dump();
}

// Runs `work` once per iteration and reports its p50 and p99.
template <class Work>
void Percentiles(benchmark::State& state, Work work) {
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = Clock::now();
        work();
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_NativeQueryThroughTheServer(benchmark::State& state) {
    Fixture fixture;
    const std::string line = CallLine(kQuery);
    Percentiles(state, [&] { benchmark::DoNotOptimize(fixture.server->HandleMessage(line)); });
}
BENCHMARK(BM_NativeQueryThroughTheServer)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_NativeQueryThroughTheDriver(benchmark::State& state) {
    Fixture fixture;
    Percentiles(state, [&] {
        auto conn = LvSqliteDriver::Open(fixture.Store(), kKey);
        benchmark::DoNotOptimize(LvSqliteDriver::ReadQuery(conn, kQuery, 1000));
    });
}
BENCHMARK(BM_NativeQueryThroughTheDriver)->Iterations(2000)->Unit(benchmark::kMicrosecond);

#ifndef _WIN32
void BM_PostgresSelectOneThroughTheServer(benchmark::State& state) {
    auto& postgres = lumi::testing::PostgresServer::Shared();
    TempDir dir;
    std::ofstream(dir.path() / "sess-pg.json")
        << R"({"orgId":"org","deptId":"","connections":[{"connectionRef":"pg","engine":"postgres",)"
           R"("location":"launcher","readOnly":true}]})";
    std::filesystem::create_directories(lumi::db::OrgDbDir(dir.path(), "org"));
    lumi::db::DbExecutor executor;
    DbProxyServer::Services services;
    services.executor = &executor;
    services.dataDir = dir.path();
    services.resolveCredential = [&](const std::string&, const std::string&) {
        return std::optional(lumi::testing::LoginCred(postgres, "postgres"));
    };
    services.currentGeneration = [](const std::string&, const std::string&) { return std::int64_t{0}; };
    services.signedInOrg = [] { return std::optional<std::string>("org"); };
    DbProxyServer server(std::move(services));
    server.LoadSession(dir.path() / "sess-pg.json");
    const std::string line =
        lumi::json::Json{
            {"jsonrpc", "2.0"},
            {"id", 1},
            {"method", "tools/call"},
            {"params",
             {{"name", "db_query"}, {"arguments", {{"connection_ref", "pg"}, {"sql", "SELECT 1"}}}}}}
            .dump();
    if (server.HandleMessage(line).value_or("").find("\\\"rowCount\\\":1") == std::string::npos) {
        state.SkipWithError(
            ("SELECT 1 did not answer one row: " + server.HandleMessage(line).value_or("")).c_str());
        return;
    }
    Percentiles(state, [&] { benchmark::DoNotOptimize(server.HandleMessage(line)); });
}
BENCHMARK(BM_PostgresSelectOneThroughTheServer)->Iterations(200)->Unit(benchmark::kMillisecond);
#endif

void BM_GuardRefusal(benchmark::State& state) {
    Fixture fixture;
    const std::string line = CallLine("SELECT * FROM erp_sales; DELETE FROM erp_sales");
    Percentiles(state, [&] { benchmark::DoNotOptimize(fixture.server->HandleMessage(line)); });
}
BENCHMARK(BM_GuardRefusal)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_StartToInitializeAnswer(benchmark::State& state) {
    TempDir profile;
    const ScopedEnv local{"LOCALAPPDATA", (profile.path() / "local").string()};
    const ScopedEnv roaming{"APPDATA", (profile.path() / "roaming").string()};
    const auto session = profile.path() / "sess-start.json";
    std::ofstream(session) << kSession;
    const std::string initialize = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})";
    for (auto _ : state) {
        const auto start = Clock::now();
        ChildProcess server(LUMIVERN_DESK_PATH, {"--mcp-db-server", session.string()});
        server.WriteLine(initialize);
        const auto answer = server.ReadLine();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (!answer) state.SkipWithError("no answer to initialize");
        server.CloseStdin();
        server.WaitExit();
    }
}
BENCHMARK(BM_StartToInitializeAnswer)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
