// The vertical-sync timer against the real clock: 600 ticks at speed 1 (10 s), the
// error of each interval against the 16,666,667 ns period (median and 99th
// percentile) and the drift of the last tick from start + 600 periods.
//   build/vsync_bench [ticks]
#include "hle/vi.h"
#include "plat.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

struct Run {
    std::vector<uint64_t> signals;
};
uint64_t now_fn(void *) { return plat_now_ns(); }
void sleep_fn(void *, uint64_t deadline) { plat_sleep_until_ns(deadline); }
void signal_fn(void *user) { static_cast<Run *>(user)->signals.push_back(plat_now_ns()); }
unsigned speed_fn(void *) { return 1; }

} // namespace

int main(int argc, char **argv) {
    uint64_t ticks = argc > 1 ? strtoull(argv[1], nullptr, 10) : 600;
    if (ticks < 2) ticks = 2;
    plat_thread_realtime();
    Run run;
    run.signals.reserve(ticks);
    uint64_t start = plat_now_ns();
    VsyncClock clock = {now_fn, sleep_fn, signal_fn, speed_fn, &run};
    vi_vsync_run(&clock, ticks);
    const double period = (double)vi_vsync_period(1);
    std::vector<double> errors;
    for (size_t i = 1; i < run.signals.size(); i++)
        errors.push_back(std::abs((double)(run.signals[i] - run.signals[i - 1]) - period) / 1e6);
    std::sort(errors.begin(), errors.end());
    double median = errors[errors.size() / 2];
    double p99 = errors[std::min(errors.size() - 1, (size_t)(errors.size() * 0.99))];
    double drift = ((double)run.signals.back() - (double)start - period * (double)ticks) / 1e6;
    printf("vsync timer, %llu ticks at speed 1: interval error median %.3f ms, p99 %.3f ms, max %.3f ms; "
           "drift %.3f ms (one period %.3f ms)\n",
           (unsigned long long)ticks, median, p99, errors.back(), drift, period / 1e6);
    return 0;
}
