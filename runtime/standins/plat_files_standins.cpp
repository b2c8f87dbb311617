// Until the platform layer's file functions exist: tree removal and atomic writes.
#include "plat.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// FTW_DEPTH delivers a folder after its contents, so rmdir meets it already emptied.
int remove_entry(const char *path, const struct stat *, int kind, struct FTW *) {
    // FTW_PHYS reports links as FTW_SL / FTW_SLN: removed as links, never entered.
    int rc = kind == FTW_DP ? rmdir(path) : unlink(path);
    // An entry that is already gone counts as removed; -1 stops the walk.
    return rc == 0 || errno == ENOENT ? 0 : -1;
}

bool sync_folder_of(const std::string &path) {
    size_t slash = path.rfind('/');
    // "a/b" gives "a", "/x" gives "/" and "x" gives ".".
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

} // namespace

bool plat_remove_tree(const char *path) {
    // Refuses null, the empty string and one-character paths such as "/" and ".".
    if (!path || strlen(path) < 2) return false;
    struct stat st;
    // lstat does not follow a link, so a link to a folder is itself unlinked below.
    if (lstat(path, &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return unlink(path) == 0;
    return nftw(path, remove_entry, 32, FTW_PHYS | FTW_DEPTH) == 0;
}

bool plat_write_file_atomic(const char *path, const void *data, size_t size) {
    if (!path || !path[0]) return false;
    // The temporary file sits beside the target because rename cannot cross file systems.
    std::string temp = std::string(path) + ".XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) return false;
    const char *p = static_cast<const char *>(data);
    size_t left = size;
    bool ok = true;
    while (ok && left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else {
            p += n;
            left -= (size_t)n;
        }
    }
    // The contents must reach the disk before rename gives them the final name.
    ok = ok && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(temp.c_str(), path) == 0;
    if (!ok) {
        unlink(temp.c_str());
        return false;
    }
    // False here means the folder sync failed; the new file is already in place.
    return sync_folder_of(path);
}
