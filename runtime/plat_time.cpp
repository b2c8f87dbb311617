// The clock and the sleeps.
#include "plat.h"

#include <cerrno>
#include <ctime>
#include <sys/prctl.h>

namespace {

constexpr uint64_t kSpinNs = 200000;       // the last stretch before a deadline is spun
constexpr uint64_t kEarlyNs = 100000;      // the timer is asked to wake this much early
constexpr uint64_t kShortGuestNs = 50000;  // guest sleeps below this may spin
constexpr uint64_t kBackToBackNs = 5000;   // a longer gap starts a new spin window
constexpr uint64_t kSpinWindowNs = 1000000; // then the processor is given back

thread_local bool t_fine_timer;
thread_local uint64_t t_last_wake, t_window_start;

inline void cpu_pause() { __builtin_ia32_pause(); }

// The thread's timers wake within a microsecond of the asked time instead of the
// default 50 us slack: the spin that follows is what costs, not the early wake.
void fine_timer() {
    if (t_fine_timer) return;
    t_fine_timer = true;
    prctl(PR_SET_TIMERSLACK, 1000ul, 0, 0, 0);
}

timespec to_timespec(uint64_t ns) {
    timespec ts;
    ts.tv_sec = (time_t)(ns / 1000000000ull);
    ts.tv_nsec = (long)(ns % 1000000000ull);
    return ts;
}

} // namespace

uint64_t plat_now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

void plat_sleep_until_ns(uint64_t deadline) {
    for (;;) {
        uint64_t now = plat_now_ns();
        if (now >= deadline) return;
        if (deadline - now < kSpinNs) {
            cpu_pause();
            continue;
        }
        fine_timer();
        timespec wake = to_timespec(deadline - kEarlyNs);
        // Absolute on the same clock as plat_now_ns: an interruption just loops.
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
    }
}

bool plat_guest_sleep_spins(uint64_t now, uint64_t ns, uint64_t last_wake, uint64_t *window_start) {
    if (ns >= kShortGuestNs) return false;
    if (now - last_wake > kBackToBackNs) *window_start = now;
    return now - *window_start < kSpinWindowNs;
}

void plat_sleep_guest(uint64_t ns) {
    uint64_t now = plat_now_ns();
    if (plat_guest_sleep_spins(now, ns, t_last_wake, &t_window_start)) {
        uint64_t end = now + ns;
        while (plat_now_ns() < end) cpu_pause();
    } else {
        fine_timer();
        timespec left = to_timespec(ns < 100 ? 100 : ns); // the host timer's unit is 100 ns
        while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
        }
    }
    t_last_wake = plat_now_ns();
}
