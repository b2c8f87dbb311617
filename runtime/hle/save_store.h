/* The save store behind "fsp-srv": host folders under the save root, one per save
 * (and one for the SD card); the working copies ("<file>.pending") that every write
 * of an existing save file goes to, shared by all file-system objects of one save;
 * the commit that moves them over the real files in one step each; the drop of
 * working copies left by an earlier run at the next fresh mount; the mounted set. */
#ifndef QUILL_HLE_SAVE_STORE_H
#define QUILL_HLE_SAVE_STORE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SAVE_ROOT_BYTES 1024
#define SAVE_PATH_BYTES 1100 /* a file with a working copy has a shorter path */
#define SAVE_MOUNT_SLOTS 16

/* The save root: "user/save" under the data root (the working folder) unless
 * VXRECOMP_SAVE_DIR is set and not empty. */
extern const char *g_save_dir;

typedef struct SaveRoot SaveRoot; /* one per save folder, shared by its file systems */

/* The record behind one IFileSystem object; kept after its close. */
typedef struct SaveFs {
    char root[SAVE_ROOT_BYTES];
    uint8_t save;       /* 1 for a save, 0 for the SD card */
    uint8_t registered; /* holds a slot of the mounted set */
    SaveRoot *shared;
} SaveFs;

/* The guest's result for a failed host call's errno. */
uint32_t fs_errno_result(int error);

/* Mounts "save_%u" or "sdcard" under the current game's folder of the save root,
 * creating the folders; a fresh mount of a save drops its stale working copies. Null
 * (with a log line) when the root would be cut. */
SaveFs *save_fs_mount(const char *name);
/* The object's close: gives up its slot; the record stays. */
void save_fs_unmount(SaveFs *fs);

/* Opens a host path of the file system for reading, or reading and writing (never
 * creating). On a save, an existing file's writes go to its working copy (made on the
 * first write open), and reads go to the working copy while there is one. Returns the
 * descriptor, with the path opened and the commit count seen; -1 with errno. */
int save_open(SaveFs *fs, const char *path, bool write, char *opened, size_t opened_size, uint64_t *epoch);
/* For a descriptor from save_open whose file system committed since (`*epoch` is
 * behind): moves it onto the file's current working copy (a new one when writing), so
 * that nothing is written into the committed file. False with errno when that fails. */
bool save_refresh(SaveFs *fs, const char *path, bool write, int *fd, char *opened, size_t opened_size,
                  uint64_t *epoch);

/* Moves every working copy over its real file; 0, or FS_OTHER_ERROR when one could not
 * be committed (that file keeps its last committed bytes). */
uint32_t save_commit(SaveFs *fs);
/* After a delete of a file or a folder tree: forgets (and deletes) the working copies
 * of the path and of everything below it. */
void save_drop_copies(SaveFs *fs, const char *path);
/* After a rename of a file or folder: the working copies of the path and of what is
 * below it follow it. */
void save_move_copies(SaveFs *fs, const char *from, const char *to);
/* The number of working copies the file system's save has now. */
int save_copy_count(SaveFs *fs);

/* Removes a folder tree (keeping the top folder when asked), never through a link;
 * 0, or -1 with errno. A path that is no folder is deleted as a file. */
int fs_remove_tree(const char *path, bool keep_top);

/* True for a folder entry that is a working copy: longer than 8 bytes, ".pending" at
 * the end. */
bool save_is_working_copy_name(const char *name);

#ifdef __cplusplus
}
#endif
#endif
