/* The frame timeline: over a chosen run of presented frames, how long the guest's
 * supervisor calls and GPU waits take, logged as "[time]" lines beside the frames. */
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
/* Per presented frame, on the presenting thread. */
void timeline_frame(uint64_t frame);

#ifdef __cplusplus
}
#endif
#endif
