/* The game's read-only data as the file-system service serves it: the
 * "IStorage(romfs)" object over one image, built once per process from the extracted
 * romfs folder (through a RomfsLayout) or read from "<romfs>.bin", with the enabled
 * mods' romfs folders laid over it in memory (replaced files, merged texture
 * archives, added files); the index from image offsets to game file paths; and the
 * direct reads of the extracted folder that generated game code makes. */
#ifndef QUILL_HLE_ROMFS_SERVE_H
#define QUILL_HLE_ROMFS_SERVE_H

#include "ipc.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ROMFS_MAX_MODS 128

/* A new "IStorage(romfs)" object; the first call builds the served image (once, also
 * when several threads call at the same time). Game data that is neither an extracted
 * folder with LayoutData nor an image file ends the process with a "FATAL: " line. */
ServiceObject *romfs_storage_open(void);
/* The object's handler: 0 read (u64 offset, u64 size), 4 size. */
void romfs_storage_read(ServiceObject *object, IpcRequest *request, IpcResponse *response);

/* Reads `size` bytes of the served image at `offset` into `buffer` (guest memory is
 * fine); what can't be read is zero, with a log line. The image must be open. */
void romfs_served_read(void *buffer, uint64_t size, uint64_t offset);
/* The size the IStorage reports: the overlay's end, else the base image's size. */
uint64_t romfs_served_size(void);

/* The game file (relative path) that holds an offset of the base image; null in
 * padding and outside every file. */
const char *romfs_file_at(uint64_t offset);

/* Direct reads of the extracted romfs folder by generated code. The handle is null
 * when the game data is not an extracted folder with LayoutData. Names with a ".."
 * component, or too long to join, are refused. */
char *game_files_open(void);
bool game_files_read(char *handle, const char *name, uint64_t offset, void *buffer, uint64_t length);
int64_t game_files_size(char *handle, const char *name);
void game_files_close(char *handle);

/* ---- For tests ---------------------------------------------------------------- */

/* Mod roots used in place of the front end's (count -1: the front end's again), for
 * the next build of the served image. */
void romfs_serve_test_mods(const char (*paths)[1100], const char (*names)[256], int count);
/* Forgets the served image so that the next open builds it again (no reader may be
 * running). */
void romfs_serve_test_reset(void);

#ifdef __cplusplus
}
#endif
#endif
