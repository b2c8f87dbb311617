/* The profilers bound to presented frames: the guest function profiler (entry counts,
 * backtraces on chosen functions, one thread's call trace) and the host sampler of the
 * graphics thread. Each is switched on by its environment variable and driven once per
 * presented frame; the frame timeline is timeline.h's. */
#ifndef QUILL_FNPROF_H
#define QUILL_FNPROF_H

#include "kernel_thread.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* While set, generated code calls fnprof_hit at every guest function entry. */
extern int g_fnprof;
/* x0 at the first report of the backtrace list's first address. */
extern uint64_t g_bt_first_x0;

/* A guest function was entered from `lr` with `x0`; any guest thread, no lock. */
void fnprof_hit(uint64_t address, uint64_t lr, uint64_t x0);
/* The thread's last function entered while profiling and its return address; false
 * when the profiler saw none on it. */
bool fnprof_last(GuestThread *thread, uint64_t *fn, uint64_t *from);

/* Per presented frame, on the presenting thread. */
void fnprof_frame(uint64_t frame);
/* Samples the host stacks of the thread that calls it (the graphics thread). */
void fnprof_sample_frame(uint64_t frame);

/* "%ld:%ld" as the frame variables are written; false for anything else. */
bool prof_range_parse(const char *text, long *first, long *second);

#ifdef __cplusplus
}
#endif
#endif
