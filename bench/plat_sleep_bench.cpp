// Lateness of plat_sleep_until_ns: 1,000 sleeps to deadlines 1 to 5 ms away, median
// and 99th percentile in microseconds (targets: median below 100, p99 below 1,000).
#include "plat.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

void BM_SleepUntilLateness(benchmark::State &state) {
    std::mt19937 random(7);
    std::uniform_int_distribution<uint64_t> span(1000000, 5000000);
    std::vector<double> late_us;
    for (auto _ : state) {
        late_us.clear();
        for (int i = 0; i < 1000; i++) {
            uint64_t deadline = plat_now_ns() + span(random);
            plat_sleep_until_ns(deadline);
            late_us.push_back((double)(plat_now_ns() - deadline) / 1000.0);
        }
    }
    std::sort(late_us.begin(), late_us.end());
    state.counters["median_us"] = late_us[late_us.size() / 2];
    state.counters["p99_us"] = late_us[late_us.size() * 99 / 100];
    state.counters["max_us"] = late_us.back();
}

} // namespace

BENCHMARK(BM_SleepUntilLateness)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
