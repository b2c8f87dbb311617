// Input latency and cost: from a tagged key event pushed on the window thread to the
// first GetNpadState read of a guest thread, polling in a tight loop, that shows its
// bit (median and 99th percentile, as counters in microseconds; the aim is below 1 ms
// at the 99th percentile, so input never costs the game a frame); and one
// input_npad_state call (aim: below 1 us).
#include "input/input.h"

#include "dispatch.h"
#include "layout.h"
#include "plat.h"

#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

uint64_t guest_memory() {
    static uint64_t at = [] {
        if (!plat_reserve_guest(GUEST_WINDOW_LO, GUEST_WINDOW_HI)) abort();
        uint64_t a = GUEST_HEAP_BASE;
        plat_commit(a, 0x1000);
        return a;
    }();
    return at;
}

void BM_NpadState(benchmark::State &state) {
    uint64_t memory = guest_memory();
    for (auto _ : state) input_npad_state(memory, 0);
}
BENCHMARK(BM_NpadState);

// One pass of the window's loop over what is queued.
void loop_pass() {
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        if (input_user_blocked(&e)) continue;
        input_pointer_event(&e);
        input_handle_event(&e);
    }
}

void BM_KeyToGuestRead(benchmark::State &state) {
    setenv("VXRECOMP_NO_USER_INPUT", "1", 1);
    if (SDL_Init(SDL_INIT_EVENTS) != 0) {
        state.SkipWithError("SDL's events don't start");
        return;
    }
    uint64_t memory = guest_memory();
    GuestFn read = hle_lookup_impl("_ZN2nn3hid12GetNpadStateEPNS0_16NpadFullKeyStateERKj");
    memset(reinterpret_cast<void *>(memory + 0x100), 0, 4);
    std::atomic<int> want{-1}; // the A bit the reader waits for; 2 ends it
    std::atomic<int64_t> seen_ns{0};
    std::thread guest([&] {
        GuestCpu cpu{};
        for (;;) {
            int w = want.load(std::memory_order_acquire);
            if (w == 2) return;
            cpu.x[0] = memory;
            cpu.x[1] = memory + 0x100;
            read(&cpu);
            uint64_t buttons;
            memcpy(&buttons, reinterpret_cast<void *>(memory + 8), 8);
            if (w >= 0 && (int)(buttons & 1) == w) {
                seen_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
                want.store(-1, std::memory_order_release);
            }
        }
    });
    std::vector<double> samples;
    bool down = false;
    for (auto _ : state) {
        down = !down;
        SDL_Event e{};
        e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.windowID = INPUT_TEST_TAG;
        e.key.keysym.scancode = SDL_SCANCODE_SPACE; // A's key
        auto start = Clock::now();
        want.store(down ? 1 : 0, std::memory_order_release);
        SDL_PushEvent(&e);
        loop_pass();
        while (want.load(std::memory_order_acquire) != -1) {
        }
        double us = (seen_ns.load() - start.time_since_epoch().count()) / 1000.0;
        samples.push_back(us);
        state.SetIterationTime(us / 1e6);
    }
    want.store(2);
    guest.join();
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        state.counters["median_us"] = samples[samples.size() / 2];
        state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    }
}
BENCHMARK(BM_KeyToGuestRead)->UseManualTime()->Iterations(5000);

} // namespace

BENCHMARK_MAIN();
