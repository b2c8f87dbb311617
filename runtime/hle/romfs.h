/* The game's RomFS image built from an unpacked host folder: the folder scan, the
 * image's header and tables (`RomfsLayout`, everything but the files' bytes), the
 * size and copy of a folder tree for the set-up, and the check of a romfs folder
 * against the game's own list of data files. The lists are data: read from
 * "game_files.txt" built into the program, or from another file a caller loads. */
#ifndef QUILL_HLE_ROMFS_H
#define QUILL_HLE_ROMFS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ROMFS_HEADER_AREA 0x200u /* header area; the files' bytes start here */
#define ROMFS_HEADER_SIZE 0x50u
#define ROMFS_NONE 0xFFFFFFFFu /* "no entry" in the entry tables and hash tables */
#define ROMFS_MAX_DEPTH 32     /* folders deeper than this below the root are left out */

typedef struct RomfsLayoutFile {
    uint64_t offset; /* image offset of the first byte */
    uint64_t size;
    char *path; /* the host file */
} RomfsLayoutFile;

typedef struct RomfsLayout {
    uint8_t header[ROMFS_HEADER_AREA]; /* image bytes 0x000 to 0x1FF */
    uint64_t meta_offset;              /* where the tables begin in the image */
    uint64_t meta_size;
    uint8_t *meta;          /* dir hash, dir entries, file hash, file entries */
    RomfsLayoutFile *files; /* in data order */
    uint32_t file_count;
    uint64_t image_size;
} RomfsLayout;

/* Builds the layout of `folder`; false with "can't read %s" or "no files in %s" in
 * `error` (when given), the record then zeroed. */
bool romfs_layout(const char *folder, RomfsLayout *out, char *error, size_t error_size);
void romfs_layout_free(RomfsLayout *layout);

/* The bucket hash of an entry: its parent's entry offset and its name's bytes. */
uint32_t romfs_hash(uint32_t parent, const char *name, size_t length);
/* Bucket count of a hash table for n entries. */
uint32_t romfs_bucket_count(uint32_t n);

/* The bytes of all files the scan finds (dot names, depth and non-regular entries
 * left out as in the image); 0 when the folder cannot be opened. */
int64_t romfs_dir_bytes(const char *folder);

typedef void (*RomfsProgress)(uint64_t bytes_done, uint64_t bytes_total);
/* Asked for the entries directly in the source: keep this one? (folder 1, file 0) */
typedef bool (*RomfsFilter)(const char *name, int is_folder);

/* Copies a tree: each file a hard link where the file systems allow it, else a copy
 * in 1 MiB chunks (an existing destination file is deleted first). False when a file
 * or folder can't be read, created or written whole. One copy at a time. */
bool romfs_copy_tree(const char *src, const char *dst, RomfsProgress progress);
bool romfs_copy_tree_filtered(const char *src, const char *dst, RomfsProgress progress, RomfsFilter filter);
bool romfs_copy_file(const char *src, const char *dst, RomfsProgress progress);

/* ---- The game's own file lists -------------------------------------------------- */

typedef struct GameFileRow {
    const char *path; /* relative to the romfs folder, "/"-separated */
    uint64_t size;
} GameFileRow;

/* Rows of the current game's list (`game_info`'s id "twd2", else "twd1"). */
int romfs_game_file_count(void);
/* Row i's relative path; null outside the list. */
const char *romfs_game_file_path(int i);
/* Row i, or null. */
const GameFileRow *romfs_game_file_row(int i);
/* Reads the lists from `path` in place of the built-in ones (null: the built-in ones
 * again). False, with a log line, when the file can't be read or a row is malformed;
 * the lists in force then stay. */
bool romfs_game_files_load(const char *path);

typedef void (*RomfsCheckReport)(void *user, const char *relative_path, int64_t actual_size,
                                 uint64_t expected_size);
/* The number of listed files missing from `folder` (a folder in a file's place counts
 * as missing, reported with size -1); files of another size are counted in
 * *wrong_size_count and reported with their size. */
int romfs_check_files(const char *folder, uint32_t *wrong_size_count, RomfsCheckReport report, void *user);

#ifdef __cplusplus
}
#endif
#endif
