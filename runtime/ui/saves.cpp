// Save import: the emulators' save layouts (Ryujinx's save folders with their attribute
// records and index, yuzu's and its forks' per-user folders), the user's picked
// folder, our own backups, and the import with its backup and roll-back.
//
// No walk here follows a link: a link inside a save is neither counted, read nor
// copied, and deletions go through plat_remove_tree, which removes a link itself.
#include "ui/saves.h"

#include "bytes.h"
#include "env.h"
#include "file_read.h"
#include "log.h"
#include "paths.h"
#include "plat.h"
#include "ui/update.h"

#include <algorithm>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct SaveGame {
    const char *id;
    const char *title_id; // as the emulators write it
};
// Indexed by the game number of SaveEntry, so the public functions check it for 0 or 1 first. The
// title id is read as a hex number for Ryujinx and matched as a folder name for yuzu.
const SaveGame kGames[2] = {{"twd1", "0100A3E017F48000"}, {"twd2", "0100C61D05B2E000"}};

enum Layout { kRyujinx, kYuzu };
// `folder` is looked for in each base folder; `shown` becomes the entry's source text.
struct Emulator {
    const char *folder, *shown;
    Layout layout;
};
const Emulator kEmulators[] = {
    {"Ryujinx", "Ryujinx", kRyujinx}, {"yuzu", "yuzu", kYuzu},       {"suyu", "suyu", kYuzu},
    {"sudachi", "Sudachi", kYuzu},    {"citron", "Citron", kYuzu},   {"eden", "Eden", kYuzu},
    {"torzu", "torzu", kYuzu},
};

// Both builds the backup names and recognises them later, for listing and for the removal after a
// restore.
const char kBackupPrefix[] = "save_0.before-import-";
// Counting stops quietly below this depth, whereas copy_tree fails the whole import when a folder
// lies deeper than kCopyLevels.
const int kCountLevels = 7; // below the save folder
const int kCopyLevels = 8;
const size_t kChunk = 32 * 1024;
const uint64_t kIndexMax = 4ull << 20, kProfilesJsonMax = 16ull << 20, kProfilesDatMax = 64ull << 10;
const int kIndexKept = 512;
const int kFolderGather = 32;

// 0 means the real clock is used.
time_t g_test_clock;

// The first 64 bytes of an index key, laid out like the start of an ExtraData file, and the save
// id found in the entry's value.
struct IndexEntry {
    uint8_t record[64];
    uint64_t save_id;
};
// The kept entries of the last Ryujinx listing's index file.
std::vector<IndexEntry> g_index;

// Text too long for the field is cut and still ends in a null.
void cut_copy(char *out, size_t size, const std::string &text) {
    snprintf(out, size, "%s", text.c_str());
}

// Counting and copying share this test, so what is left out of the totals by name is not copied
// either. A file named just ".pending" is kept: the suffix needs at least one character before it.
bool skipped_name(const char *name) {
    size_t n = strlen(name);
    return !strcmp(name, ".") || !strcmp(name, "..") || !strcmp(name, ".yuzu_save_size") ||
           (n >= 9 && !strcmp(name + n - 8, ".pending"));
}

// 'd' folder, 'f' regular file, 'o' anything else (a link among them), '?' missing.
char kind_of(const std::string &path, struct stat *out = nullptr) {
    struct stat st;
    // lstat describes a link itself, so a link to a folder gives 'o' and not 'd'.
    if (lstat(path.c_str(), &st) != 0) return '?';
    if (out) *out = st;
    return S_ISDIR(st.st_mode) ? 'd' : S_ISREG(st.st_mode) ? 'f' : 'o';
}

// The folder is read and closed before the caller goes deeper, so recursion holds no folder open.
// Sorting makes the order independent of the disk; a folder that can't be opened gives an empty
// list.
std::vector<std::string> list_names(const std::string &folder) {
    std::vector<std::string> out;
    DIR *d = opendir(folder.c_str());
    if (!d) return out;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) out.push_back(e->d_name);
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// Finds a name whatever its letter case, as the disk may tell cases apart. Of several matches the
// first in byte order wins; empty when there is none.
std::string child_nocase(const std::string &folder, const char *name) {
    for (const std::string &n : list_names(folder))
        if (!strcasecmp(n.c_str(), name)) return folder + "/" + n;
    return "";
}

