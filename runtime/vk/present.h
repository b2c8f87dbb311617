/* The graphics' frame clock: how many of the game's frames have been presented. */
#ifndef QUILL_VK_PRESENT_H
#define QUILL_VK_PRESENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Frames presented so far; any thread may read it. */
uint64_t renderer_present_count(void);

#ifdef __cplusplus
}
#endif
#endif
