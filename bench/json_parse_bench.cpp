// How long lumi::json::TryParse takes on hostile and realistic inbound documents, and how much memory the
// process needs meanwhile. Counters: peak_MB is the rise of the resident high-water mark during one parse,
// held_MB what the parsed document keeps resident, x_input both divided by the input size.
#include "lumi/json/json.hpp"
#include "lumi/testing/child_process.hpp"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <malloc.h>
#include <unistd.h>

namespace {

using lumi::json::Json;
using lumi::json::TryParse;

constexpr std::size_t kHostileBytes = 8'800'000;

std::string ManyKeysObject() {
    std::string text = "{";
    for (int i = 0; i < 120'000; ++i) {
        if (i > 0) text += ',';
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i % 10);
    }
    return text + "}";
}

// `[unit,unit,...]` of about kHostileBytes.
std::string RepeatedArray(const std::string& unit) {
    std::string text = "[";
    while (text.size() + unit.size() + 2 < kHostileBytes) {
        if (text.size() > 1) text += ',';
        text += unit;
    }
    return text + "]";
}

// Containers nested as deep as the default limit allows, again and again.
std::string DeepWithinLimit() {
    const int depth = lumi::json::kDefaultMaxDepth - 1;  // the outer array is one level too
    return RepeatedArray(std::string(depth, '[') + std::string(depth, ']'));
}

// A command frame as the worker sends it: a lease, and a payload of table rows with mixed member types.
std::string CommandFrame() {
    Json rows = Json::array();
    std::string text;
    for (int i = 0; text.size() < 5'000'000; ++i) {
        Json row = {
            {"db", "erp"},
            {"table", "sales_order_line"},
            {"pk", std::to_string(100000 + i)},
            {"deleted", i % 17 == 0},
            {"json",
             {{"qty", i % 40},
              {"price", 1250.5 + i},
              {"item", "품목-" + std::to_string(i) + " 스테인리스 볼트 M8x30"},
              {"note", i % 3 == 0 ? Json(nullptr) : Json("납기 확인 필요, 거래처 요청으로 분할 출하")},
              {"tags", {"a", "bb", "ccc"}}}}};
        rows.push_back(std::move(row));
        if (i % 1000 == 999) text = rows.dump();
    }
    Json frame = {
        {"type", "command"},
        {"id", "5f0c1d2e3a4b5c6d7e8f90a1b2c3d4e5"},
        {"kind", "mirrorWrite"},
        {"payload", {{"lease", "eyJhbGciOiJFUzI1NiJ9.eyJzdWIiOiJwYyJ9.c2ln"}, {"rows", std::move(rows)}}},
        {"lease", "x.y.z"}};
    return frame.dump();
}

long Status(const char* field) {
    return lumi::testing::ProcStatus(static_cast<int>(::getpid()), field);
}

// Lets the next VmHWM reading start from the current resident size (Linux 4.0 and later).
void ResetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

void Parse(benchmark::State& state, const std::function<std::string()>& make) {
    const std::string text = make();
    double peakKb = 0;
    double heldKb = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ::malloc_trim(0);  // freed memory of the last round would otherwise hide this round's rise
        ResetPeak();
        const long before = Status("VmRSS:");
        state.ResumeTiming();

        std::optional<Json> doc = TryParse(text);

        state.PauseTiming();
        if (!doc) {
            state.SkipWithError("the document did not parse");
            break;
        }
        peakKb = static_cast<double>(Status("VmHWM:") - before);
        ::malloc_trim(0);  // what the parse freed is not held by the document
        heldKb = static_cast<double>(Status("VmRSS:") - before);
        doc.reset();
        state.ResumeTiming();
    }
    const double inputKb = static_cast<double>(text.size()) / 1024.0;
    state.counters["input_MB"] = inputKb / 1024.0;
    state.counters["peak_MB"] = peakKb / 1024.0;
    state.counters["held_MB"] = heldKb / 1024.0;
    state.counters["peak_x_input"] = peakKb / inputKb;
    state.counters["held_x_input"] = heldKb / inputKb;
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

BENCHMARK_CAPTURE(Parse, ManyKeysObject, ManyKeysObject)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Parse, EmptyArrays, [] { return RepeatedArray("[]"); })->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Parse, EmptyObjects, [] { return RepeatedArray("{}"); })->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Parse, DeepWithinLimit, DeepWithinLimit)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Parse, CommandFrame, CommandFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