// With no files found, newest stays 0.
struct Tally {
    int files = 0;
    uint64_t bytes = 0;
    int64_t newest = 0;
};

void count_tree(const std::string &folder, int level, Tally &t) {
    for (const std::string &name : list_names(folder)) {
        if (skipped_name(name.c_str())) continue;
        std::string path = folder + "/" + name;
        struct stat st;
        char k = kind_of(path, &st);
        if (k == 'f') {
            t.files++;
            t.bytes += (uint64_t)st.st_size;
            t.newest = std::max<int64_t>(t.newest, st.st_mtime);
        } else if (k == 'd' && level < kCountLevels) {
            count_tree(path, level + 1, t);
        }
    }
}

Tally count_of(const std::string &folder) {
    Tally t;
    count_tree(folder, 0, t);
    return t;
}

// Adds an entry for `folder` when it holds a file and there is room.
void add_entry(std::vector<SaveEntry> &out, size_t max, int game, const char *source,
               const std::string &user, const std::string &folder) {
    // Checked before counting, so a full list costs no further walks.
    if (out.size() >= max) return;
    Tally t = count_of(folder);
    if (t.files == 0) return;
    SaveEntry e{};
    e.game = game;
    cut_copy(e.source, sizeof e.source, source);
    cut_copy(e.user, sizeof e.user, user);
    cut_copy(e.path, sizeof e.path, folder);
    e.newest = t.newest;
    e.bytes = t.bytes;
    e.files = t.files;
    out.push_back(e);
}

// Reads a regular file of at most `max` bytes; the size is checked before anything is loaded. The
// text may hold null bytes, as it is assigned by length.
bool read_small(const std::string &path, uint64_t max, std::string &out) {
    struct stat st;
    if (kind_of(path, &st) != 'f' || (uint64_t)st.st_size > max) return false;
    size_t size = 0;
    void *data = file_read_all(path.c_str(), &size);
    if (!data) return false;
    out.assign((const char *)data, size);
    free(data);
    return true;
}

// ---- Ryujinx -----------------------------------------------------------------

void read_index(const std::string &root) {
    // Cleared before anything can fail, so entries of an earlier root are never matched against
    // this one.
    g_index.clear();
    std::string data;
    if (!read_small(root + "/bis/system/save/8000000000000000/0/imkvdb.arc", kIndexMax, data)) return;
    const uint8_t *p = (const uint8_t *)data.data();
    uint64_t size = data.size();
    // The header is 12 bytes: the magic, four bytes passed over and the entry count.
    if (size < 12 || memcmp(p, "IMKV", 4)) return;
    uint32_t count = rd_le32(p + 8);
    uint64_t at = 12;
    for (uint32_t i = 0; i < count && (int)g_index.size() < kIndexKept; i++) {
        // `at` never passes `size`, because each entry was checked before the step over it, so the
        // subtraction can't wrap. A damaged entry ends the reading and the ones before it stay.
        if (size - at < 12 || memcmp(p + at, "IMEN", 4)) break;
        // Sizes added in 64 bits: two near-4 GiB sizes can't wrap past the check.
        uint64_t key = rd_le32(p + at + 4), value = rd_le32(p + at + 8);
        if (size - at - 12 < key + value) break;
        const uint8_t *k = p + at + 12;
        // An entry too short for a record and an id is passed over, but its sizes still lead to
        // the next. With a 64-byte key and a 64-byte value the step is 140 bytes.
        if (key >= 64 && value >= 8) {
            IndexEntry e;
            memcpy(e.record, k, 64);
            e.save_id = rd_le64(k + key);
            g_index.push_back(e);
        }
        at += 12 + key + value;
    }
}

