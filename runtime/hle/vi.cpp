// The display and graphics-driver SDK functions, and the vertical-sync timer.
#include "hle/vi.h"

#include "dispatch.h"
#include "input/game.h"
#include "kernel.h"
#include "log.h"
#include "plat.h"

#include <atomic>
#include <mutex>
#include <pthread.h>

// Stands in for the guest's display and graphics setup calls and paces its vertical sync. Displays
// and layers are just fresh 256-byte blocks, while the crop and the native window are kept in two
// globals accessed atomically. The first request for the vsync event creates one kernel event and
// a detached thread that signals it; later requests attach a handle of that same event. The pacing
// loop reaches time, sleep, speed and signal only through a VsyncClock, so it can run on another
// clock for a fixed number of ticks.
uint64_t g_layer_crop;
uint64_t g_native_window;

namespace {

std::mutex s_setup; // the first GetDisplayVsyncEvent may come from two threads at once
// Created once under s_setup, before the timer thread starts, which is why that thread can use it
// without taking s_setup.
KernelEvent *s_event;
// Zero means there is no read handle yet. Being atomic, it can be read by vi_vsync_handle without
// the setup lock.
std::atomic<uint32_t> s_read_handle{0};
std::atomic<int> s_timers{0};
std::atomic<int> s_late_lines{0};
std::atomic<uint64_t> s_attach_at{0};

// ---- The timer -------------------------------------------------------------------------

uint64_t real_now(void *) { return plat_now_ns(); }
void real_sleep(void *, uint64_t deadline) { plat_sleep_until_ns(deadline); }
void real_signal(void *) {
    // The signal is raised with the kernel lock held; the lock is taken for each tick alone, not
    // across the sleep.
    pthread_mutex_lock(&g_klock);
    kernel_signal(&s_event->header);
    pthread_mutex_unlock(&g_klock);
}
unsigned real_speed(void *) { return game_speed(); }

void *vsync_timer_thread(void *) {
    plat_thread_realtime();
    plat_thread_perf_core(2);
    const VsyncClock clock = {real_now, real_sleep, real_signal, real_speed, nullptr};
    // Zero ticks means no limit, so this call does not return.
    vi_vsync_run(&clock, 0);
    return nullptr;
}

// ---- Host replacements ---------------------------------------------------------------------

void store64(uint64_t guest_address, uint64_t value) {
    if (guest_address) *reinterpret_cast<uint64_t *>(guest_address) = value;
}

void vi_nothing(GuestCpu *) {}

void vi_new_block(GuestCpu *cpu) {
    store64(cpu->x[0], hle_alloc(256));
    cpu->x[0] = 0;
}

void vi_set_layer_crop(GuestCpu *cpu) {
    // Four 16-bit fields share one word, so a single atomic exchange replaces them together and an
    // atomic reader cannot see half of a new crop. Arguments 0, 0, 1280, 720 pack to
    // 0x02D0050000000000; higher bits of each argument are dropped.
    uint64_t crop = (cpu->x[1] & 0xFFFF) | (cpu->x[2] & 0xFFFF) << 16 | (cpu->x[3] & 0xFFFF) << 32 |
                    (cpu->x[4] & 0xFFFF) << 48;
    __atomic_exchange_n(&g_layer_crop, crop, __ATOMIC_SEQ_CST);
    cpu->x[0] = 0;
}

void vi_get_native_window(GuestCpu *cpu) {
    static std::once_flag once;
    // The block is allocated on the first call only, so each caller gets the same window address.
    std::call_once(once, [] { __atomic_store_n(&g_native_window, hle_alloc(256), __ATOMIC_RELEASE); });
    store64(cpu->x[0], __atomic_load_n(&g_native_window, __ATOMIC_ACQUIRE));
    cpu->x[0] = 0;
}

const char kAttach[] = "_ZN2nn2os33AttachReadableHandleToSystemEventEPNS0_15SystemEventTypeEjbNS0_14EventClearModeE";

void vi_get_display_vsync_event(GuestCpu *cpu) {
    uint32_t read_handle;
    {
        std::lock_guard<std::mutex> hold(s_setup);
        if (!s_event) {
            rt_log("[vi] GetDisplayVsyncEvent: vsync timer started (lr %llx)\n", (unsigned long long)cpu->x[30]);
            uint32_t write_handle = 0, read = 0;
            s_event = kernel_create_event_pair(&write_handle, &read);
            s_read_handle.store(read);
            pthread_t t;
            if (pthread_create(&t, nullptr, vsync_timer_thread, nullptr) == 0) {
                pthread_setname_np(t, "vsync");
                pthread_detach(t);
                s_timers.fetch_add(1);
            } else {
                rt_log("[vi] the vsync timer thread could not start\n");
            }
        } else if (s_read_handle.load() == 0) {
            // Reached when the event exists but its read handle is still zero: handles are
            // requested again for the same event, and no second timer starts.
            kernel_new_handle(&s_event->header); // the write handle first, as for a new pair
            s_read_handle.store(kernel_new_handle(&s_event->header));
        }
        read_handle = s_read_handle.load();
    }
    // An address set through vi_vsync_attach_at takes precedence over the symbol lookup. The setup
    // lock is already released here, so it is not held while guest code runs.
    uint64_t attach = s_attach_at.load();
    if (!attach) attach = guest_sym(kAttach);
    // x0 still holds the caller's event pointer, which is also the first argument of the attach
    // function, so only x1 to x3 are filled in.
    cpu->x[1] = read_handle;
    cpu->x[2] = 0; // the event does not manage (close) the handle
    cpu->x[3] = 1; // auto-clear
    guest_call(cpu, attach);
    cpu->x[0] = 0;
}

} // namespace

