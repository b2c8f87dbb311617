/*
 * Answers the guest's file-system service from directories on the host. fs_service mounts a file
 * system as an object; fs_filesystem turns guest paths into host paths under its root, changes
 * entries there, or hands out file and directory objects served by fs_file and fs_directory. Each
 * object's state hangs on its user pointer and is released by its on_close handler. Files and
 * their file system share a SaveFs, whose commits can replace the bytes behind an open descriptor,
 * so file commands that read, write, resize or measure refresh the descriptor first.
 */
#include "hle/fs_srv.h"

#include "hle/hle_service.h"
#include "hle/romfs_serve.h"
#include "hle/save_store.h"
#include "log.h"
#include "plat.h"
#include "result.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kFilePathBytes = SAVE_PATH_BYTES + 16;
// One GiB, the fixed answer to commands 11 and 12 whatever the host disk holds.
constexpr uint64_t kSpace = 0x40000000ull;

// State of an open file. It owns the descriptor but borrows fs: closing the file doesn't unmount
// it, so the file system has to outlive its files.
struct FsFile {
    int fd;
    char path[kFilePathBytes]; // what was opened: the working copy's path when one is used
    // The file's own host path, kept beside path because a refresh starts from it and may change
    // the other.
    char real[FS_HOST_PATH_BYTES];
    SaveFs *fs;
    bool write;
    uint64_t epoch; // the save's commits when the descriptor was last placed
};

// State of an open directory. The stream's position is the guest's place in the listing, and
// closing the object closes the stream.
struct FsDirectory {
    DIR *stream;
    char path[FS_HOST_PATH_BYTES];
    uint32_t mode; // bit 0 folders, bit 1 files
    // Set for a save, where working copies are hidden from the listing and lend their sizes to the
    // files they stand for.
    bool save;
};

// ---- Paths -------------------------------------------------------------------------------

// The guest's path text in a buffer, up to its terminator.
std::string guest_text(const IpcBuffer *b) {
    if (!b || !b->address || !b->size) return "";
    const char *p = reinterpret_cast<const char *>((uintptr_t)b->address);
    // Keeps up to one byte more than the limit, so that an overlong path is still recognised as
    // too long and isn't silently cut to another file's name.
    size_t n = (size_t)std::min<uint64_t>(b->size, FS_HOST_PATH_BYTES + 1);
    return std::string(p, strnlen(p, n));
}

// Looks among the X buffers first, then the A buffers; which is 0 for the path and 1 for a
// rename's target. Without a buffer the text is empty, which host_path resolves to the root
// itself.
std::string guest_path(const IpcRequest *r, int which) {
    if (r->x_count > which) return guest_text(&r->x[which]);
    if (r->a_count > which) return guest_text(&r->a[which]);
    return "";
}

// The host path of a guest path under the root, or false (with a log line) for one that
// would climb out of it or be cut: either could reach a file outside the save.
bool host_path(const SaveFs *fs, const std::string &path, std::string *out) {
    bool climbs = false;
    std::string joined = fs->root;
    // Empty and "." components dropped, so that one file has one name in the working
    // copies' list.
    for (size_t start = 0; start <= path.size();) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        std::string part = path.substr(start, slash - start);
        if (part == "..") climbs = true;
        if (!part.empty() && part != ".") joined += "/" + part;
        start = slash + 1;
    }
    // The limit includes the terminator, so that the result fits the fixed path arrays when
    // copied.
    if (climbs || joined.size() >= FS_HOST_PATH_BYTES) {
        rt_log("[fs] path %.200s refused: %s\n", path.c_str(),
               climbs ? "a \"..\" in it would leave the file system" : "it is too long");
        return false;
    }
    *out = joined;
    return true;
}

void fail(IpcResponse *response, int error) { response->result = fs_errno_result(error); }

// ---- IFile ---------------------------------------------------------------------------------

// Every file system lies under the save root; its own root is the prefix to look for.
bool on_save(const FsFile *f) {
    // Used to decide whether a read or write is logged; an empty root matches nothing.
    size_t n = strlen(f->fs->root);
    return n && strncmp(f->path, f->fs->root, n) == 0;
}

// After a commit by any object of the save, the descriptor is put on the file's
// current bytes first; false (the result set) when that fails.
bool refreshed(FsFile *f, IpcResponse *response) {
    // The descriptor, path and epoch may all be replaced by this call, so callers must refresh
    // before they use f->fd.
    if (save_refresh(f->fs, f->real, f->write, &f->fd, f->path, sizeof f->path, &f->epoch)) return true;
    fail(response, errno);
    return false;
}

// Clearing the user pointer makes a second close do nothing.
void fs_file_close(ServiceObject *object) {
    auto *f = static_cast<FsFile *>(object->user);
    if (!f) return;
    if (f->fd >= 0) close(f->fd);
    delete f;
    object->user = nullptr;
}