// Gets the save's 64-byte record from its own ExtraData files, and from the index only when
// neither gives one. read_index must have run for the same root first.
bool attribute_record(const std::string &save, uint64_t save_id, uint8_t record[64]) {
    for (const char *name : {"ExtraData1", "ExtraData0"}) {
        std::string data;
        if (read_small(save + "/" + name, 1ull << 20, data) && data.size() >= 64) {
            memcpy(record, data.data(), 64);
            return true;
        }
    }
    for (const IndexEntry &e : g_index)
        if (e.save_id == save_id) {
            memcpy(record, e.record, 64);
            return true;
        }
    return false;
}

std::string ryujinx_user(const std::string &root, uint64_t high, uint64_t low) {
    std::string json;
    if (!read_small(root + "/system/Profiles.json", kProfilesJsonMax, json)) return "";
    char a[40], b[40];
    // The id's two halves are tried in both orders, and either match is accepted.
    snprintf(a, sizeof a, "%016llx%016llx", (unsigned long long)high, (unsigned long long)low);
    snprintf(b, sizeof b, "%016llx%016llx", (unsigned long long)low, (unsigned long long)high);
    const char *text = json.c_str();
    for (const char *p = strstr(text, "\"user_id\""); p; p = strstr(p + 1, "\"user_id\"")) {
        // 9 is the length of "user_id" with its quotes.
        const char *v = p + 9;
        while (*v == ' ' || *v == ':' || *v == '\t' || *v == '\r' || *v == '\n') v++;
        // Needs 32 digits and the closing quote after the opening one, so the comparison stays
        // inside the text.
        if (*v != '"' || strlen(v + 1) < 33) continue;
        if (strncasecmp(v + 1, a, 32) && strncasecmp(v + 1, b, 32)) continue;
        const char *name = strstr(v, "\"name\"");
        const char *other = strstr(v, "\"user_id\"");
        // A name that comes after the next user_id belongs to another profile, so this user is
        // left unnamed.
        if (!name || (other && other < name)) return "";
        char out[64];
        if (!json_str(name, "name", out, sizeof out)) return "";
        return out;
    }
    return "";
}

// Takes exactly 16 hex digits of either case: "000000000000001A" gives 26. `out` is written only
// on success.
bool hex16(const std::string &name, uint64_t *out) {
    if (name.size() != 16) return false;
    uint64_t v = 0;
    for (char c : name) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return false;
        v = v << 4 | (uint64_t)d;
    }
    *out = v;
    return true;
}

void read_ryujinx(const std::string &root, int game, const char *source, std::vector<SaveEntry> &out,
                  size_t max) {
    uint64_t title = strtoull(kGames[game].title_id, nullptr, 16);
    // Must come before the loop, as attribute_record falls back on the entries gathered here.
    read_index(root);
    std::string saves = root + "/bis/user/save";
    for (const std::string &name : list_names(saves)) {
        uint64_t id;
        if (!hex16(name, &id)) continue;
        std::string save = saves + "/" + name;
        uint8_t rec[64];
        if (kind_of(save) != 'd' || !attribute_record(save, id, rec)) continue;
        // The folder name is only a save id, so the game is told by the title id in the record's
        // first 8 bytes. The user id's halves follow at 8 and 16.
        if (rd_le64(rec) != title || (rec[32] != 1 && rec[32] != 3)) continue;
        // Only the subfolder 0 is taken as the save, which leaves the ExtraData files beside it
        // out of the count and the copy.
        add_entry(out, max, game, source, ryujinx_user(root, rd_le64(rec + 8), rd_le64(rec + 16)), save + "/0");
    }
}

// ---- yuzu and its forks --------------------------------------------------------

std::string yuzu_user(const std::string &root, const std::string &folder_name) {
    std::string data;
    if (!read_small(root + "/nand/system/save/8000000000000010/su/avators/profiles.dat", kProfilesDatMax, data) ||
        data.size() < 216)
        return "";
    const uint8_t *p = (const uint8_t *)data.data();
    // Records of 200 bytes follow a 16-byte header, hence the minimum of 216 above. An incomplete
    // record at the end is not read.
    for (size_t at = 16; at + 200 <= data.size(); at += 200) {
        char id[40];
        // The second 8 bytes of the id are written first: halves of 2 and then 1 match a folder
        // named with 1 in its first 16 digits and 2 in its last.
        snprintf(id, sizeof id, "%016llX%016llX", (unsigned long long)rd_le64(p + at + 8),
                 (unsigned long long)rd_le64(p + at));
        if (strcasecmp(id, folder_name.c_str())) continue;
        // One byte more than the field, so a name that fills all 32 bytes still ends in a null.
        char name[33] = {};
        memcpy(name, p + at + 40, 32);
        return name;
    }
    return "";
}

