// One fusion step: an accelerometer and a gyroscope sample into the motion fusion,
// each taking the motion lock as the sensor events and the direct reader do (aim:
// below 200 ns a pair, so a 1 kHz reader costs the game nothing worth measuring).
#include "input/motion_fuse.h"

#include <benchmark/benchmark.h>

namespace {

void BM_FusionStep(benchmark::State &state) {
    motion_reset();
    const float accel[3] = {0.3f, 9.7f, -0.4f};
    float gyro[3] = {0.2f, -0.1f, 0.05f};
    uint64_t t = 1000000000;
    for (auto _ : state) {
        t += 1000000;
        gyro[0] = -gyro[0];  // keep it moving, so the still branch is not all it sees
        motion_sample(MOTION_ACCEL, accel, t, false);
        motion_sample(MOTION_GYRO, gyro, t, false);
    }
    benchmark::DoNotOptimize(g_motion.m[0][0]);
}
BENCHMARK(BM_FusionStep);

}  // namespace

BENCHMARK_MAIN();
