/* What the rest of the program asks of the achievements: the frame's judging, the
 * clears, the probe, and the tables of both games with their earned times as the
 * RetroAchievements client sees them. */
#ifndef QUILL_ACHIEVEMENTS_ACHIEVEMENTS_H
#define QUILL_ACHIEVEMENTS_ACHIEVEMENTS_H
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct RunRecord;

/* Once per presented game frame: judges the achievements from the game's state. */
void achievements_frame(void);
/* Judges the achievements that a finished run may earn. */
void ach_on_clear(const struct RunRecord *run);
/* The memory-search aid of the achievement view: looks under `count` guest roots. */
void ach_probe(uint32_t frame, const uint64_t *roots, int count);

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

#ifdef __cplusplus
}
#endif
#endif