void read_yuzu(const std::string &root, int game, const char *source, std::vector<SaveEntry> &out, size_t max) {
    std::string users = root + "/nand/user/save/0000000000000000";
    for (const std::string &user : list_names(users)) {
        // User folders are named by 32 digits; the length alone is checked here, and a folder
        // without the game's title folder is dropped next.
        if (user.size() != 32 || kind_of(users + "/" + user) != 'd') continue;
        std::string save = child_nocase(users + "/" + user, kGames[game].title_id);
        if (save.empty() || kind_of(save) != 'd') continue;
        add_entry(out, max, game, source, yuzu_user(root, user), save);
    }
}

void read_layout(Layout layout, const std::string &root, int game, const char *source,
                 std::vector<SaveEntry> &out, size_t max) {
    if (layout == kRyujinx)
        read_ryujinx(root, game, source, out, max);
    else
        read_yuzu(root, game, source, out, max);
}

// ---- The save store -------------------------------------------------------------

bool default_save_dir() {
    return !env_nonempty("VXRECOMP_SAVE_DIR");
}

// The variable names the whole store; otherwise it is user/save under the data root, or relative
// to the current folder when there is no root.
std::string save_dir() {
    if (!default_save_dir()) return env_text("VXRECOMP_SAVE_DIR");
    std::string root = rt_data_root();
    return root.empty() ? "user/save" : root + "/user/save";
}

std::string game_folder(int game) {
    return save_dir() + "/" + kGames[game].id;
}

// The folders the emulators' data folders stand in: APPDATA when set, else the XDG
// data and config folders.
std::vector<std::string> emulator_bases() {
    // APPDATA replaces the other folders rather than adding to them.
    if (const char *appdata = env_text("APPDATA")) return {appdata};
    std::vector<std::string> out;
    const char *home = env_text("HOME");
    if (const char *d = env_text("XDG_DATA_HOME"))
        out.push_back(d);
    else if (home)
        out.push_back(std::string(home) + "/.local/share");
    if (const char *c = env_text("XDG_CONFIG_HOME"))
        out.push_back(c);
    else if (home)
        out.push_back(std::string(home) + "/.config");
    return out;
}

// Sorts the list itself and copies at most `max` entries to `out`. Entries of equal time stay in
// the order they were found; an empty list leaves `out` untouched and gives false.
bool sort_newest(std::vector<SaveEntry> &list, SaveEntry *out, size_t max) {
    std::stable_sort(list.begin(), list.end(),
                     [](const SaveEntry &a, const SaveEntry &b) { return a.newest > b.newest; });
    for (size_t i = 0; i < list.size() && i < max; i++) out[i] = list[i];
    return !list.empty();
}

// Recognises a save by its contents, in any letter case. The test is the same for both games, so
// the game of such an entry is the one the caller asked for.
bool holds_game_data(const std::string &folder) {
    std::string t = child_nocase(folder, "TavikZorrel");
    return !t.empty() && kind_of(t) == 'd' && !child_nocase(t, "GameData.bin").empty();
}

// ---- Copying ----------------------------------------------------------------------

bool copy_file(const std::string &from, const std::string &to, std::string &error) {
    // O_NOFOLLOW keeps the rule on links even if the file was replaced by one after kind_of looked
    // at it.
    int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
        error = strerror(errno);
        return false;
    }
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        error = strerror(errno);
        close(in);
        return false;
    }
    std::vector<char> chunk(kChunk);
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, chunk.data(), chunk.size());
        // A read broken off by a signal is repeated, not taken as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (n > 0 && !plat_write_all(out, chunk.data(), (size_t)n))) {
            error = strerror(errno);
            ok = false;
            break;
        }
        if (n == 0) break;
    }
    // Some write errors show only on closing, so a failed close fails the copy too; an earlier
    // error's text is kept.
    if (close(out) != 0 && ok) {
        error = strerror(errno);
        ok = false;
    }
    close(in);
    return ok;
}

