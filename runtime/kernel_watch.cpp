// The watchdogs run on plain host threads and never wait on g_klock for long: a
// stuck kernel lock must not keep the report from being written.
#include "kernel_watch.h"

#include "env.h"
#include "fnprof.h"
#include "hle/audio.h"
#include "kernel.h"
#include "layout.h"
#include "loader.h"
#include "log.h"
#include "plat.h"
#include "vk/present.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

namespace {

constexpr uint64_t kMs = 1000000ull;
constexpr uint64_t kSecond = 1000000000ull;
// Bounds a walk up a guest stack, whose links may be garbage in a hung thread.
constexpr int kMaxFrames = 24;
constexpr int kShortReports = 16;
constexpr int kMaxLoads = 8;
// Beyond this a watchdog period means "practically never"; it keeps deadlines finite.
constexpr double kLongestSeconds = 1e6;

uint64_t frames_presented() {
    return renderer_present_count();
}

// Relaxed order is enough, because only the number is used and no other data is read on the
// strength of it.
uint64_t audio_ticks() {
    return __atomic_load_n(&g_audio_ticks, __ATOMIC_RELAXED);
}

// The test is written as a negated comparison so that NaN also gives 0. The cap keeps the product
// at 1e15, well inside 64 bits.
uint64_t to_ns(double seconds) {
    if (!(seconds > 0)) return 0;
    return (uint64_t)(std::fmin(seconds, kLongestSeconds) * 1e9);
}

// Never returns null, so the result can go straight to a %s.
const char *symbol(uint64_t address, uint64_t *offset) {
    *offset = 0;
    const char *name = loader_symbol_at(address, offset);
    return name ? name : "?";
}

// The order of the words follows the KWAIT_ values. A kind read without the lock can be anything,
// hence the range test.
const char *wait_word(uint32_t kind) {
    static const char *const words[] = {"run", "mutex", "condvar", "arbiter"};
    return kind < 4 ? words[kind] : "?";
}

// Follows the AArch64 frame records: word 0 of each is the caller's frame, word 1 the return
// address. A misaligned, out-of-window or unreadable frame ends the walk quietly.
void dump_frames(uint64_t frame) {
    for (int n = 0; n < kMaxFrames; n++) {
        uint64_t words[2];
        if (frame % 8 || frame < GUEST_WINDOW_LO || frame + 16 > GUEST_WINDOW_HI ||
            !kernel_peek_guest(frame, words, sizeof words))
            return;
        uint64_t offset;
        const char *name = symbol(words[1], &offset);
        rt_log("[hang]     #%d %llx %s+%llx\n", n, (unsigned long long)words[1], name, (unsigned long long)offset);
        // The stack grows down, so a caller's record lies higher. Insisting on that ends the walk
        // at a zero link and keeps a corrupt chain from looping.
        if (words[0] <= frame) return;
        frame = words[0];
    }
}

// A running thread's registers change under the reader, lock or not: the dump is a
// snapshot by design, read without the race detector.
#define QUILL_SNAPSHOT_READ __attribute__((no_sanitize("thread")))

// Writes one thread's wait state, last profiled function, registers and call chain. The values may
// not belong to the same instant if the thread is running.
QUILL_SNAPSHOT_READ void dump_thread(GuestThread *t) {
    uint64_t offset;
    const char *entry = symbol(t->entry, &offset);
    rt_log("[hang] thread %x prio %d entry %llx (%s) %s%s wait_addr %llx\n", t->handle, t->priority,
           (unsigned long long)t->entry, entry, wait_word(t->wait_kind), t->in_sync_wait ? " +sync" : "",
           (unsigned long long)t->wait_address);
    uint64_t fn = 0, from = 0;
    if (fnprof_last(t, &fn, &from)) {
        uint64_t fn_offset, from_offset;
        const char *fn_name = symbol(fn, &fn_offset);
        const char *from_name = symbol(from, &from_offset);
        rt_log("[hang]   last fn %llx %s+%llx (from %llx %s+%llx)\n", (unsigned long long)fn, fn_name,
               (unsigned long long)fn_offset, (unsigned long long)from, from_name, (unsigned long long)from_offset);
    }
    const GuestCpu &c = t->cpu;
    const char *lr = symbol(c.x[30], &offset);
    rt_log("[hang]   pc %llx lr %llx %s+%llx sp %llx x0 %llx x1 %llx x2 %llx\n", (unsigned long long)c.pc,
           (unsigned long long)c.x[30], lr, (unsigned long long)offset, (unsigned long long)c.sp,
           (unsigned long long)c.x[0], (unsigned long long)c.x[1], (unsigned long long)c.x[2]);
    // x29 is the frame pointer by the AArch64 calling convention, just as x30 above is the link
    // register.
    dump_frames(c.x[29]);
}

// The guest's own name for the thread: thread-local word 0x1F8 is its thread object,
// whose word 0x1A0 is the name.
void guest_thread_name(const GuestThread *t, char *out, size_t size) {
    // Every early return below leaves this placeholder in place.
    snprintf(out, size, "?");
    uint64_t object = 0, name = 0;
    if (!kernel_peek_guest(t->tls + 0x1F8, &object, 8) || !guest_in_window(object) ||
        object + 0x1A0 + 64 > GUEST_WINDOW_HI)
        return;
    if (!kernel_peek_guest(object + 0x1A0, &name, 8) || !guest_in_window(name) || name + 64 > GUEST_WINDOW_HI) return;
    // A short name may end a page whose successor the guest cannot read: read up to
    // the page end first, and past it only when the name goes on.
    char text[32] = {};
    // At most 31 bytes are read, so the last zero of text always ends the string. For a name at
    // page offset 0xFF0, head is min(31, 16) = 16 and the other 15 bytes are read only if those 16
    // hold no zero.
    size_t head = std::min<size_t>(sizeof text - 1, 0x1000 - (name & 0xFFF));
    if (!kernel_peek_guest(name, text, head) || !text[0]) return;
    if (!memchr(text, 0, head) && head < sizeof text - 1 &&
        !kernel_peek_guest(name + head, text + head, sizeof text - 1 - head))
        text[head] = 0;
    snprintf(out, size, "%s", text);
}

// Gives the CPU time the host thread has used, not wall time. The thread's pthread_t must still be
// valid, which kernel_thread_loads ensures by holding g_klock and skipping ended threads.
bool host_cpu_ns(const GuestThread *t, uint64_t *ns) {
    clockid_t clock;
    struct timespec ts;
    if (!t->has_host || pthread_getcpuclockid(t->host, &clock) != 0 || clock_gettime(clock, &ts) != 0) return false;
    *ns = (uint64_t)ts.tv_sec * kSecond + (uint64_t)ts.tv_nsec;
    return true;
}

struct Load {
    double percent;
    char name[32];
};

typedef void (*WatchBody)(double);
struct WatchStart {
    WatchBody body;
    double value;
};

void *watch_main(void *arg) {
    // The new thread owns the heap block. It copies and frees it first, since a watchdog body may
    // never return.
    WatchStart start = *static_cast<WatchStart *>(arg);
    delete static_cast<WatchStart *>(arg);
    start.body(start.value);
    return nullptr;
}

void start_watch(WatchBody body, double value, const char *what) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Nobody joins a watchdog, so it must be detached for its resources to be released if it ends.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t host;
    auto *start = new WatchStart{body, value};
    int err = pthread_create(&host, &attr, watch_main, start);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        // No thread was made to take over the block, so it is still owned here.
        delete start;
        // The game runs on without it; only the diagnosis is lost.
        rt_log("[hang] could not start the %s watchdog (%d)\n", what, err);
    }
}

} // namespace

