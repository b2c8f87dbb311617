// The frame timeline. Its range is read once, on the presenting thread; the spans
// are logged by the threads that took them.
#include "timeline.h"

#include "env.h"
#include "fnprof.h"
#include "kernel_thread.h"
#include "log.h"
#include "plat.h"

extern "C" {
bool g_timeline;
}

namespace {

struct TimelineRange {
    bool read;
    bool on; // armed or running; off for good once false after reading
    long first;
    long count;
};
TimelineRange s_range;
uint64_t s_start;

double ms_since(uint64_t from, uint64_t to) {
    return ((double)to - (double)from) / 1e6;
}

} // namespace

void timeline_frame(uint64_t frame) {
    TimelineRange &r = s_range;
    if (!r.read) {
        r.read = true;
        r.on = prof_range_parse(env_text("VXRECOMP_TIMELINE"), &r.first, &r.count);
        // A negative count would never reach its end frame and log every frame after.
        if (r.count < 0) r.on = false;
    }
    if (!r.on) return;
    if (r.first >= 0 && frame == (uint64_t)r.first) {
        s_start = plat_now_ns();
        __atomic_store_n(&g_timeline, true, __ATOMIC_RELEASE);
    }
    if (r.count >= 0 && r.first >= 0 && frame == (uint64_t)r.first + (uint64_t)r.count) {
        __atomic_store_n(&g_timeline, false, __ATOMIC_RELEASE);
        r.on = false;
        return;
    }
    if (__atomic_load_n(&g_timeline, __ATOMIC_ACQUIRE))
        rt_log("[time] %8.2f ---- frame %llu presented\n", ms_since(s_start, plat_now_ns()),
               (unsigned long long)frame);
}

void timeline_note(const char *what, uint64_t handle, uint64_t start) {
    uint64_t now = plat_now_ns();
    rt_log("[time] %8.2f thread %x: %s %llx took %.2f ms\n", ms_since(s_start, start), rt_thread_id(),
           what ? what : "?", (unsigned long long)handle, ms_since(start, now));
}
