#include "hle/save_store.h"

#include "env.h"
#include "input/game.h"
#include "log.h"
#include "plat.h"
#include "result.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

const char *g_save_dir = "user/save";

// Every file-system object of one save folder shares this: two objects with a list
// each would truncate each other's working copies.
struct SaveRoot {
    char root[SAVE_ROOT_BYTES];
    std::mutex lock;                 // the list and the files it names
    std::vector<std::string> copies; // real paths with a working copy, in the order made
    uint64_t epoch = 0;              // commits (and fresh mounts) so far
    int live = 0;                    // open objects over it, under s_mount_lock
};

namespace {

std::mutex s_mount_lock; // the mounted set, the roots table and each root's live count
SaveFs *s_mounted[SAVE_MOUNT_SLOTS];
std::vector<SaveRoot *> s_roots; // never freed: records keep pointing at them
char s_env_dir[SAVE_ROOT_BYTES];

constexpr const char kPending[] = ".pending";
constexpr size_t kChunk = 65536;
constexpr int kDropDepth = 32;

std::string pending_of(const std::string &path) { return path + kPending; }

SaveRoot *root_for(const char *root) {
    for (SaveRoot *r : s_roots)
        if (strcmp(r->root, root) == 0) return r;
    auto *r = new SaveRoot;
    snprintf(r->root, sizeof r->root, "%s", root);
    s_roots.push_back(r);
    return r;
}

void make_folders(const char *root) {
    char prefix[SAVE_ROOT_BYTES];
    size_t n = strlen(root);
    for (size_t i = 1; i <= n; i++) {
        if (i < n && root[i] != '/') continue;
        memcpy(prefix, root, i);
        prefix[i] = 0;
        mkdir(prefix, 0755);
    }
}

// Working copies left by a run that ended before its commit, anywhere in the save.
void drop_stale(const std::string &folder, int depth) {
    DIR *d = opendir(folder.c_str());
    if (!d) return;
    std::vector<std::string> subfolders;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        std::string path = folder + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            subfolders.push_back(path);
        } else if (save_is_working_copy_name(e->d_name)) {
            rt_log("[save] dropping uncommitted %s\n", path.c_str());
            unlink(path.c_str());
        }
    }
    closedir(d);
    if (depth + 1 < kDropDepth)
        for (const std::string &sub : subfolders) drop_stale(sub, depth + 1);
}

int find_copy(SaveRoot *r, const std::string &path) {
    for (size_t i = 0; i < r->copies.size(); i++)
        if (r->copies[i] == path) return (int)i;
    return -1;
}

// Copies `from` to `to` (created or truncated); false with errno. A read error is a
// failure like any other: a short working copy would be committed as the save.
bool copy_file(const char *from, const char *to) {
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        int e = errno;
        close(in);
        errno = e;
        return false;
    }
    static thread_local char chunk[kChunk];
    bool ok = true;
    int error = 0;
    for (;;) {
        ssize_t n = read(in, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            error = errno;
            break;
        }
        if (n == 0) break;
        if (!plat_write_all(out, chunk, (size_t)n)) {
            ok = false;
            error = errno ? errno : EIO;
            break;
        }
    }
    close(in);
    if (close(out) != 0 && ok) {
        ok = false;
        error = errno;
    }
    errno = error;
    return ok;
}

// The working copy's index, making it when writing; -1 with errno. Under the root's lock.
int working_copy(SaveFs *fs, const std::string &path, bool write) {
    if (!fs->save) return -1;
    SaveRoot *r = fs->shared;
    int at = find_copy(r, path);
    if (at >= 0 || !write) return at;
    if (path.size() >= SAVE_PATH_BYTES) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::string copy = pending_of(path);
    if (!copy_file(path.c_str(), copy.c_str())) {
        int e = errno;
        unlink(copy.c_str());
        errno = e;
        return -1;
    }
    r->copies.push_back(path);
    return (int)r->copies.size() - 1;
}

