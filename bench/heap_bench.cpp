// A wrapped heap allocation (nn::mem::StandardAllocator::Allocate through its host
// replacement) beside a direct call of the same SDK function; the wrapper's cost is
// the difference.
#include "../tests/support/guest_sdk.h"

#include "dispatch.h"

#include <benchmark/benchmark.h>

namespace {

const char *const kAllocate = "_ZN2nn3mem17StandardAllocator8AllocateEm";

uint64_t g_next = 0x7240000000;
__attribute__((noinline)) void sdk_allocate(GuestCpu *cpu) {
    cpu->x[0] = g_next += 0x40;
    benchmark::DoNotOptimize(cpu);
}

GuestSdk &sdk() {
    static GuestSdk s({{kAllocate, sdk_allocate}});
    return s;
}

void BM_DirectSdkAllocate(benchmark::State &state) {
    const uint64_t address = sdk().address(0);
    GuestCpu cpu = {};
    for (auto _ : state) {
        cpu.x[0] = 0x7240100000, cpu.x[1] = 0x40, cpu.x[30] = 0x7640001234;
        guest_call(&cpu, address);
        benchmark::DoNotOptimize(cpu.x[0]);
    }
}
BENCHMARK(BM_DirectSdkAllocate);

void BM_WrappedAllocate(benchmark::State &state) {
    sdk();
    GuestFn wrapper = hle_lookup_impl(kAllocate);
    GuestCpu cpu = {};
    for (auto _ : state) {
        cpu.x[0] = 0x7240100000, cpu.x[1] = 0x40, cpu.x[30] = 0x7640001234;
        wrapper(&cpu);
        benchmark::DoNotOptimize(cpu.x[0]);
    }
}
BENCHMARK(BM_WrappedAllocate);

} // namespace

BENCHMARK_MAIN();
