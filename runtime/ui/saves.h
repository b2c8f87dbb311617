/* Save import: finds saves of the game that other Switch emulators keep (under the XDG
 * data and config folders, or APPDATA when set), in a folder the user picks, and among
 * the backups this module made, and imports one into the save store's save_0, keeping
 * the replaced save as a dated backup beside it. Called from the start screen only. */
#ifndef QUILL_UI_SAVES_H
#define QUILL_UI_SAVES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SaveEntry {
    int game;         /* 0 twd1, 1 twd2 */
    char source[24];  /* the emulator's name, "Folder" or "Backup" */
    char user[64];    /* the emulator's user name; empty when not found */
    char path[1100];  /* the folder holding the save data */
    int64_t newest;   /* latest modification time of its files, seconds since 1970 */
    uint64_t bytes;
    int files;
} SaveEntry;

/* The saves of the game found in the emulators' folders and the backups, newest
 * first, at most `max`; returns the count. */
int saves_find(int game, SaveEntry *out, int max);
/* The newest save of the game in a folder the user picked; false when there is none. */
bool saves_from_folder(int game, const char *folder, SaveEntry *out);
/* Imports the entry into save_0; the replaced save's backup folder goes to `backup`
 * (empty when none was made or it was put back) and the text to show to `message`. */
bool saves_import(const SaveEntry *entry, char *backup, size_t backup_size, char *message,
                  size_t message_size);

/* Test seam: the clock the backup names are made from (0: the real one). */
void saves_test_clock(time_t now);

#ifdef __cplusplus
}
#endif
#endif
