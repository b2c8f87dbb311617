// The data root, resource lookup, guarded deletion of game files and the copies list.
#include "paths.h"

#include "boot.h"
#include "env.h"
#include "log.h"
#include "plat.h"

#include <SDL.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Both folder texts are empty when they could not be found, and the code that builds a path or a
// comparison from them tests the first byte before using them.
char s_start[PATH_MAX];    // the current folder when the program started
char s_program[PATH_MAX];  // the program file's folder
bool s_noted;
// Empty until rt_paths_init has entered the folder. Deletion and the copies list test the first
// byte, so they do nothing before that.
char s_root[RT_DATA_ROOT_MAX];
bool s_dev;

// Every name a deletion may touch in a game folder: the program made them all.
constexpr const char *kGameFileNames[] = {
    "exefs",       "romfs",       "romfs.src", "romfs.src.tmp", "romfs.bin", "quillgame.dll", "quillgame.dll.id",
    ".gamebuild",  ".extract",    "extract.log", "xci_secure",  "nso_raw",   "update_pfs",    ".DS_Store",
};
// Compared byte for byte with the last part of a path, so a game folder missing from this list
// can't be deleted from.
constexpr const char *kGameIds[] = {"twd1", "twd2"};
constexpr size_t kCopyPiece = 64 * 1024;

// Before rt_paths_init enters the data root, the current folder is still the one the
// program started in, so either caller may be first.
void note_folders() {
    // The folders are taken once only: a second look after the chdir in rt_paths_init would record
    // the data root as the starting folder.
    if (s_noted) return;
    s_noted = true;
    if (!getcwd(s_start, sizeof s_start)) s_start[0] = 0;
    if (!plat_exe_path(s_program, sizeof s_program)) s_program[0] = 0;
    // Cuts the file's name off in place: "/opt/q/run" becomes "/opt/q".
    char *slash = strrchr(s_program, '/');
    if (slash) *slash = 0;
}