// Guest memory a dump may find in any state: only committed pages, and through the
// kernel so that a page made inaccessible gives an error instead of a fault.
bool kernel_peek_guest(uint64_t address, void *out, uint64_t length) {
    // Comparing the length with the room left, rather than adding it to the address, cannot
    // overflow.
    if (address < GUEST_WINDOW_LO || address > GUEST_WINDOW_HI || length > GUEST_WINDOW_HI - address) return false;
    return plat_is_committed(address, length) && plat_peek(reinterpret_cast<const void *>(address), out, length);
}

// The first two values are seconds and the third milliseconds. kernel_watch_start leaves out a
// watchdog whose value is not above 0.
KernelWatchPlan kernel_watch_plan(void) {
    KernelWatchPlan p;
    // The watchdogs take no part in the settings file, so a bad value only gets a line.
    p.hang_dump_s = env_number_tagged("hang", "VXRECOMP_HANG_DUMP", 0);
    p.stall_s = env_number_tagged("hang", "VXRECOMP_STALL_DUMP", 10);
    p.short_ms = env_number_tagged("hang", "VXRECOMP_SHORT_STALL_MS", 300);
    return p;
}

namespace {
std::atomic<bool> s_watch_started{false};
}

// Claims the start flag so that a later kernel_watch_start does nothing. Watchdogs already running
// are not stopped.
void kernel_watch_off(void) { s_watch_started.store(true); }

