/* The table of the two guest games and the selected one, with the game's hooks
 * that start-up and the fatal report call. */
#ifndef QUILL_INPUT_GAME_H
#define QUILL_INPUT_GAME_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct GameInfo {
    const char *id;               /* "twd1" or "twd2": the folder under "extracted" */
    const char *title;
    uint64_t title_id;
    const char *build_id_prefix;  /* 16 lower-case hex digits of the main module's build id */
} GameInfo;

/* "twd1" selects the first row, "twd2" the second; anything else (or null) gives
 * false and keeps the selection. */
bool game_select(const char *id);
/* The selected row (the first until a choice is made); never null. */
const GameInfo *game_info(void);
/* Installs the game's host hooks once; after dispatch_init, before the guest runs. */
void game_hooks_init(void);
/* One "[crash] playing ..." line for the fatal report; never fails. */
void game_crash_note(void);
/* The game's pace: 0 while a scene is skipped, the fast-forward factor (2 to 4) while
 * it is held, else 1. */
unsigned game_speed(void);

#ifdef __cplusplus
}
#endif
#endif
