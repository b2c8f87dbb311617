// Positioned file transfer into guest memory, file replacement and tree removal.
//
// A read() into a reserved guest page that nothing touched yet fails with EFAULT: the
// kernel's copy does not go through the fault handler that commits on first touch.
// Such a transfer commits the chunk's untouched pages and is tried again.
#include "plat.h"

#include "layout.h"
#include "log.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint64_t kChunk = 0x40000000; // 1 GiB
constexpr int kCommitTries = 3;
constexpr int kCommitLogs = 10;
constexpr int kFailureLogs = 20;
constexpr int kMaxDepth = 200; // a deeper tree is abandoned, not walked out of descriptors

std::atomic<int> s_commit_logged, s_failures_logged;

bool overlaps_window(uint64_t address, uint64_t length) {
    return g_plat_guest_hi && address < GUEST_WINDOW_HI && address + length > GUEST_WINDOW_LO;
}

int64_t transfer(bool writing, int fd, char *buffer, uint64_t count, uint64_t offset) {
    if (count == 0) return 0;
    if (fcntl(fd, F_GETFD) < 0) return -1; // no file behind the descriptor
    const char *op = writing ? "write" : "read";
    uint64_t done = 0;
    int tries = 0;
    while (done < count) {
        uint64_t chunk = count - done < kChunk ? count - done : kChunk;
        char *at = buffer + done;
        ssize_t n = writing ? ::pwrite(fd, at, chunk, (off_t)(offset + done)) : ::pread(fd, at, chunk, (off_t)(offset + done));
        if (n > 0) {
            done += (uint64_t)n;
            tries = 0;
            continue;
        }
        if (n == 0) break; // end of file
        int error = errno;
        if (error == EINTR) continue;
        uint64_t address = (uint64_t)(uintptr_t)at;
        if (error == EFAULT && overlaps_window(address, chunk) && tries < kCommitTries) {
            tries++;
            int runs = plat_commit_untouched(address, chunk);
            if (s_commit_logged.fetch_add(1) < kCommitLogs)
                rt_log("[plat] %s fd %d: guest memory at %llx not used yet - %d page runs committed, trying again "
                       "(%d)\n",
                       op, fd, (unsigned long long)address, runs, tries);
            if (runs == 0) usleep(2000);
            continue;
        }
        if (s_failures_logged.fetch_add(1) < kFailureLogs) {
            char where[200] = "";
            if (g_plat_guest_hi && guest_in_window(address)) {
                char text[160];
                plat_mem_describe(address, text, sizeof text);
                snprintf(where, sizeof where, "; guest memory there: %s", text);
            }
            rt_log("[plat] %s fd %d at %llx (%u bytes, buffer %p) failed: error %lu%s\n", op, fd,
                   (unsigned long long)(offset + done), (unsigned)chunk, (void *)at, (unsigned long)error, where);
        }
        errno = EIO;
        return done ? (int64_t)done : -1;
    }
    return (int64_t)done;
}

// The folder part of a path ("." when it has none), for syncing the entry's change.
void folder_of(const char *path, char *out, size_t size) {
    const char *slash = strrchr(path, '/');
    if (!slash) snprintf(out, size, ".");
    else if (slash == path) snprintf(out, size, "/");
    else snprintf(out, size, "%.*s", (int)(slash - path), path);
}

bool sync_folder_of(const char *path) {
    char folder[4096];
    folder_of(path, folder, sizeof folder);
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

bool sync_file(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

constexpr size_t kPathMax = 4096;
constexpr char kTempSuffix[] = ".tmp.XXXXXX";
constexpr int kLinkHops = 40; // as the kernel's own limit for a path

// The file that `path` names once its links are followed, link by link, so that a
// target that does not exist yet is still found. False for a loop or a path too long.
bool link_target(const char *path, char *out, size_t size) {
    char now[kPathMax];
    int n = snprintf(now, sizeof now, "%s", path);
    if (n < 0 || (size_t)n >= sizeof now) return false;
    for (int hop = 0; hop <= kLinkHops; hop++) {
        struct stat st;
        if (lstat(now, &st) != 0 || !S_ISLNK(st.st_mode)) {
            n = snprintf(out, size, "%s", now);
            return n >= 0 && (size_t)n < size;
        }
        char link[kPathMax];
        ssize_t len = readlink(now, link, sizeof link - 1);
        if (len <= 0) return false;
        link[len] = 0;
        char next[kPathMax];
        if (link[0] == '/') {
            n = snprintf(next, sizeof next, "%s", link);
        } else {
            char folder[kPathMax];
            folder_of(now, folder, sizeof folder);
            n = snprintf(next, sizeof next, "%s/%s", folder, link);
        }
        if (n < 0 || (size_t)n >= sizeof next) return false;
        memcpy(now, next, (size_t)n + 1);
    }
    return false;
}

// "<base>.tmp." followed by the six letters or digits that mkostemp puts there.
bool is_temp_of(const char *name, const char *base, size_t base_len) {
    const size_t tail = sizeof kTempSuffix - 1;
    if (strlen(name) != base_len + tail || strncmp(name, base, base_len) != 0) return false;
    if (strncmp(name + base_len, kTempSuffix, tail - 6) != 0) return false;
    for (size_t i = base_len + tail - 6; i < base_len + tail; i++)
        if (!isalnum((unsigned char)name[i])) return false;
    return true;
}

} // namespace

bool plat_write_all(int fd, const void *buffer, size_t size) {
    const char *data = static_cast<const char *>(buffer);
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= (size_t)n;
    }
    return true;
}

