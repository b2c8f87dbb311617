/* What start-up asks of the front end: the version text, the headless set-up, the
 * game-ready test and the start screen. */
#ifndef QUILL_UI_PRIME_H
#define QUILL_UI_PRIME_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* "v0.0.1" */
const char *rt_version(void);
/* The headless set-up of the game from `folder`; the process's exit code. */
int prime_prepare(const char *folder);
/* True when the folder holds the extracted game and a usable game-code library. */
bool prime_game_ready(const char *folder);
/* The start screen; returns once the user chose to play, else ends the process. */
void launcher_run(void);

#ifdef __cplusplus
}
#endif
#endif
