/* The display service's vertical-sync event, which waits on it are timed against. */
#ifndef QUILL_HLE_VI_H
#define QUILL_HLE_VI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The read handle of the vertical-sync event; 0 until the game asked for it. */
uint32_t vi_vsync_handle(void);

#ifdef __cplusplus
}
#endif
#endif