// Stops at the first failure with the reason in `error` and leaves what was copied so far;
// saves_import removes it.
bool copy_tree(const std::string &from, const std::string &to, int level, std::string &error) {
    if (level > kCopyLevels) {
        error = "the save's folders go too deep";
        return false;
    }
    // A folder already there is accepted, but a link or file of that name is not.
    if (mkdir(to.c_str(), 0777) != 0 && (errno != EEXIST || kind_of(to) != 'd')) {
        error = strerror(errno);
        return false;
    }
    for (const std::string &name : list_names(from)) {
        if (skipped_name(name.c_str())) continue;
        std::string src = from + "/" + name, dst = to + "/" + name;
        char k = kind_of(src);
        // Anything that is neither folder nor file is left out without failing the copy.
        bool ok = k == 'd' ? copy_tree(src, dst, level + 1, error) : k == 'f' ? copy_file(src, dst, error) : true;
        if (!ok) return false;
    }
    return true;
}

// Makes the name from the local time to the second; when that is taken, -2, -3 and so on are
// added. At 99 the name is returned unchecked, so the caller must rename without replacing.
std::string backup_name(const std::string &folder) {
    time_t now = g_test_clock ? g_test_clock : time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::string base = folder + "/" + kBackupPrefix + stamp;
    if (kind_of(base) == '?') return base;
    for (int n = 2;; n++) {
        std::string name = base + "-" + std::to_string(n);
        if (n == 99 || kind_of(name) == '?') return name;
    }
}