void kernel_watch_start(void) {
    // The atomic exchange lets one caller through, even when several threads call at once.
    if (s_watch_started.exchange(true)) return;
    KernelWatchPlan p = kernel_watch_plan();
    if (p.hang_dump_s > 0) start_watch(kernel_hang_dump_thread, p.hang_dump_s, "hang dump");
    if (p.stall_s > 0) start_watch(kernel_stall_thread, p.stall_s, "stall");
    if (p.short_ms > 0) start_watch(kernel_short_stall_thread, p.short_ms, "short stall");
}

// Dumps periodically whether or not frames arrive. The period is counted from the end of the
// previous dump.
void kernel_hang_dump_thread(double seconds) {
    uint64_t period = to_ns(seconds);
    // A period of 0 would turn the loop into an unbroken stream of dumps.
    if (!period) return;
    for (;;) {
        plat_sleep_until_ns(plat_now_ns() + period);
        kernel_dump_threads(false);
    }
}

void kernel_stall_begin(KernelStallWatch *w, uint64_t now_ns, uint64_t count) {
    w->count = count;
    w->since_ns = now_ns;
    w->dumped = false;
}

// Returns true once per stall; a changed count restarts the clock and arms it again. With a limit
// of 10 s and a count unchanged since 100 s, a check at 110 s is still false and one at 111 s is
// true.
bool kernel_stall_check(KernelStallWatch *w, uint64_t now_ns, uint64_t count, double seconds) {
    if (count != w->count) {
        kernel_stall_begin(w, now_ns, count);
        return false;
    }
    // A count of 0 means that nothing has been presented yet, so a long start-up is not taken for
    // a stall.
    if (count == 0 || w->dumped || now_ns - w->since_ns <= to_ns(seconds)) return false;
    w->dumped = true;
    return true;
}

void kernel_stall_thread(double seconds) {
    if (!(seconds > 0)) return;
    KernelStallWatch w;
    uint64_t next = plat_now_ns();
    kernel_stall_begin(&w, next, frames_presented());
    for (;;) {
        // Stepping from the previous deadline rather than from now keeps the time spent on a check
        // from adding up.
        next += kSecond;
        plat_sleep_until_ns(next);
        uint64_t count = frames_presented();
        if (kernel_stall_check(&w, plat_now_ns(), count, seconds)) {
            rt_log("[hang] no frame presented for %.0f s (frame %llu): guest threads\n", seconds,
                   (unsigned long long)count);
            kernel_dump_threads(false);
        }
    }
}

void kernel_short_begin(KernelShortWatch *w, uint64_t now_ns, uint64_t count) {
    *w = KernelShortWatch{};
    w->count = count;
    w->since_ns = now_ns;
}

// Reports a stall once, then its end when the count next changes. With ms at 300 and checks every
// 25 ms, a frame seen at 0 gives KSHORT_STALL at 325, and the next one, seen at 500, gives
// KSHORT_RECOVERED with waited_ms at 500.
int kernel_short_check(KernelShortWatch *w, uint64_t now_ns, uint64_t count, uint64_t audio, double ms) {
    double waited = (double)(now_ns - w->since_ns) / 1e6;
    if (count != w->count) {
        // Must be read before the flag is cleared below, as it decides whether this frame ends a
        // reported stall.
        bool was = w->reported;
        w->waited_ms = waited;
        w->audio_since = audio - w->audio;
        w->audio = audio;
        w->count = count;
        w->since_ns = now_ns;
        w->reported = false;
        return was ? KSHORT_RECOVERED : KSHORT_NONE;
    }
    if (w->reported || !(waited > ms)) return KSHORT_NONE;
    w->reported = true;
    w->waited_ms = waited;
    w->audio_since = audio - w->audio;
    return KSHORT_STALL;
}

void kernel_short_stall_thread(double milliseconds) {
    if (!(milliseconds > 0)) return;
    KernelShortWatch w;
    uint64_t next = plat_now_ns();
    kernel_short_begin(&w, next, frames_presented());
    // Only stalls count towards the limit; once it is reached the loop ends and the watchdog
    // thread returns.
    for (int reports = 0; reports < kShortReports;) {
        next += 25 * kMs;
        plat_sleep_until_ns(next);
        uint64_t count = frames_presented();
        int what = kernel_short_check(&w, plat_now_ns(), count, audio_ticks(), milliseconds);
        if (what == KSHORT_RECOVERED) {
            rt_log("[stall] frame %llu came after %.0f ms; the sound made %llu frames meanwhile\n",
                   (unsigned long long)count, w.waited_ms, (unsigned long long)w.audio_since);
        } else if (what == KSHORT_STALL) {
            // Only probes the lock for the report. It is released at once because
            // kernel_dump_threads tries to take it itself.
            bool held = pthread_mutex_trylock(&g_klock) != 0;
            if (!held) pthread_mutex_unlock(&g_klock);
            rt_log("[stall] no frame for %.0f ms (frame %llu; kernel lock %s; sound frames since: %llu): the "
                   "running guest threads\n",
                   w.waited_ms, (unsigned long long)count, held ? "HELD" : "free", (unsigned long long)w.audio_since);
            kernel_dump_threads(true);
            reports++;
        }
        // A late wake-up (a suspended process) must not turn into a burst of checks.
        uint64_t now = plat_now_ns();
        if (now > next + kSecond) next = now;
    }
}

