// The display replacements and the vertical-sync timer: the event made once however
// many threads ask, the layer crop's packing, the blocks in guest memory, and the
// timer's targets, catch-up rule and late lines over a made-up clock.
#include "hle/vi.h"

#include "kernel_fixture.h"
#include "temp_dir.h"

#include "hle_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Calls the replaced display functions by symbol with hand-set argument registers and reads their
// answers from x0 or guest memory, then runs the timer's loop directly over a clock that needs no
// real waiting. The first test starts the real timer on a real thread; the last two give
// vi_vsync_run callbacks that record when it signals. Several expectations start from untouched
// process-wide state (no vsync handle, no native window, no late line written yet) that nothing
// here resets, so they hold when each test runs in a process of its own.
GuestCpu call(const char *symbol, std::initializer_list<uint64_t> args) { return call_replaced(symbol, args); }

const char kVsync[] = "_ZN2nn2vi20GetDisplayVsyncEventEPNS_2os15SystemEventTypeEPNS0_7DisplayE";

// The game's AttachReadableHandleToSystemEvent, as the replacement calls it.
struct Attached {
    // Argument registers x0 to x3 of one call. The record differs by thread and is left unchecked,
    // because the threads may arrive in any order.
    uint64_t record, handle, managed, clear_mode;
};
// attach runs on whichever thread made the call, so four push_backs could overlap without this
// lock. The test reads the vector without it, after the joins.
std::mutex g_attached_lock;
std::vector<Attached> g_attached;
void attach(GuestCpu *cpu) {
    std::lock_guard<std::mutex> hold(g_attached_lock);
    g_attached.push_back({cpu->x[0], cpu->x[1], cpu->x[2], cpu->x[3]});
}

TEST(ViVsync, MadeOnceHoweverManyThreadsAsk) {
    EXPECT_EQ(vi_vsync_handle(), 0u);
    EXPECT_EQ(vi_vsync_timers(), 0);
    // Has to come before the threads start, since their calls are expected to end up in attach.
    vi_vsync_attach_at(hle_register("test attach", attach));

    testing::internal::CaptureStderr();
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    // 99 is a value no call should return, so a result that was not stored fails the check for 0.
    std::vector<uint64_t> results(4, 99);
    for (int i = 0; i < 4; i++)
        threads.emplace_back([&, i] {
            // Holds the threads until all four exist. Without it the first could finish its call
            // before the last is created, and the calls would not compete.
            while (!go.load()) {
            }
            // Each thread passes its own record address, 0x100 apart, and writes its own element,
            // so results needs no lock.
            results[i] = call(kVsync, {0x7000001000ull + 0x100 * i, 0}).x[0];
        });
    go.store(true);
    for (std::thread &t : threads) t.join();
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(vi_vsync_timers(), 1);
    EXPECT_EQ(count_of(log, "[vi] GetDisplayVsyncEvent: vsync timer started (lr "), 1) << log;
    uint32_t handle = vi_vsync_handle();
    EXPECT_NE(handle, 0u);
    // Stops here on a wrong count, because the loop below indexes four entries.
    ASSERT_EQ(g_attached.size(), 4u);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(results[i], 0u);
        EXPECT_EQ(g_attached[i].handle, handle);
        EXPECT_EQ(g_attached[i].managed, 0u);
        EXPECT_EQ(g_attached[i].clear_mode, 1u);
    }
    // The timer signals the event at 60 Hz.
    KernelObject *event = handle_get(handle);
    ASSERT_NE(event, nullptr);
    bool signaled = false;
    // Waits at least 200 ms in the worst case, about twelve periods at 60 Hz, and leaves at the
    // first signal seen. The flag is read under the kernel lock because another thread sets it.
    for (int i = 0; i < 200 && !signaled; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pthread_mutex_lock(&g_klock);
        signaled = event->signaled;
        pthread_mutex_unlock(&g_klock);
    }
    EXPECT_TRUE(signaled);
}

