/* The data root and the program's resource files: choosing and entering the data root,
 * finding files that come with the program, deleting app-made game files only inside
 * the data root's game folders, and the list of the program's copies on this machine. */
#ifndef QUILL_PATHS_H
#define QUILL_PATHS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RT_DATA_ROOT_MAX 1024 /* the data root's text with its terminator */
#define RT_COPY_SLOT 1100     /* one entry of the copies list with its terminator */
#define RT_COPIES_MAX 16

/* Fixes the data root (VXRECOMP_DATA_ROOT, else the starting folder when it holds
 * "extracted", else the program's folder), creates it, proves it can be written and
 * makes it the current folder; ends the process with code 1 when it cannot. */
void rt_paths_init(void);
/* The data root, absolute, without a trailing separator; empty before rt_paths_init. */
const char *rt_data_root(void);
/* True when the data root is the starting folder because it held "extracted". */
bool rt_dev_mode(void);
/* Finds a file that comes with the program (either name may be null): beside the
 * program, in ../Resources, or, in a development tree, at its path in the tree. `out`
 * is written only with a found path that fits; false when none is found or it does
 * not fit. */
bool rt_resource(const char *packaged, const char *dev_path, char *out, size_t out_size);

/* Deletes one app-made file or tree ("exefs", "romfs", "quillgame.dll", ...) of a game
 * folder, the data root's extracted/twd1 or extracted/twd2; any other name or folder,
 * and any link, is refused with a log line. True when it is gone. */
bool rt_remove_game_file(const char *game_folder, const char *name);
/* Deletes every app-made name of a game folder, then the folder when empty. True when
 * every one of them is gone; a folder that is not a game folder is left alone. */
bool rt_remove_game_files(const char *game_folder);
/* The bytes taken by a game folder's app-made files; links are not followed. */
uint64_t rt_game_files_size(const char *game_folder);

/* The copies list under $XDG_DATA_HOME (else ~/.local/share) "/Quillrun2/copies.txt",
 * kept only for copies whose data root is the program's own folder. Puts this data
 * root first. */
void rt_note_copy(void);
/* Earlier copies that still hold "extracted", most recent first; returns the count. */
int rt_earlier_copies(char (*out)[RT_COPY_SLOT], int count);
/* Takes saves (only into an empty user/save), with_caches the caches, and the settings
 * (when there are none here) over from an earlier copy; true when all were copied. */
bool rt_copy_saves(const char *earlier_root, bool with_caches);

struct SDL_Window;
/* Sets the window's icon; there is none in this build. */
void rt_window_icon(struct SDL_Window *window);

#ifdef __cplusplus
}
#endif
#endif