// Reads at most what the guest's buffer holds, whatever size was asked. The reply carries a byte
// count on every path, 0 when the refresh failed.
void file_read(FsFile *f, IpcRequest *request, IpcResponse *response) {
    uint64_t offset = hle_in_u64(request, 8, 0), size = hle_in_u64(request, 16, 0);
    const IpcBuffer *out = hle_out_buffer(request);
    uint64_t count = out ? std::min(size, out->size) : 0;
    int64_t got = 0;
    if (!refreshed(f, response)) {
        hle_raw_u64(response, 0, 0);
        return;
    }
    if (on_save(f))
        rt_log("[save] read %s off %lld size %lld -> guest %llx\n", f->path, (long long)offset, (long long)count,
               (unsigned long long)(out ? out->address : 0));
    // File positions are signed 64-bit numbers, so a larger offset reads nothing. A failed read is
    // also answered with a count of 0.
    if (count && offset <= (uint64_t)INT64_MAX) {
        got = plat_pread(f->fd, reinterpret_cast<void *>((uintptr_t)out->address), count, offset);
        if (got < 0) got = 0;
    }
    hle_raw_u64(response, 0, (uint64_t)got);
}

// Takes its data from the first non-empty A buffer, else the first non-empty X buffer, and writes
// no more than that buffer holds.
void file_write(FsFile *f, IpcRequest *request, IpcResponse *response) {
    uint64_t offset = hle_in_u64(request, 8, 0), size = hle_in_u64(request, 16, 0);
    const IpcBuffer *in = nullptr;
    for (int i = 0; i < request->a_count && !in; i++)
        if (request->a[i].size) in = &request->a[i];
    for (int i = 0; i < request->x_count && !in; i++)
        if (request->x[i].size) in = &request->x[i];
    uint64_t count = in ? std::min(size, in->size) : 0;
    if (!refreshed(f, response)) return;
    if (on_save(f))
        rt_log("[save] write %s off %lld size %lld <- guest %llx\n", f->path, (long long)offset, (long long)count,
               (unsigned long long)(in ? in->address : 0));
    // Checked before the loop, so such an offset is an error even when there is nothing to write.
    if (offset > (uint64_t)INT64_MAX) {
        fail(response, EINVAL);
        return;
    }
    const char *data = in ? reinterpret_cast<const char *>((uintptr_t)in->address) : nullptr;
    // A host write may take less than it was given, so the rest is retried from where it stopped.
    // A return of 0 counts as an I/O error, because going round again could loop forever.
    for (uint64_t done = 0; done < count;) {
        int64_t n = plat_pwrite(f->fd, data + done, count - done, offset + done);
        if (n <= 0) {
            fail(response, n < 0 ? errno : EIO);
            return;
        }
        done += (uint64_t)n;
    }
}

void set_length(FsFile *f, uint64_t length, IpcResponse *response) {
    if (!refreshed(f, response)) return;
    // The length is tested before the call and again in choosing the error, since errno describes
    // the failure only if ftruncate actually ran.
    if (length > (uint64_t)INT64_MAX || ftruncate(f->fd, (off_t)length) != 0)
        fail(response, length > (uint64_t)INT64_MAX ? EINVAL : errno);
}

// ---- IDirectory --------------------------------------------------------------------------

void fs_directory_close(ServiceObject *object) {
    auto *d = static_cast<FsDirectory *>(object->user);
    if (!d) return;
    if (d->stream) closedir(d->stream);
    delete d;
    object->user = nullptr;
}

bool skipped(const FsDirectory *d, const char *name) {
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || (d->save && save_is_working_copy_name(name));
}

// Fills the guest's buffer with as many whole entries as fit. The stream keeps its place between
// calls, so a guest repeats the command until the count comes back as 0.
void directory_read(FsDirectory *d, IpcRequest *request, IpcResponse *response) {
    const IpcBuffer *out = hle_out_buffer(request);
    uint64_t capacity = out ? out->size / FS_DIRENT_BYTES : 0;
    uint64_t written = 0;
    while (written < capacity && d->stream) {
        struct dirent *e = readdir(d->stream);
        if (!e) break;
        if (skipped(d, e->d_name)) continue;
        std::string full = std::string(d->path) + "/" + e->d_name;
        struct stat st;
        bool ok = stat(full.c_str(), &st) == 0;
        bool folder = ok && S_ISDIR(st.st_mode);
        // An entry whose stat fails is treated as a file, and is listed with size 0 unless a
        // working copy supplies one. Entries filtered out here use up no room in the buffer.
        if (folder ? !(d->mode & 1) : !(d->mode & 2)) continue;
        uint64_t size = 0;
        if (!folder) {
            struct stat copy;
            // A file with uncommitted changes reports the size of its working copy, so the listing
            // agrees with what has been written so far.
            if (d->save && stat((full + ".pending").c_str(), &copy) == 0)
                size = (uint64_t)copy.st_size;
            else if (ok)
                size = (uint64_t)st.st_size;
        }
        // Entry layout: the name from byte 0, the type at 772 (0 folder, 1 file) and the 64-bit
        // size at 776. The rest stays zero.
        uint8_t entry[FS_DIRENT_BYTES] = {};
        size_t n = std::min<size_t>(strlen(e->d_name), 768);
        if (n == 768) n = 767; // the zeroing terminates it
        memcpy(entry, e->d_name, n);
        entry[772] = folder ? 0 : 1;
        memcpy(entry + 776, &size, 8);
        memcpy(reinterpret_cast<uint8_t *>((uintptr_t)out->address) + written * FS_DIRENT_BYTES, entry, sizeof entry);
        written++;
    }
    hle_raw_u64(response, 0, written);
}