TEST(ViDisplay, LayerCropPacksLow16BitsOfEach) {
    // x lands in bits 0 to 15, y in 16 to 31, w in 32 to 47 and h in 48 to 63. 1280 is 0x500 and
    // 720 is 0x2D0, giving 0x02D0050000000000; -1 keeps FFFF and 0x12345 keeps 2345, without
    // spilling into the neighbouring field.
    struct Case {
        int64_t x, y, w, h;
        uint64_t packed;
    } cases[] = {
        {0, 0, 1280, 720, 0x02D0050000000000ull},
        {1, 2, 3, 4, 0x0004000300020001ull},
        {-1, 0x12345, 0, 0, 0x000000002345FFFFull},
    };
    for (const Case &c : cases) {
        GuestCpu cpu = call("_ZN2nn2vi12SetLayerCropEPNS0_5LayerEiiii",
                            {0x7000000100, (uint64_t)c.x, (uint64_t)c.y, (uint64_t)c.w, (uint64_t)c.h});
        EXPECT_EQ(cpu.x[0], 0u);
        EXPECT_EQ(__atomic_load_n(&g_layer_crop, __ATOMIC_SEQ_CST), c.packed) << std::hex << c.packed;
    }
}

TEST(ViDisplay, BlocksAreZeroedGuestMemoryAndTheWindowIsOne) {
    kt::window();
    uint64_t out = kt::scratch(64);
    uint64_t *slot = reinterpret_cast<uint64_t *>(out);
    for (const char *symbol : {"_ZN2nn2vi18OpenDefaultDisplayEPPNS0_7DisplayE",
                               "_ZN2nn2vi11CreateLayerEPPNS0_5LayerEPNS0_7DisplayE"}) {
        *slot = 0;
        // The slot was cleared just before, so a pointer found in it now comes from this call and
        // not from the previous symbol.
        EXPECT_EQ(call(symbol, {out, 0}).x[0], 0u);
        // Must pass before the block is read, because the loop dereferences the guest address
        // directly.
        ASSERT_TRUE(kernel_guest_range(*slot, 256)) << symbol;
        const uint8_t *block = reinterpret_cast<const uint8_t *>(*slot);
        for (int i = 0; i < 256; i++) ASSERT_EQ(block[i], 0) << symbol;
    }
    EXPECT_EQ(g_native_window, 0u);
    call("_ZN2nn2vi15GetNativeWindowEPPvPNS0_5LayerE", {out, 0});
    uint64_t first = *slot;
    // Writes to the second slot, so the first answer stays in place for the comparison.
    call("_ZN2nn2vi15GetNativeWindowEPPvPNS0_5LayerE", {out + 8, 0});
    EXPECT_NE(first, 0u);
    EXPECT_EQ(first, g_native_window);
    EXPECT_EQ(slot[1], first);
    EXPECT_EQ(vi_vsync_handle(), 0u); // none of these starts the timer
    EXPECT_EQ(vi_vsync_timers(), 0);
}

// A clock that jumps to each deadline, late by what the test says for that tick.
struct FakeClock {
    uint64_t now = 1000000000;
    // Time of each signal. Its size is also the index of the current tick for the callbacks below.
    std::vector<uint64_t> signals;
    std::vector<uint64_t> late_by; // per tick, ns past the deadline
    std::vector<unsigned> speeds;  // per tick; the last one stays
    static uint64_t now_fn(void *u) { return static_cast<FakeClock *>(u)->now; }
    // Moves time forward only: a deadline already past leaves now alone, and the tick's lateness
    // is added either way. A deadline of 1016666667 with 2000000 late ends at 1018666667.
    static void sleep_fn(void *u, uint64_t deadline) {
        FakeClock *c = static_cast<FakeClock *>(u);
        size_t tick = c->signals.size();
        if (deadline > c->now) c->now = deadline;
        if (tick < c->late_by.size()) c->now += c->late_by[tick];
    }
    static void signal_fn(void *u) { static_cast<FakeClock *>(u)->signals.push_back(static_cast<FakeClock *>(u)->now); }
    // Speed 1 when no speeds are given; past the end, the index is held at the last entry.
    static unsigned speed_fn(void *u) {
        FakeClock *c = static_cast<FakeClock *>(u);
        size_t tick = c->signals.size();
        return c->speeds.empty() ? 1 : c->speeds[std::min(tick, c->speeds.size() - 1)];
    }
    void run(uint64_t ticks) {
        VsyncClock clock = {now_fn, sleep_fn, signal_fn, speed_fn, this};
        vi_vsync_run(&clock, ticks);
    }
};

