/* The mods list of both games: mod folders under mods/twd1 and mods/twd2 (ZIP files
 * unpacked into folders of their own), in the user's saved order with the ones switched
 * off remembered (settings `mods_order` and `mods_disabled`), and what the runtime asks
 * of it: the romfs folders to lay over the game's data and the texture-pack folders. */
#ifndef QUILL_UI_MODS_H
#define QUILL_UI_MODS_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MODS_MAX 128

typedef struct ModInfo {
    int game;              /* 0 twd1, 1 twd2 */
    char name[256];        /* the mod folder's name */
    char romfs_root[1100]; /* "/"-separated, as found on disk; empty without one */
    bool enabled;
    int game_files;        /* files under the romfs root */
    int textures;          /* tex1_*.png / .dds files in the mod folder */
} ModInfo;

/* Rebuilds the list from the mods folders as they are now (relative to the current
 * folder, the data root), unpacking new ZIP files, and rebuilds both settings lists. */
void mods_scan(void);
/* The number of mods listed (read without the lock). */
int mods_count(void);
/* Copies entry `index`; false and nothing copied outside the list. */
bool mods_info(int index, ModInfo *out);
/* Switches a mod on or off and rebuilds both settings lists (the caller saves them). */
void mods_set_on(int index, bool on);
/* Swaps a mod with the nearest one of the same game in the direction of `step` (-1
 * or +1), passing over the other game's; nothing when there is none. */
void mods_move(int index, int step);
/* Fills the romfs root and name of each enabled mod of the current game that has one,
 * in list order (the first is the highest), at most `max`; returns the count. */
int mods_romfs_roots(char (*paths)[1100], char (*names)[256], int max);
/* Fills "mods/<game>/<name>" (relative to the data root) for each enabled mod of the
 * current game that holds textures, in list order, at most `max`; returns the count. */
int mods_texture_roots(char (*paths)[1100], int max);

#ifdef __cplusplus
}
#endif
#endif
