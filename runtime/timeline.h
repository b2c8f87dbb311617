/* The frame timeline: a record of supervisor calls and frames over time, written as
 * a profile under build/ when switched on. */
#ifndef QUILL_TIMELINE_H
#define QUILL_TIMELINE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* True while the timeline records. */
extern bool g_timeline;
/* One span from `start` (plat_now_ns) to now. */
void timeline_note(const char *what, uint64_t handle, uint64_t start);

#ifdef __cplusplus
}
#endif
#endif
