/* Whether the game is skipping a scene: what the sound output mutes while it lasts. */
#ifndef QUILL_INPUT_SKIP_H
#define QUILL_INPUT_SKIP_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* True while a scene is being skipped. */
bool skip_running(void);

#ifdef __cplusplus
}
#endif
#endif