TEST(ViVsync, TargetsFollowTheSpeedWithoutDrift) {
    // The periods are 16666667 divided in whole numbers: by 3 that is 5555555, where rounding a
    // 180th of a second would give 5555556. Speed 0 has a fixed period of its own, and a speed
    // above 16666667 divides down to 0.
    EXPECT_EQ(vi_vsync_period(1), 16666667u);
    EXPECT_EQ(vi_vsync_period(2), 8333333u);
    EXPECT_EQ(vi_vsync_period(3), 5555555u);
    EXPECT_EQ(vi_vsync_period(0), 500000u);
    EXPECT_EQ(vi_vsync_period(20000000), 0u);

    FakeClock c;
    c.speeds = {1, 1, 1, 3, 3, 3, 0, 0};
    c.late_by = {0, 2000000, 0, 0, 100, 0, 0, 0}; // small lateness: the next target still follows the last
    uint64_t start = c.now;
    c.run(8);
    ASSERT_EQ(c.signals.size(), 8u);
    const uint64_t p1 = 16666667, p3 = 5555555, p0 = 500000;
    // Each target is the previous target plus the period of that tick's speed, not the previous
    // signal plus it. The second signal comes 2 ms late, yet the third is still due at start + 3 *
    // p1.
    uint64_t targets[] = {start + p1,
                          start + 2 * p1,
                          start + 3 * p1,
                          start + 3 * p1 + p3,
                          start + 3 * p1 + 2 * p3,
                          start + 3 * p1 + 3 * p3,
                          start + 3 * p1 + 3 * p3 + p0,
                          start + 3 * p1 + 3 * p3 + 2 * p0};
    uint64_t late[] = {0, 2000000, 0, 0, 100, 0, 0, 0};
    for (int i = 0; i < 8; i++) EXPECT_EQ(c.signals[i], targets[i] + late[i]) << "tick " << i;
}

TEST(ViVsync, StallGivesOneLateLineAndNoBurst) {
    FakeClock c;
    c.late_by.assign(10, 0);
    c.late_by[3] = 100000000; // 100 ms
    testing::internal::CaptureStderr();
    c.run(10);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(log, "[vi] vsync timer late by 100ms (host throttling?)\n"), 1) << log;
    EXPECT_EQ(count_of(log, "late by"), 1) << log;
    uint64_t stall_end = c.signals[3];
    // After the stall the targets count from its end: tick 4 comes one full period after it, and
    // the roughly six periods lost are not made up.
    for (int i = 4; i < 10; i++) EXPECT_EQ(c.signals[i], stall_end + (uint64_t)(i - 3) * 16666667) << "tick " << i;

    // Three periods late is not yet late; the lines stop after the 20th in the process.
    FakeClock d;
    d.late_by = {3 * 16666667};
    testing::internal::CaptureStderr();
    d.run(2);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("late by"), std::string::npos);
    FakeClock e;
    // 80 ms is beyond three periods (about 50 ms), so each of the 30 ticks counts as late. The
    // targets restart after each one, so the lines keep saying 80ms instead of growing.
    e.late_by.assign(30, 80000000);
    testing::internal::CaptureStderr();
    e.run(30);
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(log, "[vi] vsync timer late by 80ms"), 19) << log; // one was written above
}

} // namespace