// Opens a stream of its own, so that counting doesn't move the place reached by directory_read.
uint64_t directory_count(const FsDirectory *d) {
    DIR *s = opendir(d->path);
    if (!s) return 0;
    uint64_t count = 0;
    while (struct dirent *e = readdir(s))
        if (!skipped(d, e->d_name)) count++;
    closedir(s);
    return count;
}

// ---- IFileSystem ---------------------------------------------------------------------------

void save_fs_close(ServiceObject *object) { save_fs_unmount(static_cast<SaveFs *>(object->user)); }

// Bit 1 of the mode asks for writing. save_open chooses which file is really opened and reports it
// in f->path, while f->real keeps the path asked for.
void open_file(SaveFs *fs, const std::string &path, uint32_t mode, IpcResponse *response) {
    bool write = (mode & 2) != 0;
    auto *f = new FsFile{};
    f->fs = fs;
    f->write = write;
    snprintf(f->real, sizeof f->real, "%s", path.c_str());
    f->fd = save_open(fs, path.c_str(), write, f->path, sizeof f->path, &f->epoch);
    if (f->fd < 0) {
        // errno is saved first, because logging may change it before the result is made. A missing
        // file is answered without a log line.
        int e = errno;
        if (e != ENOENT) rt_log("[fs] can't open %s (mode %u): %s\n", path.c_str(), mode, strerror(e));
        delete f;
        fail(response, e);
        return;
    }
    ServiceObject *object = service_new("IFile", fs_file, f);
    // From here the object owns f; until then a failure has to delete it, as above.
    object->on_close = fs_file_close;
    ipc_return_object(response, object);
}

void open_directory(SaveFs *fs, const std::string &path, uint32_t mode, IpcResponse *response) {
    DIR *stream = opendir(path.c_str());
    if (!stream) {
        fail(response, errno);
        return;
    }
    auto *d = new FsDirectory{};
    d->stream = stream;
    snprintf(d->path, sizeof d->path, "%s", path.c_str());
    d->mode = mode;
    d->save = fs->save;
    ServiceObject *object = service_new("IDirectory", fs_directory, d);
    object->on_close = fs_directory_close;
    ipc_return_object(response, object);
}

// O_EXCL makes an existing file an error instead of emptying it. Growing the new file to its size
// fills it with zeros, and errno is kept across close so that the caller sees the error from
// ftruncate.
int create_file(const std::string &path, uint64_t size) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    int rc = size > (uint64_t)INT64_MAX ? -1 : ftruncate(fd, (off_t)size);
    int e = errno;
    close(fd);
    errno = e;
    return rc;
}

} // namespace

// ---- Entry points ----------------------------------------------------------------------------

ServiceObject *save_fs_open(const char *name) {
    SaveFs *fs = save_fs_mount(name);
    if (!fs) return nullptr;
    ServiceObject *object = service_new("IFileSystem", fs_filesystem, fs);
    object->on_close = save_fs_close;
    return object;
}

