// The renderer's heaviest effects against the 5 ms frame (240 samples at 48 kHz): a
// 6-channel I3DL2 reverb and a 6-channel delay on one mix, run the way the frame step
// runs them; and how late the simple audio output hands back a buffer against the
// buffer's own duration, without a sound device (the clock's pace).
#include "hle/audout.h"
#include "hle/audren.h"

#include "../tests/hle/audren_wire.h"
#include "bench_guest.h"
#include "plat.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const uint32_t N = 240;

uint32_t q14(double v) {
    return (uint32_t)(int32_t)(v * 16384);
}

// One renderer with a 12-buffer final mix and one 6-channel effect of `type` from
// buffers 0-5 into 6-11.
AudioRenderer *rig(uint8_t type) {
    wire::Params p;
    p.effects = 1;
    std::vector<uint8_t> params = p.bytes();
    AudioRenderer *r = audren_create_tables(params.data());
    wire::Mix mix = wire::passing_mix(0, 12, -1);
    wire::Update u;
    u.mixes = {mix};
    std::vector<uint8_t> in = u.bytes();
    std::vector<uint8_t> status(1 << 16);
    audren_update(r, in.data(), in.size(), status.data(), status.size());
    uint8_t e[AUDREN_EFFECT_IN] = {};
    uint8_t *b = e + 0x20;
    e[0] = type;
    e[1] = e[2] = 1;
    for (int c = 0; c < 6; c++) {
        b[c] = (uint8_t)c;
        b[6 + c] = (uint8_t)(6 + c);
    }
    uint16_t six = 6;
    memcpy(b + 0x0C, &six, 2);
    memcpy(b + 0x0E, &six, 2);
    auto put = [&](uint32_t at, uint32_t v) { memcpy(b + at, &v, 4); };
    auto putf = [&](uint32_t at, float v) { memcpy(b + at, &v, 4); };
    if (type == AUDREN_FX_DELAY) {
        put(0x10, 500);
        put(0x14, 350);
        put(0x18, 48000u * 16384u);
        put(0x1C, q14(0.7));
        put(0x20, q14(0.5));
        put(0x24, q14(0.5));
        put(0x28, q14(1));
        put(0x2C, q14(0.3));
        put(0x30, q14(0.2));
    } else {
        put(0x14, 48000);
        const float values[] = {-100, 5000, 1.5f, 0.8f, -1000, -200, 200, 100, 0.01f, 0.01f, 100, 1};
        for (int i = 0; i < 12; i++)
            putf(0x18 + 4 * i, values[i]);
    }
    audren_effect_update(r, 0, e);
    return r;
}

void run_effect(benchmark::State &state, uint8_t type) {
    AudioRenderer *r = rig(type);
    AudrenMix *m = &r->mixes[0];
    uint32_t seed = 1;
    for (uint32_t k = 0; k < 6 * N; k++) {
        seed = seed * 1664525u + 1013904223u;
        m->samples[k] = (float)((int32_t)(seed >> 16) - 32768) * 0.3f;
    }
    for (auto _ : state) {
        audren_effects(r, 0, m);
        benchmark::DoNotOptimize(m->samples[6 * N]);
    }
}

void BM_I3dl2SixChannels(benchmark::State &state) {
    run_effect(state, AUDREN_FX_I3DL2);
}
BENCHMARK(BM_I3dl2SixChannels)->Unit(benchmark::kMicrosecond);

void BM_DelaySixChannels(benchmark::State &state) {
    run_effect(state, AUDREN_FX_DELAY);
}
BENCHMARK(BM_DelaySixChannels)->Unit(benchmark::kMicrosecond);

// Release time past the buffer's duration, for 20 buffers of `range(0)` ms in a row.
void BM_AudoutReleaseLatency(benchmark::State &state) {
    bench_window();
    setenv("VXRECOMP_NO_AUDIO", "1", 1);
    const uint64_t ms = (uint64_t)state.range(0);
    const uint64_t bytes = 48 * ms * 4;
    uint64_t rec = bench_guest_bytes(64 + bytes);
    uint64_t words[5] = {0, rec + 64, bytes, bytes, 0};
    memcpy(reinterpret_cast<void *>(rec), words, sizeof words);
    std::vector<double> late;
    for (auto _ : state) {
        AudioOut *o = audout_create(48000, 2);
        for (int i = 0; i < 20; i++)
            audout_append(o, (uint64_t)i, rec, 40);
        uint64_t start = plat_now_ns();
        __atomic_store_n(&o->state, 0, __ATOMIC_RELAXED);
        for (int got = 0; got < 20;) {
            uint64_t tags[20];
            int n = audout_take_released(o, tags, 20);
            uint64_t now = plat_now_ns();
            for (int i = 0; i < n; i++) {
                double due = (double)(tags[i] + 1) * ms * 1e6;
                late.push_back(((double)(now - start) - due) / 1e6);
            }
            got += n;
            if (n == 0) plat_sleep_until_ns(now + 100000);
        }
        audout_destroy(o);
    }
    std::sort(late.begin(), late.end());
    state.counters["late_median_ms"] = late[late.size() / 2];
    state.counters["late_max_ms"] = late.back();
    state.counters["buffer_ms"] = (double)ms;
}
BENCHMARK(BM_AudoutReleaseLatency)->Arg(5)->Arg(20)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
