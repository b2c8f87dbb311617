// rt_dispatch on a cache hit and on a cache miss over 100,000 sorted entries, beside
// the limit: a plain indirect call through a flat table indexed by address.
#include "dispatch.h"

#include "layout.h"
#include "loader.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr uint64_t kEntries = 100000;
constexpr uint64_t kStride = 0x40; // bytes between entries
constexpr uint64_t kFirst = GUEST_MAIN_BASE + 0x1000;

uint64_t g_calls;
__attribute__((noinline)) void target(GuestCpu *cpu) {
    g_calls++;
    benchmark::DoNotOptimize(cpu);
}

struct Tables {
    std::vector<uint64_t> entries;
    std::vector<GuestFn> fns;
    std::vector<uint8_t> mid;
    uint64_t count = kEntries;
    const uint64_t *e[1];
    const GuestFn *f[1];
    const uint64_t *n[1];
    const uint8_t *m[1];
    GamelibTables t;

    Tables() : entries(kEntries), fns(kEntries, target), mid(kEntries, 0) {
        for (uint64_t i = 0; i < kEntries; i++) entries[i] = kFirst + i * kStride;
        e[0] = entries.data(), f[0] = fns.data(), n[0] = &count, m[0] = mid.data();
        t = {3, GAMELIB_ID, 1, 0, e, f, n, m};
        g_modules[0] = {};
        g_modules[0].name = "main", g_modules[0].base = GUEST_MAIN_BASE;
        g_modules[0].text_size = 0x1000 + kEntries * kStride;
        g_nmodules = 1;
        dispatch_init_tables(&t);
    }
};

Tables &tables() {
    static Tables t;
    return t;
}

void BM_DispatchHit(benchmark::State &state) {
    tables();
    GuestCpu cpu = {};
    uint64_t pc = kFirst + (kEntries / 3) * kStride;
    for (auto _ : state) {
        cpu.pc = pc;
        rt_dispatch(&cpu);
    }
}
BENCHMARK(BM_DispatchHit);

// Addresses 16 KiB apart share one cache entry, so each call replaces the last one's
// entry and misses; they are spread over the whole table.
void BM_DispatchMiss(benchmark::State &state) {
    tables();
    std::vector<uint64_t> pcs;
    for (uint64_t a = kFirst; a < kFirst + kEntries * kStride; a += 0x4000) pcs.push_back(a);
    GuestCpu cpu = {};
    size_t i = 0;
    for (auto _ : state) {
        cpu.pc = pcs[i];
        rt_dispatch(&cpu);
        if (++i == pcs.size()) i = 0;
    }
    state.counters["addresses"] = (double)pcs.size();
}
BENCHMARK(BM_DispatchMiss);

// The limit: one load from a table with a slot per 4-byte guest address.
void BM_FlatTableCall(benchmark::State &state) {
    std::vector<GuestFn> flat(kEntries * kStride / 4, target);
    GuestCpu cpu = {};
    uint64_t pc = kFirst + (kEntries / 3) * kStride;
    for (auto _ : state) {
        cpu.pc = pc;
        benchmark::DoNotOptimize(cpu.pc);
        flat[(cpu.pc - kFirst) >> 2](&cpu);
    }
}
BENCHMARK(BM_FlatTableCall);

} // namespace

BENCHMARK_MAIN();