// Commands without a path are answered first; those left resolve one path, or two for the renames
// 5 and 6. A refused path is reported as not found.
void fs_filesystem(ServiceObject *object, IpcRequest *request, IpcResponse *response) {
    auto *fs = static_cast<SaveFs *>(object->user);
    uint32_t id = request->command_id;
    if (id > 14) {
        rt_log("[fs] IFileSystem cmd %u (ok)\n", id);
        return;
    }
    if (id == 11 || id == 12) {
        hle_raw_u64(response, 0, kSpace);
        return;
    }
    if (id == 14) {
        hle_raw_min(response, 32);
        return;
    }
    if (id == 10) {
        response->result = save_commit(fs);
        return;
    }
    std::string path, second;
    if (!host_path(fs, guest_path(request, 0), &path) ||
        ((id == 5 || id == 6) && !host_path(fs, guest_path(request, 1), &second))) {
        response->result = FS_PATH_NOT_FOUND;
        return;
    }
    // Commands that leave the switch by break report errno when rc isn't 0, so nothing that could
    // change errno may run between the failing call and the end.
    int rc = 0;
    switch (id) {
    case 0:
        rc = create_file(path, hle_in_u64(request, 8, 0));
        break;
    case 1:
        // Dropped before unlink so that errno afterwards is the one from unlink. The other cases
        // touch the copies after success, when errno no longer matters.
        save_drop_copies(fs, path.c_str());
        rc = unlink(path.c_str());
        break;
    case 2:
        rc = mkdir(path.c_str(), 0755);
        break;
    case 3:
        rc = rmdir(path.c_str());
        break;
    case 4:
        rc = fs_remove_tree(path.c_str(), false);
        if (rc == 0) save_drop_copies(fs, path.c_str());
        break;
    // File and folder renames share one call, and the working copies follow to the new name.
    case 5:
    case 6:
        rc = rename(path.c_str(), second.c_str());
        if (rc == 0) save_move_copies(fs, path.c_str(), second.c_str());
        break;
    case 7: {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            response->result = FS_PATH_NOT_FOUND;
            return;
        }
        // The same numbering as in directory entries: 0 for a folder, 1 for a file.
        hle_raw_u32(response, 0, S_ISDIR(st.st_mode) ? 0 : 1);
        return;
    }
    case 8:
        open_file(fs, path, hle_in_u32(request, 0, 0), response);
        // The open helpers set the result themselves, so the common error check is skipped.
        return;
    case 9:
        open_directory(fs, path, hle_in_u32(request, 0, 0), response);
        return;
    case 13:
        fs_remove_tree(path.c_str(), true);
        save_drop_copies(fs, path.c_str());
        return;
    default:
        return;
    }
    if (rc != 0) fail(response, errno);
}

// The user pointer is the FsFile made by open_file. Commands not handled here are logged and
// answered as successful.
void fs_file(ServiceObject *object, IpcRequest *request, IpcResponse *response) {
    auto *f = static_cast<FsFile *>(object->user);
    switch (request->command_id) {
    case 0:
        file_read(f, request, response);
        return;
    case 1:
        file_write(f, request, response);
        return;
    case 2:
        fsync(f->fd);
        return;
    case 3:
        set_length(f, hle_in_u64(request, 0, 0), response);
        return;
    case 4: {
        struct stat st;
        // Refreshed before measuring, since a commit may have left the descriptor on an earlier
        // version of the file.
        if (!refreshed(f, response)) return;
        hle_raw_u64(response, 0, fstat(f->fd, &st) == 0 ? (uint64_t)st.st_size : 0);
        return;
    }
    default:
        rt_log("[fs] IFile cmd %u (ok)\n", request->command_id);
        return;
    }
}

void fs_directory(ServiceObject *object, IpcRequest *request, IpcResponse *response) {
    auto *d = static_cast<FsDirectory *>(object->user);
    if (request->command_id == 0)
        directory_read(d, request, response);
    else if (request->command_id == 1)
        hle_raw_u64(response, 0, directory_count(d));
}

// The service's entry point. Commands 1, 22, 1003, 1004 and 1006 succeed with no data, and unknown
// ones do the same with a log line.
void fs_service(ServiceObject *, IpcRequest *request, IpcResponse *response) {
    uint32_t id = request->command_id;
    switch (id) {
    case 1:
    case 22:
    case 1003:
    case 1004:
    case 1006:
        return;
    case 18:
    case 51:
    case 53: {
        // Command 18 mounts "sdcard"; 51 and 53 mount a save named by byte 32 of the raw input, so
        // a 3 there opens "save_3". Input too short to hold that byte opens "save_0".
        char name[32];
        if (id == 18)
            snprintf(name, sizeof name, "sdcard");
        else
            snprintf(name, sizeof name, "save_%u",
                     request->raw_in && request->raw_in_size > 32 ? (unsigned)request->raw_in[32] : 0u);
        ServiceObject *fs = save_fs_open(name);
        if (fs)
            ipc_return_object(response, fs);
        else
            response->result = FS_OTHER_ERROR;
        return;
    }
    case 200:
        ipc_return_object(response, romfs_storage_open());
        return;
    case 202:
        rt_log("[fs] OpenDataStorageByDataId %llx (not available)\n",
               (unsigned long long)hle_in_u64(request, 8, 0));
        response->result = FS_DATA_STORAGE_UNAVAILABLE;
        return;
    case 1005:
        hle_raw_u32(response, 0, 0);
        return;
    case 1011:
        hle_raw_min(response, 16);
        return;
    default:
        rt_log("[fs] fsp-srv cmd %u (ok)\n", id);
        return;
    }
}

SERVICE_IMPL("fsp-srv", fs_service);