std::string last_part(const std::string &path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "a/b/c" gives "a/b"; a path without a slash gives the current folder.
std::string parent_of(const std::string &path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

} // namespace

void saves_test_clock(time_t now) {
    g_test_clock = now;
}

int saves_find(int game, SaveEntry *out, int max) {
    // `out` must have room for `max` entries; add_entry stops at the same number, so the count
    // returned always fits it.
    if (game < 0 || game > 1 || max <= 0 || !out) return 0;
    std::vector<SaveEntry> list;
    for (const std::string &base : emulator_bases()) {
        for (const Emulator &emu : kEmulators) {
            std::string root = base + "/" + emu.folder;
            // An emulator folder that is itself a link is not searched.
            if (kind_of(root) != 'd') continue;
            read_layout(emu.layout, root, game, emu.shown, list, (size_t)max);
        }
    }
    std::string folder = game_folder(game);
    for (const std::string &name : list_names(folder)) {
        // The prefix length leaves out the array's closing null; compare gives non-zero for a name
        // that doesn't start with it.
        if (name.compare(0, sizeof kBackupPrefix - 1, kBackupPrefix) || kind_of(folder + "/" + name) != 'd')
            continue;
        add_entry(list, (size_t)max, game, "Backup", "", folder + "/" + name);
    }
    sort_newest(list, out, (size_t)max);
    return (int)list.size();
}

// Tries the folder as a save, then as an emulator's data folder, then as the folder around one,
// then its direct subfolders as saves. The first stage that finds something ends the search, so a
// newer save in a later stage is not seen.
bool saves_from_folder(int game, const char *folder_text, SaveEntry *out) {
    if (game < 0 || game > 1 || !folder_text || !out) return false;
    std::string folder = folder_text;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    std::vector<SaveEntry> list;
    const size_t max = kFolderGather;
    if (holds_game_data(folder)) add_entry(list, max, game, "Folder", "", folder);
    if (list.empty()) {
        read_layout(kYuzu, folder, game, "Folder", list, max);
        read_layout(kRyujinx, folder, game, "Folder", list, max);
    }
    if (list.empty()) {
        read_layout(kYuzu, folder + "/user", game, "Folder", list, max);
        read_layout(kRyujinx, folder + "/portable", game, "Folder", list, max);
    }
    if (list.empty()) {
        for (const std::string &name : list_names(folder)) {
            std::string sub = folder + "/" + name;
            if (skipped_name(name.c_str()) || kind_of(sub) != 'd' || !holds_game_data(sub)) continue;
            add_entry(list, max, game, "Folder", "", sub);
        }
    }
    // Only the newest is handed out, even when several users have a save there.
    return sort_newest(list, out, 1);
}

// The order protects the current save: it is moved aside before anything is copied, and put back
// if the copy fails. `message` must be a valid buffer, as every outcome writes to it; `backup` may
// be null.
bool saves_import(const SaveEntry *e, char *backup, size_t backup_size, char *message, size_t message_size) {
    if (backup && backup_size) backup[0] = '\0';
    if (!e || e->game < 0 || e->game > 1) {
        snprintf(message, message_size, "Couldn't copy that save (%s). %s", "no such game",
                 "Your own save is as it was.");
        return false;
    }
    // mkdir makes one level only, so the default store's parent has to exist before save_dir() is
    // made. Results are not checked here: a missing folder makes the rename or the copy fail
    // later.
    if (default_save_dir()) {
        std::string root = rt_data_root();
        mkdir((root.empty() ? std::string("user") : root + "/user").c_str(), 0777);
    }
    mkdir(save_dir().c_str(), 0777); // a named store that is not there yet is made too
    std::string folder = game_folder(e->game), save = folder + "/save_0";
    mkdir(folder.c_str(), 0777);

    // Stays empty when there was no save to keep, which the roll-back below reads as nothing to
    // put back.
    std::string kept;
    if (count_of(save).files > 0) {
        kept = backup_name(folder);
        // Never onto an existing folder: the 99th name may be taken, and a plain rename
        // over an empty folder would succeed and lose that folder.
        if (!plat_rename_noreplace(save.c_str(), kept.c_str())) {
            snprintf(message, message_size, "Couldn't move your current save aside (%s): nothing was changed.",
                     strerror(errno));
            return false;
        }
    } else if (kind_of(save) != '?') {
        // A save_0 in which count_of finds no files gets no backup; it is removed so that the copy
        // starts from an empty place.
        plat_remove_tree(save.c_str());
    }

    std::string error;
    if (copy_tree(e->path, save, 0, error)) {
        rt_log("[save] imported %s%s%s (%s, %d files, %llu bytes)%s%s\n", e->source, e->user[0] ? " / " : "",
               e->user, e->path, e->files, (unsigned long long)e->bytes,
               kept.empty() ? "" : "; the earlier save kept in ", kept.c_str());
        if (backup && backup_size) snprintf(backup, backup_size, "%s", kept.c_str());
        std::string path = e->path;
        // Only our own backup beside save_0 is removed, never a folder elsewhere.
        if (!strcmp(e->source, "Backup") && !last_part(path).compare(0, sizeof kBackupPrefix - 1, kBackupPrefix) &&
            parent_of(path) == folder) {
            // Reached only after the copy succeeded, so the backup's data is already in save_0. If
            // a save was replaced, that one is now a backup of its own, and the two can be swapped
            // back later.
            plat_remove_tree(path.c_str());
            snprintf(message, message_size, "Your earlier save is back.");
        } else {
            snprintf(message, message_size, "Save imported from %s.", e->source);
        }
        return true;
    }

    // The partial copy has to go first: a rename onto a folder with files in it fails.
    if (kind_of(save) != '?') plat_remove_tree(save.c_str());
    bool restored = kept.empty() || rename(kept.c_str(), save.c_str()) == 0;
    // When the save can't be put back, the caller learns where it is; after a successful roll-back
    // `backup` stays empty.
    if (!restored && backup && backup_size) snprintf(backup, backup_size, "%s", kept.c_str());
    snprintf(message, message_size, "Couldn't copy that save (%s). %s", error.c_str(),
             restored ? "Your own save is as it was." : "Your own save is in the backup folder.");
    rt_log("[save] %s\n", message);
    return false;
}
