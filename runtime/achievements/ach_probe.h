/* The achievement probe: a developer aid that, with VXRECOMP_ACH_PROBE set to a run
 * frame, snapshots the guest objects reachable from a few roots three times, 60 frames
 * apart, and logs where given values lie and which words rise like frame timers. It
 * allocates and reads nothing while the variable is unset. (ach_probe itself is
 * declared with the achievements' entry points.) */
#ifndef QUILL_ACHIEVEMENTS_ACH_PROBE_H
#define QUILL_ACHIEVEMENTS_ACH_PROBE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { ACH_PROBE_OBJECTS = 30000, ACH_PROBE_BYTES = 4096 };

/* Entry `entry`'s path, "root%d" then "/%x" per offset down from its root. */
void ach_probe_path(int entry, char out[256]);
/* Test seam: whether any buffer has been made. */
bool ach_probe_allocated(void);

#ifdef __cplusplus
}
#endif
#endif
