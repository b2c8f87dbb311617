/* The game-code library: finding, checking and loading it. */
#ifndef QUILL_GAMELIB_H
#define QUILL_GAMELIB_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Loads the library for the game folder; false with a reason for the fatal line. */
bool gamelib_load(const char *game_folder, char *reason, size_t reason_size);

#ifdef __cplusplus
}
#endif
#endif
