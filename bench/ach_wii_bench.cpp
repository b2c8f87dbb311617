// The Wii view against the 16.7 ms frame: rcheevos judging a worst-case set over it, the
// view's reads for such a set alone, and one set-runtime frame (ach_ra_frame) with the set
// not fetched. The worst case: 1,024 virtual objects (an array of 1,023 pointers behind
// one root pointer) and 300 four-byte memory references spread over them, every host
// pointer followed anew each frame.
#include "achievements/ach_wii.h"
#include "input/game.h"
#include "settings.h"

#include "bench_guest.h"

#include <benchmark/benchmark.h>
#include <rcheevos/rc_runtime.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int k_elements = 1023, k_refs = 300;
uint64_t s_array;

uint64_t get_array(uint64_t) { return s_array; }

const WiiViewField b_object_fields[] = {{0, 4, WII_U32, 0, nullptr, nullptr}, {4, 4, WII_U32, 8, nullptr, nullptr}};
const WiiViewType b_object = {"b_object", 16, b_object_fields, 2, 0, 0};
const WiiViewField b_array_fields[] = {{0, 4, WII_POINTER, 0, &b_object, nullptr}};
const WiiViewType b_array = {"b_array", 4 * k_elements, b_array_fields, 1, 4, 8};
const WiiViewField b_root_fields[] = {{0x10000, 4, WII_POINTER, 0, &b_array, get_array}};
const WiiViewType b_root = {"b_root", 0, b_root_fields, 1, 0, 0};

std::vector<uint32_t> s_refs;

void setup() {
    if (!s_refs.empty()) return;
    bench_window();
    game_select("twd2");
    s_array = bench_guest_bytes(8 * k_elements + 16 * k_elements);
    uint64_t objects = s_array + 8 * k_elements;
    for (int i = 0; i < k_elements; i++) {
        uint64_t o = objects + 16 * (uint64_t)i;
        memcpy(reinterpret_cast<void *>(s_array + 8 * (uint64_t)i), &o, 8);
        uint32_t v = (uint32_t)i;
        memcpy(reinterpret_cast<void *>(o), &v, 4);
    }
    ach_wii_root_override(1, &b_root);
    uint8_t b[4];
    ach_wii_read(0x10000, b, 4, nullptr);
    uint32_t array = (uint32_t)b[1] << 16 | b[2] << 8 | b[3];
    // Every element's pointer makes its object; the references read the objects spread
    // over the table, the last ones made (the longest walks) among them.
    std::vector<uint32_t> bases;
    for (int i = 0; i < k_elements; i++) {
        ach_wii_read(array + 4 * (uint32_t)i, b, 4, nullptr);
        bases.push_back(((uint32_t)b[1] << 16 | b[2] << 8 | b[3]));
    }
    for (int r = 0; r < k_refs; r++) s_refs.push_back(bases[(size_t)(k_elements - 1 - r * 3)] + (r & 1) * 4);
}

void BM_WiiViewFrame(benchmark::State &state) {
    setup();
    uint8_t b[4];
    for (auto _ : state) {
        ach_wii_frame();
        for (uint32_t a : s_refs) ach_wii_read(a, b, 4, nullptr);
        benchmark::DoNotOptimize(b);
    }
}
BENCHMARK(BM_WiiViewFrame)->Unit(benchmark::kMicrosecond);

// The set's own work on top: rcheevos over the same 300 references (30 achievements of
// 10 conditions, 32-bit big-endian reads), its reads assembled as the set runtime does.
unsigned bench_peek(unsigned address, unsigned num_bytes, void *) {
    uint8_t b[4] = {};
    ach_wii_read(address, b, num_bytes > 4 ? 4 : num_bytes, nullptr);
    return (unsigned)b[0] | (unsigned)b[1] << 8 | (unsigned)b[2] << 16 | (unsigned)b[3] << 24;
}
void no_event(const rc_runtime_event_t *) {}

void BM_RcheevosFrameOverTheView(benchmark::State &state) {
    setup();
    static rc_runtime_t runtime;
    rc_runtime_init(&runtime);
    for (int a = 0; a < 30; a++) {
        std::string text;
        for (int c = 0; c < 10; c++) {
            char one[40];
            snprintf(one, sizeof one, "%s0xG%06x=%u", c ? "_" : "", s_refs[(size_t)(a * 10 + c)], 0xFFFFFFFFu);
            text += one;
        }
        if (rc_runtime_activate_achievement(&runtime, (unsigned)(1000 + a), text.c_str(), nullptr, 0) != RC_OK) abort();
    }
    for (auto _ : state) {
        ach_wii_frame();
        rc_runtime_do_frame(&runtime, no_event, bench_peek, nullptr, nullptr);
    }
    rc_runtime_destroy(&runtime);
}
BENCHMARK(BM_RcheevosFrameOverTheView)->Unit(benchmark::kMicrosecond);

void BM_SetRuntimeFrame(benchmark::State &state) {
    setup();
    g_settings.achievements = true;
    for (auto _ : state) ach_ra_frame();
}
BENCHMARK(BM_SetRuntimeFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
