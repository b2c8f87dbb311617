/* The game's own data that the input and adaptation code reads in guest memory: where
 * each game keeps its scene record, the offsets of its cutscene director, the names of
 * a few special stages and scenes, and the stage names shown to other players. One
 * table for both games, chosen by the game's identifier; a test may put its own. */
#ifndef QUILL_INPUT_CONTENT_H
#define QUILL_INPUT_CONTENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PresenceRow {
    const char *stage;   /* internal stage name */
    const char *display; /* the name shown for it */
} PresenceRow;

#define GAME_PRESENCE_ROWS 94

/* Where the developer's memory-search aids look: offsets into the game's objects. */
typedef struct SearchAidPlaces {
    uint32_t spine, nerve, next;   /* "twd2": words of the scene record */
    uint32_t demo_nerve[2];        /* "twd2": the scene record's two cutscene words */
    uint32_t object_list;          /* "twd2": the names block's link to the list of objects */
    uint32_t sub_link, sub_words;  /* an object under the hero (its link in the hero) and its two words */
    uint32_t moves_link;           /* the hero's link to its move table */
    uint32_t cats_link;            /* the move table's link to its categories (16 bytes each) */
    uint32_t cat_count;            /* categories in that table (category 44 links to an array) */
} SearchAidPlaces;

typedef struct GameContent {
    const char *id;              /* "twd1" or "twd2" */
    uint64_t scene_global;       /* guest address of the global holding the scene record */
    uint32_t stage_offset;       /* stage name's offset in the names block; the star at twice it */
    const char *hub_stage;       /* internal name of the game's hub */
    const char *gliding[2];      /* the two stages whose tilt may come from the stick */
    uint32_t director_playing;   /* cutscene director: offset of the playing byte */
    uint32_t director_name;      /* offset of the pointer to the scene's name */
    const char *conversation;    /* the scene that is never skipped */
    /* The save data's locator: first words (class tables) of the flag owner, value
     * list, play record, stage list and bank owner. */
    uint64_t state_types[5];
    char second_hero_file;       /* "twd1": the holder's byte that marks the second hero's file */
    const char *untracked[8];    /* stages not played for stars: hubs, castle grounds, ... */
    uint64_t pointer_routine;    /* the routine that updates the on-screen pointer (a second entry 400 on) */
    uint64_t reach_test;         /* "twd2": the companion's test whether a target is within reach */
    SearchAidPlaces aids;
} GameContent;

/* The row of a game identifier, or null for an unknown one. */
const GameContent *game_content(const char *id);
/* The presence rows, shared by both games; `count` gets their number. */
const PresenceRow *game_presence_rows(int *count);
/* For tests: `rows` (two, "twd1" first) in place of the built-in table; null restores. */
void game_content_override(const GameContent *rows);

#ifdef __cplusplus
}
#endif
#endif
