// The audio renderer against its 5 ms frame: the frame step for 96 and 1,024 voices
// (half 16-bit PCM, half DSP-ADPCM, pitch other than 1, both biquads on, two non-zero
// gains), the parse of a large update request, and the pacing of frames by the clock
// without a device (interval median, 99th percentile and drift over 10 s).
#include "hle/audren.h"

#include "../tests/hle/audren_wire.h"
#include "bench_guest.h"
#include "plat.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {


// Builds renderers and update requests by hand and times the renderer's entry points on them.
// renderer reserves the guest window and makes the tables; busy_update then puts the sound in
// guest memory and describes the voices, so a renderer must exist before it is called. The frame
// step sends that request once and times frames alone, the parse benchmark times one larger
// request again and again, and the pacing one sends no request at all.
AudioRenderer *renderer(uint32_t voices, uint32_t submixes = 0, uint32_t splitters = 0, uint32_t destinations = 0) {
    bench_window();
    wire::Params p;
    p.voices = voices;
    p.submixes = submixes;
    p.splitters = splitters;
    p.destinations = destinations;
    std::vector<uint8_t> b = p.bytes();
    return audren_create_tables(b.data());
}

void send(AudioRenderer *r, const wire::Update &u) {
    static std::vector<uint8_t> out(1 << 20);
    std::vector<uint8_t> in = u.bytes();
    audren_update(r, in.data(), in.size(), out.data(), out.size());
}

// Looping voices playing noise-like sound: a PCM16 buffer and an ADPCM one shared.
wire::Update busy_update(uint32_t voices) {
    // The blocks are made on the first call and shared by later requests: bench_guest_bytes only
    // moves forward, so making them per call would take new guest memory each time.
    static uint64_t pcm = 0, adpcm = 0, coefs = 0;
    const uint32_t samples = 48000;
    if (!pcm) {
        pcm = bench_guest_bytes(samples * 2);
        adpcm = bench_guest_bytes(samples / 14 * 8 + 8);
        coefs = bench_guest_bytes(32);
        uint32_t x = 1;
        for (uint32_t i = 0; i < samples; i++) {
            x = x * 1103515245u + 12345u;
            reinterpret_cast<int16_t *>(pcm)[i] = (int16_t)(x >> 17);
        }
        for (uint32_t i = 0; i < samples / 14 * 8; i++) {
            x = x * 1103515245u + 12345u;
            // The first byte of each 8 is the group's header. The mask 0x7B keeps its high nibble
            // at 0 to 7, within the 8 coefficient pairs below, and its low nibble, the scale, at
            // 11 or less.
            reinterpret_cast<uint8_t *>(adpcm)[i] = (uint8_t)(i % 8 == 0 ? (x >> 24) & 0x7B : x >> 24);
        }
        int16_t c[16] = {2048, -1024, 1800, -700, 1500, -400, 1000, 0, 3000, -1500, 500, 200, 2500, -1200, 100, 50};
        memcpy(reinterpret_cast<void *>(coefs), c, sizeof c);
    }
    wire::Update u;
    for (uint32_t i = 0; i < voices; i++) {
        wire::Voice v;
        v.is_new = 1;
        v.format = i % 2 ? 6 : 2;
        v.rate = 32000;
        v.pitch = 1.37f;
        v.volume = 0.5f;
        v.coefficients = i % 2 ? coefs : 0;
        for (auto &q : v.biquad) {
            q.enable = 1;
            q.b[0] = 8000;
            q.b[1] = 4000;
            q.b[2] = 2000;
            q.a[0] = 3000;
            q.a[1] = -2000;
        }
        // ADPCM packs 14 samples into 8 bytes: 48000 / 14 gives 3,428 whole groups, so odd voices
        // end at sample 47,992, where the filled bytes end.
        uint32_t frames = i % 2 ? samples / 14 * 14 : samples;
        v.wave[0] = wire::Wave{i % 2 ? adpcm : pcm, i % 2 ? samples / 14 * 8 : samples * 2, 0, (int32_t)frames, 1, 0, 0,
                               -1, 0, 0, 0};
        v.wave[0].sent = 0;
        v.resource[0] = i;
        u.voices.push_back(v);
        wire::Channel c;
        c.id = i;
        c.volume[0] = 0.7f;
        c.volume[1] = 0.3f;
        u.channels.push_back(c);
    }
    u.mixes.push_back(wire::passing_mix(0, 6, -1));
    u.sinks.resize(1);
    return u;
}

