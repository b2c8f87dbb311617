/* The audio renderer's progress as other modules see it. */
#ifndef QUILL_HLE_AUDIO_H
#define QUILL_HLE_AUDIO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Audio-renderer frames rendered so far; raised atomically, read with an atomic load. */
extern uint64_t g_audio_ticks;

#ifdef __cplusplus
}
#endif
#endif
