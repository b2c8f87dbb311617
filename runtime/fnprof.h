/* The function profiler: which guest function each thread entered last. */
#ifndef QUILL_FNPROF_H
#define QUILL_FNPROF_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct GuestThread;

/* The last function the thread entered and the return address it was entered from;
 * false when the profiler has recorded none. */
bool fnprof_last(struct GuestThread *thread, uint64_t *fn, uint64_t *from);

#ifdef __cplusplus
}
#endif
#endif