namespace {

// Removes everything inside the folder `dir` (its own descriptor, consumed). Entries
// are looked at without following links, and sub-folders are opened with O_NOFOLLOW,
// so a link swapped in for a folder meanwhile is not walked through either.
bool empty_folder(int dir, int depth) {
    DIR *d = fdopendir(dir);
    if (!d) {
        close(dir);
        return false;
    }
    bool ok = true;
    while (struct dirent *e = readdir(d)) {
        const char *name = e->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        struct stat st;
        if (fstatat(dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            int sub = depth < kMaxDepth ? openat(dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
            if (sub < 0 || !empty_folder(sub, depth + 1)) {
                ok = false;
                continue;
            }
            if (unlinkat(dirfd(d), name, AT_REMOVEDIR) != 0) ok = false;
        } else if (unlinkat(dirfd(d), name, 0) != 0) {
            ok = false;
        }
    }
    closedir(d);
    return ok;
}

// "/" however written ("//", "/./"), or a last component of "." or "..".
bool unsafe_to_remove(const char *path) {
    size_t n = strlen(path);
    while (n > 1 && path[n - 1] == '/') n--;
    bool only_root = true;
    for (size_t i = 0; i < n; i++)
        if (path[i] != '/' && !(path[i] == '.' && (i == 0 || path[i - 1] == '/') && (i + 1 == n || path[i + 1] == '/')))
            only_root = false;
    if (only_root) return true;
    size_t start = n;
    while (start > 0 && path[start - 1] != '/') start--;
    size_t len = n - start;
    return (len == 1 && path[start] == '.') || (len == 2 && path[start] == '.' && path[start + 1] == '.');
}

} // namespace

int64_t plat_pread(int fd, void *buffer, uint64_t count, uint64_t offset) {
    return transfer(false, fd, static_cast<char *>(buffer), count, offset);
}

int64_t plat_pwrite(int fd, const void *buffer, uint64_t count, uint64_t offset) {
    return transfer(true, fd, const_cast<char *>(static_cast<const char *>(buffer)), count, offset);
}

bool plat_replace_file(const char *from, const char *to) {
    if (!from || !to) return false;
    sync_file(from); // the data first, or a crash could leave the new name on no data
    if (rename(from, to) != 0) return false;
    sync_folder_of(to);
    char a[4096], b[4096];
    folder_of(from, a, sizeof a);
    folder_of(to, b, sizeof b);
    if (strcmp(a, b) != 0) sync_folder_of(from);
    return true;
}

namespace {

// `mode` below 0: the old file's mode (always with its owner's read and write), 0644
// for a new one.
bool write_atomic(const char *path, const void *data, size_t size, int mode) {
    char target[kPathMax];
    if (!path || !path[0] || !link_target(path, target, sizeof target)) return false;
    struct stat st;
    bool existed = stat(target, &st) == 0;
    // Never a device, a pipe or a folder: a rename would put a file in its place.
    if (existed && !S_ISREG(st.st_mode)) return false;
    char temp[kPathMax + 16];
    int n = snprintf(temp, sizeof temp, "%s%s", target, kTempSuffix);
    if (n < 0 || (size_t)n >= sizeof temp) return false;
    int fd = mkostemp(temp, O_CLOEXEC);
    if (fd < 0) return false;
    // A file its owner could not read or write back would lose the next save.
    if (mode >= 0) fchmod(fd, (mode_t)mode);
    else fchmod(fd, existed ? ((st.st_mode & 07777) | 0600) : 0644);
    bool ok = plat_write_all(fd, data, size) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok && rename(temp, target) == 0) {
        sync_folder_of(target);
        return true;
    }
    unlink(temp);
    return false;
}

} // namespace

bool plat_write_file_atomic(const char *path, const void *data, size_t size) { return write_atomic(path, data, size, -1); }

bool plat_write_file_atomic_mode(const char *path, const void *data, size_t size, unsigned mode) {
    return write_atomic(path, data, size, (int)(mode & 07777));
}

int plat_remove_stale_temps(const char *path) {
    char target[kPathMax];
    if (!path || !path[0] || !link_target(path, target, sizeof target)) return 0;
    char folder[kPathMax];
    folder_of(target, folder, sizeof folder);
    const char *slash = strrchr(target, '/');
    const char *base = slash ? slash + 1 : target;
    size_t base_len = strlen(base);
    DIR *d = opendir(folder);
    if (!d) return 0;
    int removed = 0;
    while (struct dirent *e = readdir(d)) {
        if (!is_temp_of(e->d_name, base, base_len)) continue;
        struct stat st;
        // Only files: a link or a folder of that name is not ours.
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (unlinkat(dirfd(d), e->d_name, 0) == 0) removed++;
    }
    closedir(d);
    return removed;
}

bool g_plat_noreplace_refused;

bool plat_rename_noreplace(const char *from, const char *to) {
    if (!from || !to) return false;
    int error;
    if (g_plat_noreplace_refused) {
        error = EINVAL;
    } else {
        if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
        error = errno;
    }
    // Some file systems (and older kernels) know no such flag.
    if (error != EINVAL && error != ENOSYS) return false;
    struct stat st;
    if (lstat(to, &st) == 0 || errno != ENOENT) return false;
    return rename(from, to) == 0;
}

bool plat_remove_tree(const char *given) {
    if (!given || strlen(given) < 2 || unsafe_to_remove(given)) return false;
    // Without its trailing slashes: "link/" would resolve through the link.
    char path[4096];
    int n = snprintf(path, sizeof path, "%s", given);
    if (n < 0 || (size_t)n >= sizeof path) return false;
    while (n > 1 && path[n - 1] == '/') path[--n] = 0;
    struct stat st;
    if (lstat(path, &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return unlink(path) == 0; // a file, or a link itself
    int dir = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return false;
    bool ok = empty_folder(dir, 0);
    return rmdir(path) == 0 && ok;
}