bool is_folder(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// A folder that is itself a folder, not a link to one.
bool is_real_folder(const char *path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Follows links, so a link whose target is gone counts as missing; lexists below counts it as
// present, which is what a check before creating or replacing something needs.
bool exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}

bool lexists(const char *path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

// Each level in turn, so that a root given with missing parents is made whole.
bool make_folders(const std::string &path) {
    // Starts at 1 to pass over a leading slash. For "/a/b/c" the loop makes "/a" and "/a/b", and
    // the last mkdir makes "/a/b/c". EEXIST also comes back for a plain file of that name, so
    // success doesn't prove that the path is a folder.
    for (size_t i = 1; i < path.size(); i++) {
        if (path[i] != '/') continue;
        std::string prefix = path.substr(0, i);
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

// The session log lies two levels below the data root.
static_assert(RT_DATA_ROOT_MAX - 1 + sizeof "/user/logs/quillrun2_0000-00-00_00-00-00_9.log" <= LOG_PATH_MAX,
              "the session log's path must hold the longest data root");

[[noreturn]] void refuse_root(const std::string &text) {
    std::string line = text + "\n";
    // Goes to stderr before the box, so the reason is readable there even when no box is shown.
    fwrite(line.data(), 1, line.size(), stderr);
    if (!prime_headless) plat_error_box(text.c_str());
    exit(1);
}

[[noreturn]] void cannot_write(const char *candidate) {
    refuse_root(std::string("Quillrun2 can't write to its folder:\n") + candidate +
                "\n\nIt keeps game files, and saves next to the program. Move the \"Quillrun2\" folder somewhere you "
                "can write to (e.g. Documents or Desktop, not Program Files) and start it again.");
}

[[noreturn]] void too_long(const std::string &candidate) {
    refuse_root("Quillrun2's data folder has too long a path (" + std::to_string(candidate.size()) +
                " characters, at most " + std::to_string(RT_DATA_ROOT_MAX - 1) + "):\n" + candidate +
                "\n\nChoose a folder with a shorter path and start it again.");
}

// The write test: a stale ".write_test" (or a link planted there) is unlinked first,
// so the test never writes through a link.
bool write_test(const std::string &folder) {
    std::string probe = folder + "/.write_test";
    unlink(probe.c_str());
    // O_EXCL makes the open fail if the name exists again after the unlink, so only a file newly
    // created here is written.
    int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, "ok", 2) == 2;
    // The close stands left of the && so that it runs even after a failed write, and its own
    // result counts because a write error may only show up there. The unlink below is placed first
    // for the same reason.
    ok = close(fd) == 0 && ok;
    return unlink(probe.c_str()) == 0 && ok;
}

// Never over something that exists: a late "user/save" must not be replaced.
void move_into_user(const char *from, const char *to, bool folder) {
    struct stat st;
    // lstat doesn't follow a link, so a link is neither kind here and stays where it is.
    if (lstat(from, &st) != 0 || (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))) return;
    // Leaves quietly when the new place is taken, the usual case once a move was made; only an
    // attempted rename is logged.
    if (lexists(to)) return;
    bool ok = plat_rename_noreplace(from, to);
    rt_log("[paths] %s moved into user%s\n", from, ok ? "" : ": FAILED");
}

// ---- Guarded deletion ------------------------------------------------------------

// The game folder's resolved path when `folder` is the data root's extracted/twd1 or
// extracted/twd2 itself: its parent resolves exactly to the resolved "extracted", its
// last part is exactly a game id and is not a link. Letter case counts: on a
// case-sensitive file system "TWD2" is another folder.
bool game_folder(const char *folder, std::string *resolved) {
    // An empty root means that rt_paths_init has not set one yet, and then no folder counts as a
    // game folder.
    if (!s_root[0] || !folder || !folder[0]) return false;
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Splits at the last slash: "extracted/twd1" gives "extracted" and "twd1", a bare "twd1" gives
    // "." and "twd1", and "/twd1" gives "/" and "twd1".
    size_t slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    bool id = false;
    for (const char *g : kGameIds) id = id || last == g;
    if (!id) return false;
    struct stat st;
    // The trailing slashes had to go before this: with "twd1/" lstat would look at a link's target
    // instead of the link.
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    char real_parent[PATH_MAX], real_extracted[PATH_MAX];
    std::string extracted = std::string(s_root) + "/extracted";
    // Both sides are resolved, so a relative path, ".." or a link higher up still compares equal
    // when it leads to the same folder. If either can't be resolved, the answer is no.
    if (!realpath(parent.c_str(), real_parent) || !realpath(extracted.c_str(), real_extracted)) return false;
    if (strcmp(real_parent, real_extracted) != 0) return false;
    *resolved = std::string(real_parent) + "/" + last;
    return true;
}

bool app_made(const char *name) {
    // A full match with the table also keeps slashes and ".." out of the name, since no entry has
    // them; the path built from it stays directly inside the game folder.
    if (!name) return false;
    for (const char *n : kGameFileNames)
        if (strcmp(n, name) == 0) return true;
    return false;
}

// nftw hands its callback no user pointer, so the running total lives here, one for each thread so
// that two walks at once don't mix.
thread_local uint64_t t_tree_bytes;

int add_size(const char *, const struct stat *st, int kind, struct FTW *) {
    // Folders and links arrive with other kinds and add nothing. Returning 0 keeps the walk going.
    if (kind == FTW_F) t_tree_bytes += (uint64_t)st->st_size;
    return 0;
}

// ---- The copies list ---------------------------------------------------------------

bool same_folder(const char *a, const char *b) {
    char ra[PATH_MAX], rb[PATH_MAX];
    // A path that doesn't resolve, such as a copy since deleted, is compared as plain text.
    if (!realpath(a, ra) || !realpath(b, rb)) return strcmp(a, b) == 0;
    return strcmp(ra, rb) == 0;
}

// Empty when this copy keeps no list: only a copy whose data root is the program's own
// folder (not one given by VXRECOMP_DATA_ROOT) notes itself.
std::string copies_path() {
    if (env_nonempty("VXRECOMP_DATA_ROOT") || !s_root[0]) return "";
    note_folders();
    if (!s_program[0] || !same_folder(s_root, s_program)) return "";
    const char *xdg = getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is passed over and HOME is tried instead.
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/Quillrun2/copies.txt";
    const char *home = getenv("HOME");
    if (home && home[0]) return std::string(home) + "/.local/share/Quillrun2/copies.txt";
    return "";
}

std::vector<std::string> read_copies(const std::string &path) {
    std::vector<std::string> lines;
    // A list that can't be opened reads as an empty one, as on the first run.
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return lines;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    // Paths are bytes on Linux: a line that is not UTF-8 is kept as it is.
    while (lines.size() < RT_COPIES_MAX && (n = getline(&line, &cap, f)) >= 0) {
        size_t len = strcspn(line, "\r\n");
        // An entry may have at most RT_COPY_SLOT - 1 = 1099 bytes, so that it fits a caller's slot
        // with its terminator. Skipped lines don't count towards RT_COPIES_MAX.
        if (len == 0 || len >= RT_COPY_SLOT) continue;
        lines.emplace_back(line, len);
    }
    // getline allocates and grows this one buffer across the calls, so it is freed once, after the
    // loop.
    free(line);
    fclose(f);
    return lines;
}

bool has_extracted(const std::string &root) { return is_real_folder((root + "/extracted").c_str()); }

bool copy_file(const std::string &from, const std::string &to) {
    // With O_NOFOLLOW a link at either end makes the open fail instead of being read or written
    // through.
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return false;
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (out < 0) {
        close(in);
        return false;
    }
    std::vector<char> piece(kCopyPiece);
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        // A write may take only part of the piece: of 65536 bytes, a first write of 40000 leaves
        // 25536 to be written from offset 40000.
        for (ssize_t done = 0; ok && done < n;) {
            ssize_t w = write(out, piece.data() + done, (size_t)(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) ok = false;
            else done += w;
        }
        if (!ok) break;
    }
    close(in);
    // The close comes first so that it always runs; an error it reports makes the copy a failure.
    return close(out) == 0 && ok;
}

// Links are passed over (and count as copied): a copy never reaches outside the tree.
bool copy_tree(const std::string &from, const std::string &to, int depth = 0) {
    struct stat st;
    if (lstat(from.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) return true;
    if (!S_ISDIR(st.st_mode)) return copy_file(from, to);
    // The limit holds for folders: the top is depth 0, one at depth 64 is still copied, and one at
    // 65 is left out and makes the result false.
    if (depth > 64) return false;
    if (mkdir(to.c_str(), 0755) != 0 && errno != EEXIST) return false;
    DIR *dir = opendir(from.c_str());
    if (!dir) return false;
    bool ok = true;
    while (dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        // The call stands left of the && so that one failed entry doesn't stop the rest from being
        // copied.
        ok = copy_tree(from + "/" + e->d_name, to + "/" + e->d_name, depth + 1) && ok;
    }
    closedir(dir);
    return ok;
}

// Missing, empty or unreadable.
bool folder_empty(const char *path) {
    DIR *dir = opendir(path);
    if (!dir) return true;
    bool empty = true;
    while (dirent *e = readdir(dir))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    closedir(dir);
    return empty;
}

} // namespace

// Must run before the functions here that use names such as "user/save" or "cache": they are
// relative and reach the data root only through the chdir made here.
void rt_paths_init(void) {
    note_folders();
    const char *env = env_text("VXRECOMP_DATA_ROOT");
    std::string candidate;
    const char *reason;
    s_dev = false;
    // A variable set to nothing counts as not set.
    if (env && env[0]) {
        candidate = env;
        reason = "VXRECOMP_DATA_ROOT";
    } else if (!is_folder("extracted")) {
        candidate = s_program;
        reason = "the program's folder";
    } else {
        // "extracted" was looked up relative to the current folder, which is still the starting
        // one here.
        candidate = s_start;
        reason = "the starting folder has extracted/";
        s_dev = true;
    }
    // Made absolute first: after the chdir a relative text would name another folder.
    if (!candidate.empty() && candidate[0] != '/' && s_start[0]) candidate = std::string(s_start) + "/" + candidate;
    while (candidate.size() > 1 && candidate.back() == '/') candidate.pop_back();

    // Tested before anything is created on disk. 1023 characters pass, since the terminator is the
    // 1024th; 1024 are refused.
    if (candidate.size() >= RT_DATA_ROOT_MAX) too_long(candidate);
    // Each step needs the one before it. is_folder is asked because make_folders also accepts an
    // existing plain file, and chdir comes last so that the current folder changes only after the
    // write test has passed.
    bool usable = !candidate.empty() && make_folders(candidate) &&
                  is_folder(candidate.c_str()) && write_test(candidate) && chdir(candidate.c_str()) == 0;
    if (!usable) cannot_write(candidate.c_str());
    // getcwd gives the path with links resolved, which may be longer than the candidate; when it
    // doesn't fit, the candidate's own text is kept.
    if (!getcwd(s_root, sizeof s_root)) snprintf(s_root, sizeof s_root, "%s", candidate.c_str());
    rt_log("[paths] data: %s (%s)\n", s_root, reason);

    // Needed before the moves, which rename into it. On later starts it fails because the folder
    // exists, so the result is not looked at.
    mkdir("user", 0755);
    move_into_user("save", "user/save", true);
    move_into_user("user/quillrecomp.ini", "user/quill.ini", false);
}

const char *rt_data_root(void) { return s_root; }

bool rt_dev_mode(void) { return s_dev; }

bool rt_resource(const char *packaged, const char *dev_path, char *out, size_t out_size) {
    note_folders();
    // In order of preference: the first that exists wins. A place that can't be built stays empty
    // and is skipped below.
    std::string tries[4];
    if (packaged && s_program[0]) {
        tries[0] = std::string(s_program) + "/" + packaged;
        tries[1] = std::string(s_program) + "/../Resources/" + packaged;
    }
    // An unknown starting folder must not turn the name into a path from "/".
    if (dev_path && s_start[0]) tries[2] = std::string(s_start) + "/" + dev_path;
    // Taken from the parent of the program's folder: with the program in "/src/build", "data/x" is
    // looked for at "/src/data/x".
    if (dev_path && s_program[0]) tries[3] = std::string(s_program) + "/../" + dev_path;
    for (const std::string &path : tries) {
        if (path.empty() || !exists(path.c_str())) continue;
        // A cut path would name another file: refused, and out is left as it was.
        if (!out || path.size() >= out_size) return false;
        // Copies the terminator too; the size test above left room for it, so a buffer of 10 takes
        // a path of at most 9 characters.
        memcpy(out, path.c_str(), path.size() + 1);
        return true;
    }
    return false;
}

// Both the name and the folder must pass before anything is touched, and the path to delete is
// built from the resolved folder rather than from the caller's text.
bool rt_remove_game_file(const char *game_folder_path, const char *name) {
    std::string folder;
    if (!app_made(name) || !game_folder(game_folder_path, &folder)) {
        rt_log("[paths] refusing to delete %s/%s (not app-created game files in the data root)\n",
               game_folder_path ? game_folder_path : "(null)", name ? name : "(null)");
        return false;
    }
    std::string path = folder + "/" + name;
    struct stat st;
    // A name that isn't there counts as gone; another error, such as a refused lookup, counts as a
    // failure.
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (S_ISLNK(st.st_mode)) {
        rt_log("[paths] refusing to delete %s/%s (a link)\n", game_folder_path, name);
        return false;
    }
    if (S_ISDIR(st.st_mode)) return plat_remove_tree(path.c_str());
    return unlink(path.c_str()) == 0;
}

bool rt_remove_game_files(const char *game_folder_path) {
    std::string folder;
    if (!game_folder(game_folder_path, &folder)) {
        rt_log("[paths] refusing to delete game files in %s (not <data root>/extracted/<game>)\n",
               game_folder_path ? game_folder_path : "(null)");
        return false;
    }
    bool all = true;
    // The call stands before the && so that a name that can't be deleted doesn't keep the later
    // ones from being tried.
    for (const char *name : kGameFileNames) all = rt_remove_game_file(folder.c_str(), name) && all;
    // rmdir removes only an empty folder, so a file the program didn't make keeps the folder in
    // place. The result doesn't change what is returned.
    rmdir(folder.c_str());
    return all;
}

// Only reads, so unlike the deletions it doesn't ask whether the folder is a game folder of the
// data root.
uint64_t rt_game_files_size(const char *game_folder_path) {
    if (!game_folder_path) return 0;
    uint64_t total = 0;
    for (const char *name : kGameFileNames) {
        std::string path = std::string(game_folder_path) + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        if (!S_ISDIR(st.st_mode)) {
            // The file's length counts, not the blocks it takes on disk.
            total += S_ISREG(st.st_mode) ? (uint64_t)st.st_size : 0;
            continue;
        }
        // Reset for each tree, as the total is left over from the walk before.
        t_tree_bytes = 0;
        // FTW_PHYS keeps the walk from following links; 32 is the most folders it holds open at
        // once.
        nftw(path.c_str(), add_size, 32, FTW_PHYS);
        total += t_tree_bytes;
    }
    return total;
}

void rt_note_copy(void) {
    std::string path = copies_path();
    if (path.empty() || !has_extracted(s_root)) return;
    std::vector<std::string> earlier = read_copies(path);
    // Already first in the list: nothing to change, so the file isn't rewritten on each start.
    if (!earlier.empty() && same_folder(earlier[0].c_str(), s_root)) return;
    std::string text = std::string(s_root) + "\n";
    // This copy's own line is the first of the RT_COPIES_MAX = 16, so at most 15 earlier ones are
    // kept.
    int lines = 1;
    for (const std::string &entry : earlier) {
        if (lines == RT_COPIES_MAX) break;
        // Drops this copy's older entry and folders that no longer exist. With A, B, C in the
        // list, a note from C writes C, A, B.
        if (same_folder(entry.c_str(), s_root) || !is_folder(entry.c_str())) continue;
        text += entry + "\n";
        lines++;
    }
    if (!make_folders(path.substr(0, path.rfind('/')))) return;
    plat_write_file_atomic(path.c_str(), text.data(), text.size());
}

int rt_earlier_copies(char (*out)[RT_COPY_SLOT], int count) {
    std::string path = copies_path();
    if (path.empty() || !out || count <= 0) return 0;
    int found = 0;
    for (const std::string &entry : read_copies(path)) {
        if (found == count) break;
        // The list is written newest first, so keeping its order gives the caller the most recent
        // copy first.
        if (same_folder(entry.c_str(), s_root) || !has_extracted(entry)) continue;
        // read_copies has already dropped entries too long for a slot, so nothing is cut here.
        snprintf(out[found++], RT_COPY_SLOT, "%s", entry.c_str());
    }
    return found;
}

bool rt_copy_saves(const char *earlier_root, bool with_caches) {
    // Taking from itself is refused, also when the path is written differently, because
    // same_folder compares resolved paths.
    if (copies_path().empty() || !earlier_root || !earlier_root[0] || same_folder(earlier_root, s_root)) return false;
    std::string root = earlier_root;
    bool all = true;

    std::string saves = root + "/user/save";
    // An earlier copy may still have its saves in "save", the place that rt_paths_init moves them
    // from.
    if (!is_folder(saves.c_str())) saves = root + "/save";
    // Free means missing or a real folder with nothing in it; a link called "user/save" counts as
    // taken, even a dangling one.
    bool target_free = !lexists("user/save") || (is_real_folder("user/save") && folder_empty("user/save"));
    // No saves to take, or a taken target, is not a failure: the step is skipped and the result
    // stays true.
    if (!folder_empty(saves.c_str()) && target_free) {
        bool ok = copy_tree(saves, "user/save");
        rt_log("[paths] saves from %s: %s\n", earlier_root, ok ? "copied" : "not all copied");
        all = all && ok;
    }

    if (with_caches) {
        for (const char *item : {"cache/shaders.bin", "cache/spirv", "cache/vk_pipelines.bin"}) {
            std::string from = root + "/" + item;
            // A cache this copy already has is kept, and one the earlier copy lacks is passed
            // over; neither makes the result false.
            if (!lexists(from.c_str()) || lexists(item)) continue;
            mkdir("cache", 0755);
            bool ok = copy_tree(from, item);
            rt_log("[paths] %s from %s: %s\n", item, earlier_root, ok ? "copied" : "not all copied");
            all = all && ok;
        }
    }

    // Settings are taken over only when VXRECOMP_SETTINGS is not in use and this copy has no
    // settings file yet.
    if (!env_nonempty("VXRECOMP_SETTINGS") && !lexists("user/quill.ini")) {
        std::string from = root + "/user/quill.ini";
        // Falls back to the older file name; the copy gets the new name either way.
        if (!exists(from.c_str())) from = root + "/user/quillrecomp.ini";
        if (exists(from.c_str())) {
            mkdir("user", 0755);
            bool ok = copy_file(from, "user/quill.ini");
            rt_log("[paths] settings from %s: %s\n", from.c_str(), ok ? "copied" : "not copied");
            all = all && ok;
        }
    }
    return all;
}

void rt_window_icon(struct SDL_Window *) {}
