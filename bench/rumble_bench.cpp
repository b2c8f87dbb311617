// Rumble latency: from input_set_vibration on a guest-like thread to the virtual pad's
// rumble callback, with the event loop's pump running as it does in the program
// (median and 99th percentile, as counters in microseconds). The pump's own 8 ms
// cadence is part of it: a value waits for the next pass, so values are sent at
// points spread over that cadence.
#include "input/input.h"
#include "input/rumble.h"
#include "settings.h"

#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
std::atomic<int64_t> g_reached{0};

int on_rumble(void *, Uint16 low, Uint16) {
    if (low) g_reached.store(Clock::now().time_since_epoch().count());
    return 0;
}

void BM_VibrationToRumbleCallback(benchmark::State &state) {
    SDL_Init(SDL_INIT_GAMECONTROLLER | SDL_INIT_EVENTS);
    SDL_VirtualJoystickDesc d;
    SDL_zero(d);
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    d.naxes = SDL_CONTROLLER_AXIS_MAX;
    d.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    d.vendor_id = 0x045E;
    d.product_id = 0x0B12;
    d.name = "Xbox Wireless Controller";
    d.Rumble = on_rumble;
    SDL_GameController *pad = SDL_GameControllerOpen(SDL_JoystickAttachVirtualEx(&d));
    g_settings.rumble = true;
    g_settings.rumble_strength = 1;
    input_pad_takes_pointer();
    std::atomic<bool> stop{false};
    std::thread pump([&] {
        while (!stop.load()) {
            rumble_pump(pad, false);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    std::vector<double> us;
    float level = 0.1f;
    int turn = 0;
    for (auto _ : state) {
        // Values arrive at any point of the pump's cadence, not just after a pass.
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::microseconds((turn++ * 2731) % 8000));
        state.ResumeTiming();
        level = level > 0.8f ? 0.1f : level + 0.05f;
        RumbleValue v = {level, 160, 0, 320};
        g_reached.store(0);
        int64_t start = Clock::now().time_since_epoch().count();
        input_set_vibration(0, &v);
        while (g_reached.load() == 0) std::this_thread::yield();
        us.push_back((double)(g_reached.load() - start) / 1000.0);
    }
    stop.store(true);
    pump.join();
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
    SDL_GameControllerClose(pad);
    SDL_Quit();
}
BENCHMARK(BM_VibrationToRumbleCallback)->Iterations(300)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
