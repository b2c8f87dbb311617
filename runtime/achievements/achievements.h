/* The system's own achievements as the RetroAchievements client sees them: the tables
 * of both games, their earned times and the running game, plus what the client asks of
 * the game (its presence text, the start-screen flag) and of the front end (curl). */
#ifndef QUILL_ACHIEVEMENTS_ACHIEVEMENTS_H
#define QUILL_ACHIEVEMENTS_ACHIEVEMENTS_H
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One achievement, a row of a constant table built into the program. */
typedef struct AchInfo {
    const char *id; /* lower case with underscores; the earned file's key */
    const char *title;
    const char *description;
    int32_t group;
    int32_t points;
    uint32_t set_id; /* the same achievement in the service's set */
    int32_t type;
    const char *text;
    int32_t a;
    int32_t b;
} AchInfo;

/* The game's row count (game 0 or 1; any other non-zero value is game 1). */
int ach_count(int game);
/* Row i, or null when i is out of range. */
const AchInfo *ach_info(int game, int i);
/* The Unix time achievement i was earned, 0 when not earned. */
int64_t ach_earned(int game, int i);
/* The service's game id of the game. */
uint32_t ach_ra_game(int game);
/* The running game's index. */
int ach_game_now(void);

/* Non-zero while the start screen shows: the game counts as not started. */
extern int g_start_screen;
/* The presence text for the service; true when it wrote one. */
bool game_presence(char *buffer, size_t size);
/* Writes curl's path into `out`; true when the program exists. */
bool find_curl(char *out, size_t size);

#ifdef __cplusplus
}
#endif
#endif