void BM_FrameStep(benchmark::State &state) {
    uint32_t voices = (uint32_t)state.range(0);
    AudioRenderer *r = renderer(voices);
    send(r, busy_update(voices));
    // No start call is made here, so the state is set by hand before frames are stepped.
    r->state = 0;
    std::vector<float> frame(6 * r->sample_count);
    for (auto _ : state) audren_frame(r, frame.data());
    state.counters["frame_ms"] = 5.0;
}
BENCHMARK(BM_FrameStep)->Arg(96)->Arg(1024)->Unit(benchmark::kMicrosecond);

void BM_ParseLargeUpdate(benchmark::State &state) {
    // The tables are sized to the request: 23 submixes and mix 0 make ids 0 to 23, and 256
    // splitters with 4 destinations each use all 1,024, the last taking 1020 to 1023.
    AudioRenderer *r = renderer(1024, 23, 256, 1024);
    wire::Update u = busy_update(1024);
    for (auto &v : u.voices)
        for (int k = 0; k < 4; k++) {
            v.wave[k] = v.wave[0];
            v.wave[k].sent = 0;
        }
    for (int32_t m = 1; m < 24; m++) u.mixes.push_back(wire::passing_mix(m, 2, 0));
    u.splitter_section = true;
    for (uint32_t s = 0; s < 256; s++) u.infos.push_back({s, {4 * s, 4 * s + 1, 4 * s + 2, 4 * s + 3}});
    for (uint32_t d = 0; d < 1024; d++) {
        wire::Destination dest;
        dest.id = d;
        dest.mix = (int32_t)(d % 24);
        dest.volume[d % 2] = 0.5f;
        u.destinations.push_back(dest);
    }
    // Serialised once, outside the loop, so that building the request is not timed. The same bytes
    // go in each time, with the voices still marked is_new.
    std::vector<uint8_t> in = u.bytes(), out(1 << 16);
    for (auto _ : state) audren_update(r, in.data(), in.size(), out.data(), out.size());
    state.counters["request_bytes"] = (double)in.size();
}
BENCHMARK(BM_ParseLargeUpdate)->Unit(benchmark::kMicrosecond);

// 2,000 frames paced by the real clock, as a renderer without a device runs.
void BM_ClockPacing(benchmark::State &state) {
    AudioRenderer *r = renderer(4);
    for (auto _ : state) {
        AudrenOutput o;
        audren_output_start(r, &o);
        const int frames = 2000;
        std::vector<uint64_t> at(frames);
        uint64_t start = plat_now_ns();
        for (int i = 0; i < frames; i++) {
            audren_output_pass(r, &o);
            at[i] = plat_now_ns();
        }
        std::vector<double> gaps;
        for (int i = 1; i < frames; i++) gaps.push_back((double)(at[i] - at[i - 1]) / 1e6);
        std::sort(gaps.begin(), gaps.end());
        state.counters["interval_median_ms"] = gaps[gaps.size() / 2];
        // There are 1,999 gaps, so the median is entry 999 and this is entry 1979.
        state.counters["interval_p99_ms"] = gaps[gaps.size() * 99 / 100];
        // The last of the 2,000 frames is expected 1,999 periods after the start, at 9,995 ms; a
        // last stamp at 9,996.2 ms gives a drift of 1.2.
        state.counters["drift_ms"] = ((double)(at[frames - 1] - start) - (frames - 1) * 5e6) / 1e6;
    }
}
BENCHMARK(BM_ClockPacing)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
