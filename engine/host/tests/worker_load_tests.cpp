// Many commands over the worker link, each answered once.
#include "engine_process_test.hpp"

#include "lumi/state/session_store.hpp"
#include "lumi/testing/devcloud.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

// Sanitized builds run several times slower and keep freed memory in quarantine, so they get a smaller
// load and no memory bound.
#if defined(__SANITIZE_ADDRESS__)
#define LUMI_LOAD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LUMI_LOAD_SANITIZED 1
#endif
#endif

namespace lumi::host {
namespace {

using state::AppConfig;
using state::SessionStore;

using lumi::testing::DevCloud;
using lumi::testing::ProcStatus;
using lumi::testing::ScopedEnv;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

#if defined(LUMI_LOAD_SANITIZED) || defined(_WIN32)
// For the slow runs (sanitizers; the Windows build, tested under Wine): two batches still overflow the
// duplicate filter's 5,000 remembered ids.
constexpr int kBatch = 3000;
#else
constexpr int kBatch = 10000;
#endif
// Two connector kinds without handlers in the Engine and a kind nobody knows: all go through the
// duplicate filter, wait their turn for the execution lock and are answered "unsupported".
const std::vector<std::string> kKinds = {"connector_introspect", "connector_detach", "weather_report"};
// Generous: a load that stops moving for this long has stalled, however slow the build.
constexpr auto kStallLimit = std::chrono::seconds(30);

class WorkerLoadTest : public EngineProcessTest {
  protected:
    WorkerLoadTest() : _trust("SSL_CERT_FILE", cloud.caFile().string()) {
        Deploy({{"workerBaseUrl", cloud.origin()},
                {"workerWsUrl", cloud.wsUrl()},
                {"workerHttpOrigin", cloud.origin()}});
        cloud.AddUser("jwt-kim", "kim@example.com", "Kim",
                      Json::parse(R"([{"org_id":"org-1","org_name":"Acme","role":"owner"}])"));
    }

    // A signed-in Engine whose link to the worker is up and registered.
    std::unique_ptr<ChildProcess> Start() {
        SessionStore::Save("jwt-kim", "kim@example.com", "Kim", std::nullopt, "org-1", std::nullopt,
                           std::nullopt);
        auto engine = Launch();
        ReadyAndStatus(*engine, true);
        StatusWhere(*engine, [](const Json& s) { return s["relay"] == "연결됨"; });
        cloud.WaitFor("ws/connections", [](const Json& open) {
            return open.is_array() && open.size() == 1 && open[0]["registered"] == true;
        });
        return engine;
    }

    struct Watch {
        int maxCommands = 0;
        long maxThreads = 0;
        std::set<std::string> relays;  // every relay state reported during the load
    };

    // Reads the Engine's events, which it writes for every handled command and which must be drained for
    // it to go on, until a status counts `handled` commands or the count stops growing.
    static bool DrainUntilHandled(ChildProcess& engine, int handled, Watch& watch) {
        auto deadline = Clock::now() + kStallLimit;
        auto nextSample = Clock::now();
        while (Clock::now() < deadline) {
            if (Clock::now() >= nextSample) {
                watch.maxThreads = std::max(watch.maxThreads, ProcStatus(engine.pid(), "Threads:"));
                nextSample = Clock::now() + milliseconds(100);
            }
            const auto line = engine.ReadLine(milliseconds(200));
            if (!line) continue;
            const auto doc = json::TryParse(*line);
            if (!doc || !doc->is_object() || doc->value("evt", "") != "status") continue;
            watch.relays.insert((*doc)["relay"].get<std::string>());
            if (const int count = (*doc)["commands"].get<int>(); count > watch.maxCommands) {
                watch.maxCommands = count;
                deadline = Clock::now() + kStallLimit;
            }
            if (watch.maxCommands >= handled) return true;
        }
        return false;
    }

    // Pushes one batch with ids `prefix`0 … and waits until the Engine has handled all of it.
    void PushBatch(ChildProcess& engine, const std::string& prefix, int handledBefore, Watch& watch) {
        const Json sent = cloud.PushCommands({{"count", kBatch}, {"kinds", kKinds}, {"prefix", prefix}});
        ASSERT_EQ(sent["sent"], kBatch);
        ASSERT_TRUE(DrainUntilHandled(engine, handledBefore + kBatch, watch))
            << "handled " << watch.maxCommands << " of " << handledBefore + kBatch;
    }