uint32_t vi_vsync_handle(void) { return s_read_handle.load(); }
int vi_vsync_timers(void) { return s_timers.load(); }
void vi_vsync_attach_at(uint64_t address) { s_attach_at.store(address); }

// In nanoseconds: speed 1 gives 16666667, about 60 signals a second, and speed 2 gives 8333333.
// Speed 0 has its own fixed period of half a millisecond, which also keeps it out of the division.
uint64_t vi_vsync_period(unsigned speed) { return speed == 0 ? 500000 : 16666667ull / speed; }

void vi_vsync_run(const VsyncClock *clock, uint64_t ticks) {
    uint64_t t = clock->now(clock->user);
    for (uint64_t n = 0; ticks == 0 || n < ticks; n++) {
        // Read anew for each tick, so a speed change takes effect from the next wait.
        uint64_t period = vi_vsync_period(clock->speed(clock->user));
        // The target follows from the previous target, not from the wake-up time, so a sleep that
        // ends 2 ms late does not delay later ticks.
        uint64_t target = t + period;
        clock->sleep_until(clock->user, target);
        uint64_t now = clock->now(clock->user);
        // The first comparison guards the unsigned subtraction against wrapping. At speed 1 the
        // limit is about 50 ms: after a 40 ms delay the schedule stays and short waits catch up,
        // while after 60 ms it restarts from now and the missed ticks are dropped instead of
        // arriving in a burst.
        if (now > target && now - target > 3 * period) {
            if (s_late_lines.fetch_add(1) < 20)
                rt_log("[vi] vsync timer late by %llums (host throttling?)\n",
                       (unsigned long long)((now - target) / 1000000));
            t = now;
        } else {
            t = target;
        }
        clock->signal(clock->user);
    }
}

HLE_IMPL("_ZN2nn2vi10InitializeEv", vi_nothing);
HLE_IMPL("_ZN2nn2vi8FinalizeEv", vi_nothing);
HLE_IMPL("_ZN2nn2vi18OpenDefaultDisplayEPPNS0_7DisplayE", vi_new_block);
HLE_IMPL("_ZN2nn2vi12CloseDisplayEPNS0_7DisplayE", vi_nothing);
HLE_IMPL("_ZN2nn2vi11CreateLayerEPPNS0_5LayerEPNS0_7DisplayE", vi_new_block);
HLE_IMPL("_ZN2nn2vi12DestroyLayerEPNS0_5LayerE", vi_nothing);
HLE_IMPL("_ZN2nn2vi12SetLayerCropEPNS0_5LayerEiiii", vi_set_layer_crop);
HLE_IMPL("_ZN2nn2vi15GetNativeWindowEPPvPNS0_5LayerE", vi_get_native_window);
HLE_IMPL("_ZN2nn2vi20GetDisplayVsyncEventEPNS_2os15SystemEventTypeEPNS0_7DisplayE", vi_get_display_vsync_event);
HLE_IMPL("_ZN2nv18InitializeGraphicsEPvm", vi_nothing);
HLE_IMPL("_ZN2nv16FinalizeGraphicsEv", vi_nothing);
HLE_IMPL("_ZN2nv20SetGraphicsAllocatorEPFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_", vi_nothing);
HLE_IMPL("_ZN2nv28SetGraphicsDevtoolsAllocatorEPFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_", vi_nothing);
