// A six-axis read of the fused state while a feeder pushes an accelerometer and a
// gyroscope sample at 1 kHz, as the direct reader does: the read's time (an upper
// bound of its hold of the motion lock) and the feeder's time per sample pair (its
// wait for the reads' holds included), median and 99th percentile as counters in ns.
#include "input/input.h"
#include "input/motion_fuse.h"
#include "input/sixaxis.h"
#include "plat.h"
#include "settings.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

int s_pad;

double percentile(std::vector<uint64_t> &v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return (double)v[std::min(v.size() - 1, (size_t)(p * (double)v.size()))];
}

void BM_SixAxisReadBesideA1kHzFeeder(benchmark::State &state) {
    motion_reset();
    motion_lock();
    g_motion.source_pad = &s_pad;
    motion_unlock();
    input_pad_takes_pointer();
    g_settings.gyro = true;
    g_settings.wiimote = false;
    std::atomic<bool> stop{false};
    std::vector<uint64_t> fed;
    fed.reserve(1 << 16);
    std::thread feeder([&] {
        const float accel[3] = {0.3f, 9.7f, -0.4f};
        float gyro[3] = {0.2f, -0.1f, 0.05f};
        uint64_t next = plat_now_ns();
        while (!stop.load()) {
            next += 1000000;
            plat_sleep_until_ns(next);
            gyro[0] = -gyro[0];
            uint64_t t0 = plat_now_ns();
            motion_sample(MOTION_ACCEL, accel, t0, false);
            motion_sample(MOTION_GYRO, gyro, t0, false);
            fed.push_back(plat_now_ns() - t0);
        }
    });
    std::vector<uint64_t> reads;
    reads.reserve(1 << 20);
    SixAxisState s;
    for (auto _ : state) {
        uint64_t t0 = plat_now_ns();
        sixaxis_state(&s);
        reads.push_back(plat_now_ns() - t0);
        benchmark::DoNotOptimize(s.direction[0][0]);
    }
    stop.store(true);
    feeder.join();
    state.counters["read_p50_ns"] = percentile(reads, 0.5);
    state.counters["read_p99_ns"] = percentile(reads, 0.99);
    state.counters["feed_p50_ns"] = percentile(fed, 0.5);
    state.counters["feed_p99_ns"] = percentile(fed, 0.99);
    state.counters["samples"] = (double)fed.size();
}
BENCHMARK(BM_SixAxisReadBesideA1kHzFeeder)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