    // Every pushed id answered exactly once, "unsupported" with the text naming its kind.
    void ExpectAllAnsweredOnce(const std::vector<std::string>& prefixes) {
        const std::size_t total = prefixes.size() * static_cast<std::size_t>(kBatch);
        // The Engine counts a command after writing its answer; the cloud may still be reading it. When
        // answers never come, the checks below name them.
        Json all;
        try {
            all = cloud.WaitFor(
                "ws/results", [total](const Json& r) { return r["results"].size() >= total; },
                std::chrono::seconds(30));
        } catch (const std::runtime_error&) {
            all = cloud.WsResults();
        }
        const Json& summary = all["summary"];
        EXPECT_EQ(summary["pushed"], total);
        EXPECT_EQ(summary["answered"], total);
        EXPECT_EQ(summary["duplicates"].size(), 0u) << summary["duplicates"].dump().substr(0, 500);
        EXPECT_EQ(summary["missing"].size(), 0u) << summary["missing"].dump().substr(0, 500);
        EXPECT_EQ(summary["unexpected"].size(), 0u) << summary["unexpected"].dump().substr(0, 500);
        ASSERT_EQ(all["results"].size(), total);

        std::map<std::string, std::string> kindOf;
        for (const auto& prefix : prefixes)
            for (int i = 0; i < kBatch; ++i)
                kindOf[prefix + std::to_string(i)] = kKinds[static_cast<std::size_t>(i) % kKinds.size()];
        // Answers name the PC that registered on the link.
        const Json deviceId = cloud.WsConnections()[0]["deviceId"];
        EXPECT_TRUE(deviceId.is_string() && !deviceId.get<std::string>().empty()) << deviceId;
        int wrong = 0;
        for (const Json& r : all["results"]) {
            const auto it = kindOf.find(r.value("id", ""));
            const bool right = it != kindOf.end() && r["status"] == "unsupported" && r["result"].is_null() &&
                               r["error"] == "kind '" + it->second + "' 미지원" && r["deviceId"] == deviceId;
            if (!right && ++wrong <= 5) ADD_FAILURE() << r.dump();
        }
        EXPECT_EQ(wrong, 0);
    }

    DevCloud cloud;

  private:
    ScopedEnv _trust;
};

TEST_F(WorkerLoadTest, EveryCommandOfALoadIsAnsweredOnceAndMemoryStaysFlat) {
    auto engine = Start();
    Watch watch;

    PushBatch(*engine, "a", 0, watch);
    ExpectAllAnsweredOnce({"a"});
    const double afterFirstKb = lumi::testing::ResidentKb(engine->pid());

    // A second equal batch, past the duplicate filter's memory of ids, must not cost the memory of
    // the first again.
    PushBatch(*engine, "b", kBatch, watch);
    ExpectAllAnsweredOnce({"a", "b"});
    const double afterSecondKb = lumi::testing::ResidentKb(engine->pid());

    EXPECT_EQ(watch.maxCommands, 2 * kBatch);
    // One link throughout: a reconnect would mean the load broke it.
    EXPECT_EQ(watch.relays, std::set<std::string>{"연결됨"});
    EXPECT_EQ(cloud.Admin("GET", "ws/connections?all=1").size(), 1u);
    // The shared pool's ceiling holds however many commands wait for the lock.
    EXPECT_LT(watch.maxThreads, 128) << "threads";
    RecordProperty("max_threads", std::to_string(watch.maxThreads));
    RecordProperty("rss_kb_after_first", std::to_string(afterFirstKb));
    RecordProperty("rss_kb_after_second", std::to_string(afterSecondKb));
#ifndef LUMI_LOAD_SANITIZED
    // Only a leak of every command trips this; allocator noise is far smaller.
    EXPECT_GT(afterFirstKb, 0);
    EXPECT_LT(afterSecondKb - afterFirstKb, 50.0 * 1024) << afterFirstKb << " kB then " << afterSecondKb;
#endif

    // Still alive and answering the host.
    engine->ReadAvailable(milliseconds(300));
    engine->WriteLine(R"({"cmd":"selectOrg","orgId":"org-1"})");
    const Json status = NextOf(*engine, "status");
    EXPECT_EQ(status["commands"], 2 * kBatch);
    EXPECT_EQ(status["relay"], "연결됨");
}

}  // namespace
}  // namespace lumi::host