bool is_folder(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

void put_path(char *out, size_t size, const std::string &path) {
    if (out && size) snprintf(out, size, "%s", path.c_str());
}

// On a save: the descriptor of the file's working copy (made when writing), or -2 when
// the real file is the one to open. Under the root's lock.
int open_copy(SaveFs *fs, const std::string &path, bool write, char *opened, size_t opened_size) {
    struct stat st;
    if (!fs->save || stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return -2;
    int at = working_copy(fs, path, write);
    if (at < 0) {
        if (!write) return -2;
        int e = errno;
        rt_log("[save] SAVE FAILED: could not make a working copy of %s (%s) - it is not opened for writing, "
               "the last committed save is kept\n",
               path.c_str(), strerror(e));
        errno = e;
        return -1;
    }
    std::string copy = pending_of(path);
    int fd = open(copy.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd >= 0) put_path(opened, opened_size, copy);
    return fd;
}

bool below(const std::string &path, const std::string &folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// Forgets and deletes the working copies of `p` and of everything below it. Under the
// root's lock.
void drop_under(SaveRoot *r, const std::string &p) {
    for (size_t i = 0; i < r->copies.size();) {
        if (r->copies[i] == p || below(r->copies[i], p)) {
            unlink(pending_of(r->copies[i]).c_str());
            r->copies.erase(r->copies.begin() + (long)i);
        } else {
            i++;
        }
    }
}

} // namespace

bool save_is_working_copy_name(const char *name) {
    size_t n = strlen(name);
    return n > 8 && strcmp(name + n - 8, kPending) == 0;
}

uint32_t fs_errno_result(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return FS_PATH_NOT_FOUND;
    case EEXIST:
        return FS_PATH_EXISTS;
    case ENOTEMPTY:
        return FS_DIR_NOT_EMPTY;
    default:
        return FS_OTHER_ERROR;
    }
}

SaveFs *save_fs_mount(const char *name) {
    const char *base;
    {
        std::lock_guard<std::mutex> hold(s_mount_lock);
        if (env_nonempty("VXRECOMP_SAVE_DIR")) {
            const char *given = env_text("VXRECOMP_SAVE_DIR");
            if (strcmp(given, s_env_dir) != 0) snprintf(s_env_dir, sizeof s_env_dir, "%s", given);
            g_save_dir = s_env_dir;
        }
        base = g_save_dir;
    }
    char root[SAVE_ROOT_BYTES];
    int n = snprintf(root, sizeof root, "%s/%s/%s", base, game_info()->id, name);
    if (n < 0 || (size_t)n >= sizeof root) {
        rt_log("[save] the save folder under %s is too long: %s is not mounted\n", base, name);
        return nullptr;
    }
    make_folders(root);
    if (!is_folder(root)) rt_log("[save] can't create %s: %s\n", root, strerror(errno));
    auto *fs = new SaveFs{};
    memcpy(fs->root, root, (size_t)n + 1);
    fs->save = strcmp(name, "sdcard") != 0;
    {
        std::lock_guard<std::mutex> hold(s_mount_lock);
        SaveRoot *r = fs->shared = root_for(root);
        // A live object of this save that lost the race for a slot counts as mounted
        // too: its working copies are in use.
        bool mounted = r->live > 0;
        for (SaveFs *m : s_mounted)
            if (m && strcmp(m->root, root) == 0) mounted = true;
        if (mounted) {
            rt_log("[save] %s is still mounted: its working copies are left alone\n", root);
        } else if (fs->save) {
            std::lock_guard<std::mutex> copies(r->lock);
            drop_stale(root, 0);
            r->copies.clear();
            r->epoch++;
        }
        r->live++;
        if (fs->save) {
            for (SaveFs *&slot : s_mounted)
                if (!slot) {
                    slot = fs;
                    fs->registered = 1;
                    break;
                }
        }
    }
    rt_log("[fs] mounted host directory %s\n", root);
    return fs;
}

void save_fs_unmount(SaveFs *fs) {
    if (!fs) return;
    std::lock_guard<std::mutex> hold(s_mount_lock);
    for (SaveFs *&slot : s_mounted)
        if (slot == fs) slot = nullptr;
    fs->registered = 0;
    if (fs->shared && fs->shared->live > 0) fs->shared->live--;
}

int save_open(SaveFs *fs, const char *path, bool write, char *opened, size_t opened_size, uint64_t *epoch) {
    std::unique_lock<std::mutex> hold;
    if (fs->save) hold = std::unique_lock<std::mutex>(fs->shared->lock);
    if (epoch) *epoch = fs->shared->epoch;
    int fd = open_copy(fs, path, write, opened, opened_size);
    if (fd != -2) return fd;
    if (is_folder(path)) {
        errno = ENOENT;
        return -1;
    }
    fd = open(path, (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd >= 0) put_path(opened, opened_size, path);
    return fd;
}

bool save_refresh(SaveFs *fs, const char *path, bool write, int *fd, char *opened, size_t opened_size,
                  uint64_t *epoch) {
    if (!fs->save) return true;
    std::lock_guard<std::mutex> hold(fs->shared->lock);
    if (*epoch == fs->shared->epoch) return true;
    int got = open_copy(fs, path, write, opened, opened_size);
    if (got == -1) return false;
    *epoch = fs->shared->epoch;
    if (got == -2) return true; // reading: the descriptor is on the committed file already
    close(*fd);
    *fd = got;
    return true;
}

uint32_t save_commit(SaveFs *fs) {
    if (!fs->save) return RESULT_OK;
    SaveRoot *r = fs->shared;
    std::lock_guard<std::mutex> hold(r->lock);
    uint32_t result = RESULT_OK;
    for (const std::string &path : r->copies) {
        std::string copy = pending_of(path);
        struct stat st;
        if (stat(copy.c_str(), &st) != 0) {
            rt_log("[save] %s: its working copy is gone (deleted with its folder?)\n", path.c_str());
            continue;
        }
        int error = 0;
        int fd = open(copy.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            error = errno;
        } else {
            if (fsync(fd) != 0) error = errno;
            if (close(fd) != 0 && !error) error = errno;
        }
        if (!error && !plat_replace_file(copy.c_str(), path.c_str())) error = errno ? errno : EIO;
        if (error) {
            rt_log("[save] SAVE FAILED: could not commit %s (%s) - not saved, the last committed save is kept\n",
                   path.c_str(), strerror(error));
            unlink(copy.c_str());
            result = FS_OTHER_ERROR;
            continue;
        }
        rt_log("[save] committed %s (%lld bytes)\n", path.c_str(), (long long)st.st_size);
    }
    r->copies.clear();
    r->epoch++;
    return result;
}

void save_drop_copies(SaveFs *fs, const char *path) {
    if (!fs->save) return;
    SaveRoot *r = fs->shared;
    std::lock_guard<std::mutex> hold(r->lock);
    drop_under(r, path);
}

void save_move_copies(SaveFs *fs, const char *from, const char *to) {
    if (!fs->save) return;
    SaveRoot *r = fs->shared;
    std::lock_guard<std::mutex> hold(r->lock);
    std::string old_path = from, new_path = to;
    if (old_path == new_path) return;
    // The rename replaced whatever was at the new path: its working copies are stale.
    drop_under(r, new_path);
    for (size_t i = 0; i < r->copies.size();) {
        std::string &entry = r->copies[i];
        if (entry != old_path && !below(entry, old_path)) {
            i++;
            continue;
        }
        std::string moved = new_path + entry.substr(old_path.size());
        if (entry == old_path) {
            // A file: its working copy lies beside it, under the old name.
            if (moved.size() < SAVE_PATH_BYTES && rename(pending_of(entry).c_str(), pending_of(moved).c_str()) == 0) {
                entry = moved;
                i++;
                continue;
            }
        } else if (moved.size() < SAVE_PATH_BYTES) {
            // Inside a folder: the working copy moved with the folder already.
            entry = moved;
            i++;
            continue;
        }
        unlink(pending_of(entry).c_str());
        unlink(pending_of(moved).c_str());
        r->copies.erase(r->copies.begin() + (long)i);
    }
}

int save_copy_count(SaveFs *fs) {
    if (!fs->save) return 0;
    std::lock_guard<std::mutex> hold(fs->shared->lock);
    return (int)fs->shared->copies.size();
}

int fs_remove_tree(const char *path, bool keep_top) {
    struct stat st;
    if (lstat(path, &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) return unlink(path); // a file, or a link itself
    if (!keep_top) return plat_remove_tree(path) ? 0 : -1;
    DIR *d = opendir(path);
    if (!d) return -1;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    for (const std::string &name : names) plat_remove_tree((std::string(path) + "/" + name).c_str());
    return 0;
}