// With running_only, waiting threads are just counted and unstarted or ended ones skipped;
// otherwise every thread is dumped.
QUILL_SNAPSHOT_READ void kernel_dump_threads(bool running_only) {
    // A short-stall report tries once, to catch the threads while they are still stalled. A full
    // dump makes 300 tries with 10 ms between them, about 3 s, before it reads without the lock.
    int tries = running_only ? 1 : 300;
    bool locked = false;
    for (int i = 0; i < tries; i++) {
        if (pthread_mutex_trylock(&g_klock) == 0) {
            locked = true;
            break;
        }
        if (i + 1 < tries) plat_sleep_until_ns(plat_now_ns() + 10 * kMs);
    }
    if (!locked) rt_log("[hang] (kernel lock held: reading the threads without it)\n");
    rt_log("[hang] ---- threads\n");
    // Slot 0 is free for handle waits because KWAIT_NONE is never counted; the other slots are
    // indexed by wait kind.
    int waiting[4] = {}; // GPU sync, mutex, condvar, arbiter
    for (GuestThread *t = kernel_thread_list(); t; t = t->all_next) {
        if (running_only) {
            if (!t->started || t->exited) continue;
            if (t->in_sync_wait) {
                waiting[0]++;
                continue;
            }
            if (t->wait_kind != KWAIT_NONE) {
                if (t->wait_kind < 4) waiting[t->wait_kind]++;
                continue;
            }
        }
        dump_thread(t);
    }
    if (running_only)
        rt_log("[hang]   (waiting: %d on a mutex, %d on a condvar, %d on an arbiter, %d on a GPU sync)\n", waiting[1],
               waiting[2], waiting[3], waiting[0]);
    if (locked) pthread_mutex_unlock(&g_klock);
}

// Lists the busiest threads by their share of one host core since the previous call, with
// `seconds` as the length of that interval. The buffer ends up as an empty string when no thread
// reaches 1 %.
void kernel_thread_loads(double seconds, char *buffer, uint64_t size) {
    if (!buffer || size == 0) return;
    buffer[0] = 0;
    Load loads[kMaxLoads];
    int n = 0;
    pthread_mutex_lock(&g_klock);
    for (GuestThread *t = kernel_thread_list(); t; t = t->all_next) {
        uint64_t now;
        // Under g_klock a started thread that has not ended is still on its host thread.
        if (!t->started || t->exited || !host_cpu_ns(t, &now)) continue;
        double percent = 0;
        // Nanoseconds / 1e7 / seconds is a percentage: 1.5e9 ns used over 2 s gives 75.
        if (seconds > 0 && now > t->last_cpu_ns) percent = (double)(now - t->last_cpu_ns) / 1e7 / seconds;
        // Stored before the filter below, so that a quiet thread's next sample also covers one
        // interval only.
        t->last_cpu_ns = now;
        if (!(percent >= 1)) continue;
        int at = n;
        while (at > 0 && loads[at - 1].percent < percent) at--;
        // The list is full and this thread is no busier than the last entry.
        if (at >= kMaxLoads) continue;
        if (n < kMaxLoads) n++;
        // n already counts the new entry. Inserting at 1 into three entries makes n 4 and moves
        // two; in a full list the last entry is overwritten.
        memmove(&loads[at + 1], &loads[at], sizeof(Load) * (size_t)(n - 1 - at));
        loads[at].percent = percent;
        guest_thread_name(t, loads[at].name, sizeof loads[at].name);
    }
    pthread_mutex_unlock(&g_klock);
    size_t used = 0;
    for (int i = 0; i < n; i++) {
        char entry[96];
        int len = snprintf(entry, sizeof entry, "%s%.31s %.0f%%", i ? ", " : "", loads[i].name, loads[i].percent);
        // An entry that does not fit with its terminator is left out whole, and the list ends
        // there. With 12 bytes left, a 12-character entry is refused.
        if (len < 0 || (size_t)len >= sizeof entry || (size_t)len >= size - used) break;
        memcpy(buffer + used, entry, (size_t)len + 1);
        used += (size_t)len;
    }
}
