/* Watchdogs and thread dumps: host threads that watch the frame clock from the side
 * and write what every guest thread is doing to the log when frames stop coming (a
 * long stall, a short pause, or on a fixed period), and the per-thread CPU loads of
 * the periodic performance line. Everything here only reads kernel state. */
#ifndef QUILL_KERNEL_WATCH_H
#define QUILL_KERNEL_WATCH_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Which watchdogs the environment asks for; 0 leaves one out. */
typedef struct KernelWatchPlan {
    double hang_dump_s; /* VXRECOMP_HANG_DUMP, default 0 */
    double stall_s;     /* VXRECOMP_STALL_DUMP, default 10 */
    double short_ms;    /* VXRECOMP_SHORT_STALL_MS, default 300 */
} KernelWatchPlan;
KernelWatchPlan kernel_watch_plan(void);

/* Starts the planned watchdogs; only the first call in a process acts. */
void kernel_watch_start(void);
/* Keeps the watchdogs from starting in this process, whatever the environment
 * asks: for benchmarks and tools that run the kernel with no frames to present.
 * Call it before kernel_init; watchdogs already running go on. */
void kernel_watch_off(void);

/* The watchdog threads' bodies. The short-stall one ends after 16 reports. */
void kernel_hang_dump_thread(double seconds);
void kernel_stall_thread(double seconds);
void kernel_short_stall_thread(double milliseconds);

/* The stall watchdog's decision, fed once a second: true when a dump is due. */
typedef struct KernelStallWatch {
    uint64_t count, since_ns;
    bool dumped; /* for the stall since `since_ns` */
} KernelStallWatch;
void kernel_stall_begin(KernelStallWatch *w, uint64_t now_ns, uint64_t count);
bool kernel_stall_check(KernelStallWatch *w, uint64_t now_ns, uint64_t count, double seconds);

/* The short-stall watchdog's decision, fed every 25 ms. */
enum { KSHORT_NONE = 0, KSHORT_STALL = 1, KSHORT_RECOVERED = 2 };
typedef struct KernelShortWatch {
    uint64_t count, since_ns, audio;
    bool reported;
    double waited_ms;     /* for a report: since the last new frame */
    uint64_t audio_since; /* for a report: sound frames since then */
} KernelShortWatch;
void kernel_short_begin(KernelShortWatch *w, uint64_t now_ns, uint64_t count);
int kernel_short_check(KernelShortWatch *w, uint64_t now_ns, uint64_t count, uint64_t audio, double ms);

/* Writes every guest thread (or only the running ones, counting the waiting) to
 * the log; reads without g_klock when it cannot be had soon. */
void kernel_dump_threads(bool running_only);

/* Reads guest memory found in any state, without faulting or committing a page;
 * false for what lies outside the window, is uncommitted or was made inaccessible. */
bool kernel_peek_guest(uint64_t address, void *out, uint64_t length);

/* The busiest guest threads since the previous call, `seconds` ago (0: just take
 * the samples), as "name 42%, ..." in `buffer`; always terminated, empty when none. */
void kernel_thread_loads(double seconds, char *buffer, uint64_t size);

#ifdef __cplusplus
}
#endif
#endif
