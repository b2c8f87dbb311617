/* Readers of the game's state in guest memory: the hero and what it holds. */
#ifndef QUILL_INPUT_STATE_H
#define QUILL_INPUT_STATE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The guest address of the hero object, 0 when it is not found. */
uint64_t zr_tavik(void);

#ifdef __cplusplus
}
#endif
#endif
