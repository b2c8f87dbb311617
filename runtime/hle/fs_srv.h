/* The console's file-system service "fsp-srv" over host folders: the SD card and the
 * saves (through the save store, with working copies and commits) as IFileSystem
 * objects with their IFile and IDirectory interfaces, and the game's read-only data as
 * the served "IStorage(romfs)". Every handler runs on the guest thread that asked. */
#ifndef QUILL_HLE_FS_SRV_H
#define QUILL_HLE_FS_SRV_H

#include "ipc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FS_HOST_PATH_BYTES 2048 /* a joined path this long or longer is refused */
#define FS_DIRENT_BYTES 784

void fs_service(ServiceObject *object, IpcRequest *request, IpcResponse *response);
void fs_filesystem(ServiceObject *object, IpcRequest *request, IpcResponse *response);
void fs_file(ServiceObject *object, IpcRequest *request, IpcResponse *response);
void fs_directory(ServiceObject *object, IpcRequest *request, IpcResponse *response);

/* A new IFileSystem object over "save_%u" or "sdcard"; null when it can't be mounted. */
ServiceObject *save_fs_open(const char *name);

#ifdef __cplusplus
}
#endif
#endif
