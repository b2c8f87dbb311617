/* The table of the two guest games and the selected one; where the player is in the
 * running game (read from guest memory), the work done for the game once a presented
 * frame, and the small hooks that the game code, start-up, the fatal report and the
 * achievement client call. */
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
/* One "[crash] playing ..." line for the fatal report; never fails, never faults. */
void game_crash_note(void);
/* The game's pace: 0 while a scene is skipped, the fast-forward factor (2 to 4) while
 * it is held, else 1. */
unsigned game_speed(void);

/* The running game's index: 1 for "twd2", else 0. */
int ach_game_now(void);

/* Where the player is: the scene and stage names (each at most 31 printable
 * characters, in 32-byte buffers) and the star; false when no place can be read. */
bool game_where(char scene[32], char stage[32], int *star);
/* Once per presented game frame, on the render thread, after input_frame. */
void game_note_place(void);
/* True while the current stage is one of the two gliding stages. */
bool game_tilts(void);
/* The current stage's internal name ("?" when none), in a buffer of the calling thread. */
const char *game_level_name(void);
/* The presence text for the achievement service; true when one was written. */
bool game_presence(char *buffer, int size);

/* Hooks of the game code. */
int rt_cheat(int kind);       /* 0 health, 1 lives, 2 glint bits: that cheat's setting */
bool rt_no_prologue(void);    /* VXRECOMP_WARP is set: leave out the opening */
int rt_mod(void);             /* always 0 */

/* Non-zero while the game counts as not started; the game-code library may set it. */
extern int g_start_screen;

#ifdef __cplusplus
}
#endif
#endif
