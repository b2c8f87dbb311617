// rt_dispatch on a cache hit and on cache misses over 100,000 sorted entries, beside
// their anchors in the same run: a plain indirect call through a flat table indexed
// by address (the limit of a hit), and a plain binary search over the same entries
// with the same addresses (what a miss cost before the search index).
#include "dispatch.h"

#include "layout.h"
#include "loader.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

constexpr uint64_t kEntries = 100000;
constexpr uint64_t kStride = 0x40; // bytes between entries of the even table
constexpr uint64_t kFirst = GUEST_MAIN_BASE + 0x1000;
constexpr size_t kRandomPcs = 1 << 20;

uint64_t g_calls;
__attribute__((noinline)) void target(GuestCpu *cpu) {
    g_calls++;
    benchmark::DoNotOptimize(cpu);
}

// 0: entries kStride apart; 1: gaps drawn from 4 bytes to 1 KiB, so that some
// stretches are dense and others sparse, as functions of very different sizes are.
struct Tables {
    std::vector<uint64_t> entries;
    std::vector<GuestFn> fns;
    std::vector<uint8_t> mid;
    std::vector<uint64_t> random_pcs; // entry addresses in random order
    uint64_t count = kEntries;
    const uint64_t *e[1];
    const GuestFn *f[1];
    const uint64_t *n[1];
    const uint8_t *m[1];
    GamelibTables t;

    explicit Tables(int layout) : entries(kEntries), fns(kEntries, target), mid(kEntries, 0) {
        std::mt19937_64 rng(12);
        uint64_t at = kFirst;
        for (uint64_t i = 0; i < kEntries; i++) {
            entries[i] = at;
            at += layout == 0 ? kStride : 4 * (1 + (rng() % 4 ? rng() % 16 : rng() % 256));
        }
        random_pcs.resize(kRandomPcs);
        for (uint64_t &pc : random_pcs) pc = entries[rng() % kEntries];
        e[0] = entries.data(), f[0] = fns.data(), n[0] = &count, m[0] = mid.data();
        t = {3, GAMELIB_ID, 1, 0, e, f, n, m};
    }

    void use() {
        g_modules[0] = {};
        g_modules[0].name = "main", g_modules[0].base = GUEST_MAIN_BASE;
        g_modules[0].text_size = entries.back() - GUEST_MAIN_BASE + 0x1000;
        g_nmodules = 1;
        dispatch_init_tables(&t);
    }
};

Tables &tables(int layout) {
    static Tables even(0), uneven(1);
    Tables &t = layout == 0 ? even : uneven;
    t.use();
    return t;
}

void BM_DispatchHit(benchmark::State &state) {
    tables(0);
    GuestCpu cpu = {};
    uint64_t pc = kFirst + (kEntries / 3) * kStride;
    for (auto _ : state) {
        cpu.pc = pc;
        rt_dispatch(&cpu);
    }
}
BENCHMARK(BM_DispatchHit);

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

// Addresses 16 KiB apart share one cache entry, so each call replaces the last one's
// entry and misses; they are spread over the whole table, but few enough that the
// search path stays in the processor's cache.
void BM_DispatchMissStride(benchmark::State &state) {
    tables(0);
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
BENCHMARK(BM_DispatchMissStride);

// Entries drawn at random: with 100,000 entries and 4096 cache entries nearly every
// call misses (the even table fills only 256 of the cache's entries).
void dispatch_random(benchmark::State &state, const Tables &t) {
    GuestCpu cpu = {};
    size_t i = 0;
    for (auto _ : state) {
        cpu.pc = t.random_pcs[i];
        rt_dispatch(&cpu);
        i = (i + 1) & (kRandomPcs - 1);
    }
}

void BM_DispatchMissRandom(benchmark::State &state) { dispatch_random(state, tables((int)state.range(0))); }
BENCHMARK(BM_DispatchMissRandom)->Arg(0)->Arg(1);

// The anchor of a miss: std::lower_bound over the whole table, then the call.
void BM_BinarySearchRandom(benchmark::State &state) {
    Tables &t = tables((int)state.range(0));
    GuestCpu cpu = {};
    size_t i = 0;
    const uint64_t *begin = t.entries.data(), *end = begin + t.entries.size();
    for (auto _ : state) {
        cpu.pc = t.random_pcs[i];
        const uint64_t *at = std::lower_bound(begin, end, cpu.pc);
        if (at != end && *at == cpu.pc) t.fns[at - begin](&cpu);
        i = (i + 1) & (kRandomPcs - 1);
    }
}
BENCHMARK(BM_BinarySearchRandom)->Arg(0)->Arg(1);

// The same misses with 100 overrides installed, as the game's hooks are: runs last,
// since overrides are never removed.
void BM_DispatchMissRandomWithOverrides(benchmark::State &state) {
    static bool installed = [] {
        for (uint64_t i = 0; i < 100; i++) hle_override(GUEST_SDK_BASE + 0x1000 + i * 0x40, target, "bench");
        return true;
    }();
    benchmark::DoNotOptimize(installed);
    dispatch_random(state, tables(1));
}
BENCHMARK(BM_DispatchMissRandomWithOverrides);

} // namespace

BENCHMARK_MAIN();
