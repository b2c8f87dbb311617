// The handle map's lookups over 50,000 live handles beside std::unordered_map under a
// std::shared_mutex, 10^7 lookups each; and the cost of a guest vkQueueSubmit and of a
// forwarded call (vkGetFenceStatus) beside the same Vulkan call made directly.
#include "vk/device.h"
#include "vk/guest_map.h"

#include "dispatch.h"

#include <benchmark/benchmark.h>

#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace {

constexpr uint64_t kKeys = 50000;

// Pointer-like handles: aligned, spread over a heap-sized range.
std::vector<uint64_t> handles() {
    std::vector<uint64_t> v(kKeys);
    // A fixed seed gives both map benchmarks the same keys in the same order on every run. It must
    // not be zero, since these xorshift steps would then yield only zeros.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint64_t i = 0; i < kKeys; i++) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        // The mask clears the low four bits and i * 16 leaves them clear, so each key is a
        // multiple of 16, within about 4 GiB of the base.
        v[i] = 0x550000000000ull + (x & 0xFFFFFFF0ull) + i * 16;
    }
    return v;
}

void BM_HandleMapLookup(benchmark::State &state) {
    static std::vector<uint64_t> keys = handles();
    // The map is shared by the whole process, so entries from earlier use are dropped before the
    // keys go in.
    vk_guest_map_reset();
    for (uint64_t k : keys) vk_guest_put(k, k + 1);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(vk_guest_get(keys[i]));
        // Wrapping by comparison keeps a division out of the timed loop; 10,000,000 lookups walk
        // the 50,000 keys 200 times.
        if (++i == kKeys) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleMapLookup)->Iterations(10000000);

void BM_UnorderedMapSharedMutexLookup(benchmark::State &state) {
    static std::vector<uint64_t> keys = handles();
    std::unordered_map<uint64_t, uint64_t> map;
    std::shared_mutex lock;
    for (uint64_t k : keys) map[k] = k + 1;
    size_t i = 0;
    for (auto _ : state) {
        // Taken and released on every lookup, so the time includes the lock's own cost, though no
        // other thread contends for it here.
        std::shared_lock guard(lock);
        auto it = map.find(keys[i]);
        benchmark::DoNotOptimize(it == map.end() ? 0 : it->second);
        if (++i == kKeys) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnorderedMapSharedMutexLookup)->Iterations(10000000);

// The device is set up on the first call only; later benchmarks reuse the result, a failure
// included, and then skip themselves.
bool device() {
    static bool ok = vk_headless_init();
    return ok;
}

void BM_DirectQueueSubmit(benchmark::State &state) {
    if (!device()) return state.SkipWithError("no Vulkan device");
    VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
    for (auto _ : state) {
        // Vulkan wants access to a queue serialised by the caller, so the direct call pays for the
        // lock as well. The submission carries no command buffers, which leaves mostly the call's
        // own cost.
        vk_queue_lock();
        benchmark::DoNotOptimize(vkQueueSubmit(g_vk.queue, 1, &si, VK_NULL_HANDLE));
        vk_queue_unlock();
    }
    vkQueueWaitIdle(g_vk.queue);
}
BENCHMARK(BM_DirectQueueSubmit)->Iterations(20000);

void BM_GuestQueueSubmit(benchmark::State &state) {
    if (!device()) return state.SkipWithError("no Vulkan device");
    VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
    GuestFn fn = hle_lookup_impl("vkQueueSubmit");
    GuestCpu cpu = {};
    for (auto _ : state) {
        // Arguments go in x0 to x3 and the result comes back in x0, so the registers are filled
        // again before each call.
        cpu.x[0] = (uint64_t)(uintptr_t)g_vk.queue;
        cpu.x[1] = 1;
        cpu.x[2] = (uint64_t)(uintptr_t)&si;
        cpu.x[3] = 0;
        fn(&cpu);
        benchmark::DoNotOptimize(cpu.x[0]);
    }
    vkQueueWaitIdle(g_vk.queue);
}
BENCHMARK(BM_GuestQueueSubmit)->Iterations(20000);

// Needs device() to have succeeded first. The fence is created unsignalled and never submitted, so
// both status benchmarks ask about the same unchanging state.
VkFence fence() {
    static VkFence f = [] {
        VkFenceCreateInfo fi = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        VkFence made = VK_NULL_HANDLE;
        vkCreateFence(g_vk.dev, &fi, nullptr, &made);
        return made;
    }();
    return f;
}

void BM_DirectFenceStatus(benchmark::State &state) {
    if (!device()) return state.SkipWithError("no Vulkan device");
    VkFence f = fence();
    for (auto _ : state) benchmark::DoNotOptimize(vkGetFenceStatus(g_vk.dev, f));
}
BENCHMARK(BM_DirectFenceStatus)->Iterations(1000000);

void BM_ForwardedFenceStatus(benchmark::State &state) {
    if (!device()) return state.SkipWithError("no Vulkan device");
    VkFence f = fence();
    GuestFn fn = hle_lookup_impl("vkGetFenceStatus");
    GuestCpu cpu = {};
    for (auto _ : state) {
        cpu.x[0] = (uint64_t)(uintptr_t)g_vk.dev;
        cpu.x[1] = (uint64_t)f;
        fn(&cpu);
        benchmark::DoNotOptimize(cpu.x[0]);
    }
}
BENCHMARK(BM_ForwardedFenceStatus)->Iterations(1000000);

} // namespace

BENCHMARK_MAIN();
