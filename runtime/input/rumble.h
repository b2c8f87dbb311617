/* Rumble output: the game's vibration values played on the active controller. */
#ifndef QUILL_INPUT_RUMBLE_H
#define QUILL_INPUT_RUMBLE_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

struct _SDL_GameController;
/* Passes the current vibration to `pad` (null: none); silent while `muted`. */
void rumble_pump(struct _SDL_GameController *pad, bool muted);

#ifdef __cplusplus
}
#endif
#endif
