/* The achievements of the two guest games: the constant tables (rows, groups, the
 * second game's stages, the first game's star list, the run conditions), the read-only
 * interface over them, and the judging of each row from the game's state. Game index:
 * 0 for "twd1", 1 (any non-zero value) for "twd2". */
#ifndef QUILL_ACHIEVEMENTS_ACH_TABLE_H
#define QUILL_ACHIEVEMENTS_ACH_TABLE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Condition types of AchInfo.type (0 to 22). */
enum AchCondition {
    ACH_STAR = 0, ACH_STAR_MASK = 1, ACH_ALL_OF = 2, ACH_ANY_OF = 3, ACH_STAR_COUNT = 4,
    ACH_GREEN_COUNT = 5, ACH_ALL_STARS = 6, ACH_MEDALS = 7, ACH_WORLD_STARS = 8,
    ACH_WORLD_TIME = 9, ACH_VALUE32 = 10, ACH_FLAG = 11, ACH_VALUE = 12, ACH_PLAY_U16 = 13,
    ACH_MODE = 14, ACH_MAX_HEALTH = 15, ACH_SPECIAL = 16, ACH_VALUE32_BELOW = 17,
    ACH_BEST_TIME = 18, ACH_RUN = 19, ACH_RUN_NOW = 20, ACH_BANK = 21, ACH_SET = 22,
};

typedef struct AchInfo {
    const char *id;          /* lower case with underscores; the earned file's key */
    const char *title;
    const char *description;
    int32_t group;
    int32_t points;
    uint32_t set_id;         /* the online set's id; 0: not known */
    int32_t type;            /* AchCondition */
    const char *text;        /* a stage name or a list "stage:star ...", may be null */
    int32_t a, b;
} AchInfo;

typedef struct AchStage {
    const char *name;
    int32_t world;           /* 1 to 7 */
    uint32_t green;          /* bit n-1: star n is a green star */
    uint32_t full;           /* bit n-1: the stage has star n (0 on the final stage) */
} AchStage;

typedef struct RunCondition {
    float max_seconds;       /* <= 0: no limit */
    int32_t max_jumps;       /* negative: no limit */
    int32_t max_spins;       /* negative: no limit */
    int32_t min_bits, min_coins, min_purple;
    uint8_t no_death, no_hit;
    uint32_t forbidden_modes;
    int32_t required_mode;   /* negative: any */
    int32_t required_health; /* 0: any */
    int32_t mode_index;      /* negative: none */
    int32_t max_entries;
    int32_t file_filter;     /* 0 any file, 1 the first hero's, 2 the second hero's */
} RunCondition;

/* Everything one game's judging reads; the built-in content is g_ach_content. */
typedef struct AchGameContent {
    const AchInfo *rows;
    int32_t count;
    const char *const *groups;      /* closed by a null entry */
    const RunCondition *runs;       /* a type-19 row's b indexes it */
    int32_t run_count;
    uint32_t ra_game;               /* the online service's game id; 0: not known */
    const AchStage *stages;         /* ACH_STAGES rows, or null */
    const char *const *star_list;   /* stages with stars (first game) */
    int32_t star_list_count;
} AchGameContent;

enum { ACH_STAGES = 49, ACH_MAX_ROWS = 255, ACH_POPUP_QUEUE = 16 };

extern const AchGameContent g_ach_content[2];

/* Test seam: judge game `game` by `content` in place of the built-in (null restores). */
void ach_content_override(int game, const AchGameContent *content);

const AchInfo *ach_list(int game, int *count);
int ach_count(int game);
const AchInfo *ach_info(int game, int i);
const char *ach_list_group(int game, int i);
const char *ach_group_name(int game, int i);
int ach_group_count(int game);
bool ach_list_is_ra(int game, int i);
uint32_t ach_ra_game(int game);
/* The first game's stars won, summed over its star list. */
int ach_star_total(void);
/* Achievements are on: VXRECOMP_ACHIEVEMENTS set (looked up once) or the setting. */
bool ach_enabled(void);

/* Judges one row now; have and need are set (0 when the type has none). */
bool ach_list_met(int game, const AchInfo *row, int *have, int *need);
/* From the last judging pass: true when game is running, i in range, a pass ran and
 * need is positive; otherwise false and nothing written. */
bool ach_progress(int game, int i, int *have, int *need);

/* Test seam: the judging clock (plat_now_ns when null). */
extern uint64_t (*g_ach_now_ns)(void);
/* Test seam: forget the judging state, as at the process's start. */
void ach_judge_reset(void);

#ifdef __cplusplus
}
#endif
#endif
