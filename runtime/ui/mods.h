/* What the rest of the program asks of the mods list: a rescan of the mods folders,
 * and the romfs folders of the current game's enabled mods, highest first. */
#ifndef QUILL_UI_MODS_H
#define QUILL_UI_MODS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Rebuilds the list from the mods folders as they are now. */
void mods_scan(void);
/* Fills the romfs root and name of each enabled mod of the current game that has one,
 * in list order (the first is the highest), at most `max`; returns the count. */
int mods_romfs_roots(char (*paths)[1100], char (*names)[256], int max);

#ifdef __cplusplus
}
#endif
#endif
