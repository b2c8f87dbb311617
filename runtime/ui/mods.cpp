// The mods list: scanning the mods folders, the user's order and the switched-off
// mods, and the romfs and texture roots the runtime lays over the game.
#include "ui/mods.h"

#include "input/game.h"
#include "log.h"
#include "plat.h"
#include "settings.h"
#include "zip.h"

#include <algorithm>
#include <dirent.h>
#include <mutex>
#include <stdio.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

namespace {

// The index into kGames is the game number kept in ModInfo::game and compared with current_game(),
// so the rows can't change places without the rest following.
struct ModGame {
    // Names the game's folder under mods/ and starts each of its keys in the settings, so a
    // changed id would orphan the saved order and switched-off mods.
    const char *id;
    const char *title_id;
};
// The identifiers and title ids of the game table, in list order.
const ModGame kGames[2] = {{"twd1", "0100a3e017f48000"}, {"twd2", "0100c61d05b2e000"}};

// Folder walks go this deep at most; links are never followed, so this only bounds
// a pathological tree, it never hides a cycle.
const int kWalkDepth = 64;
const int kTextureDepth = 8;

// Guards g_mods and the two mod strings in g_settings that rebuild_settings writes. The helpers in
// this namespace take no lock themselves; the mods_ functions hold it around them.
std::mutex g_mods_lock;
ModInfo g_mods[MODS_MAX];
// Written with atomic stores under the lock, because mods_count reads it without the lock.
int g_mods_n;

void cut_copy(char *out, size_t size, const char *text) {
    snprintf(out, size, "%s", text);
}

bool ends_with_nocase(const char *name, const char *tail) {
    size_t n = strlen(name), t = strlen(tail);
    // The length test comes first, so `name + n - t` can't point before the start of a short name.
    return n >= t && strcasecmp(name + n - t, tail) == 0;
}

// The entry's own type, a link being a link: 'd' folder, 'f' file or anything else,
// '?' unreadable.
char entry_kind(const std::string &path) {
    struct stat st;
    // A missing path ends here too, and unpack_archives relies on that: '?' means the name is
    // still free.
    if (lstat(path.c_str(), &st) != 0) return '?';
    return S_ISDIR(st.st_mode) ? 'd' : 'f';
}

bool is_folder(const std::string &path) {
    return entry_kind(path) == 'd';
}

// The names in a folder in directory order, "." and ".." left out; none when it can't
// be opened.
std::vector<std::string> list_names(const std::string &folder) {
    std::vector<std::string> out;
    DIR *d = opendir(folder.c_str());
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        out.push_back(e->d_name);
    }
    closedir(d);
    return out;
}

// The child of `folder` named `name` in any letter case that is a folder, with its
// name as the disk has it; empty when none.
std::string child_folder(const std::string &folder, const char *name) {
    for (const std::string &n : list_names(folder)) {
        if (strcasecmp(n.c_str(), name) != 0) continue;
        std::string path = folder + "/" + n;
        // A file or link of the right name doesn't end the search; a later entry that differs only
        // in letter case may still be the folder.
        if (is_folder(path)) return path;
    }
    return "";
}

// Tries the known layouts from the shallowest down and returns the first hit: romfs,
// <title_id>/romfs, contents/<title_id>/romfs, atmosphere/contents/<title_id>/romfs. Each step
// uses the path the previous one found, hence the assignments inside the conditions. Empty when
// none fits.
std::string romfs_in(const std::string &f, const char *title_id) {
    std::string r = child_folder(f, "romfs");
    if (!r.empty()) return r;
    std::string t = child_folder(f, title_id);
    if (!t.empty() && !(r = child_folder(t, "romfs")).empty()) return r;
    std::string c = child_folder(f, "contents");
    if (!c.empty() && !(t = child_folder(c, title_id)).empty() && !(r = child_folder(t, "romfs")).empty())
        return r;
    std::string a = child_folder(f, "atmosphere");
    if (!a.empty() && !(c = child_folder(a, "contents")).empty() &&
        !(t = child_folder(c, title_id)).empty() && !(r = child_folder(t, "romfs")).empty())
        return r;
    return "";
}

int count_game_files(const std::string &folder, int depth) {
    if (depth > kWalkDepth) return 0;
    int n = 0;
    for (const std::string &name : list_names(folder)) {
        if (name[0] == '.') continue;
        std::string path = folder + "/" + name;
        // Anything but a real folder counts as one file, a link included, whatever it points to.
        if (entry_kind(path) == 'd')
            n += count_game_files(path, depth + 1);
        else
            n++;
    }
    return n;
}

int count_textures(const std::string &folder, int level) {
    int n = 0;
    for (const std::string &name : list_names(folder)) {
        if (name[0] == '.') continue;
        const char *s = name.c_str();
        // The prefix must match in exact case, the ending in any. The entry's type isn't looked
        // at, so a folder with such a name counts as one texture and isn't entered.
        if (!strncmp(s, "tex1_", 5) && (ends_with_nocase(s, ".png") || ends_with_nocase(s, ".dds"))) {
            n++;
            continue;
        }
        std::string path = folder + "/" + name;
        // The mod's own folder is level 1, so folders down to level 8 are read and those below are
        // left out.
        if (level < kTextureDepth && is_folder(path)) n += count_textures(path, level + 1);
    }
    return n;
}

// The mod's name in the settings lists, such as "twd1/Snow" for the folder mods/twd1/Snow.
void key_of(const ModInfo &m, char *out, size_t size) {
    snprintf(out, size, "%s/%s", kGames[m.game].id, m.name);
}

// The index of the first "|"-joined item equal to `key`, -1 when none.
int item_index(const char *list, const char *key) {
    size_t k = strlen(key);
    int index = 0;
    for (const char *p = list; *p; index++) {
        const char *bar = strchr(p, '|');
        size_t n = bar ? (size_t)(bar - p) : strlen(p);
        // Lengths are compared before the bytes, so "twd1/Snow" doesn't match inside "twd1/Snow2".
        // In "twd1/A|twd1/B" the key "twd1/B" gives 1; an empty list gives -1.
        if (n == k && !memcmp(p, key, k)) return index;
        if (!bar) break;
        p = bar + 1;
    }
    return -1;
}

// Appends "|"-joined items, cut at 2047 characters.
void append_item(char *list, size_t size, const char *key) {
    size_t at = strlen(list);
    if (at + 1 >= size) return;
    snprintf(list + at, size - at, "%s%s", at ? "|" : "", key);
}

// Writes both strings anew from g_mods, in list order, so mods no longer in the list drop out of
// them. The list must be sorted before this runs, or the directory order would replace the user's.
void rebuild_settings() {
    char key[300];
    g_settings.mods_order[0] = g_settings.mods_disabled[0] = '\0';
    for (int i = 0; i < g_mods_n; i++) {
        key_of(g_mods[i], key, sizeof key);
        append_item(g_settings.mods_order, sizeof g_settings.mods_order, key);
        if (!g_mods[i].enabled)
            append_item(g_settings.mods_disabled, sizeof g_settings.mods_disabled, key);
    }
}

void unpack_archives(const std::string &folder) {
    for (const std::string &name : list_names(folder)) {
        const char *s = name.c_str();
        if (name.size() < 5 || s[0] == '.') continue;
        std::string path = folder + "/" + name;
        if (ends_with_nocase(s, ".7z") || ends_with_nocase(s, ".rar")) {
            size_t cut = ends_with_nocase(s, ".7z") ? 3 : 4;
            // The hint is logged only while nothing has the archive's name without its ending: for
            // "pack.7z" it stops once "pack" exists.
            if (entry_kind(folder + "/" + name.substr(0, name.size() - cut)) == '?')
                rt_log("[mods] %s: a 7z or rar archive - unpack it into a folder of its own there\n",
                       path.c_str());
            continue;
        }
        if (!ends_with_nocase(s, ".zip")) continue;
        // A folder (or anything) of that name counts as the unpacked archive.
        std::string target = folder + "/" + name.substr(0, name.size() - 4);
        // This keeps an archive from being unpacked at every scan; removing the folder makes the
        // next scan unpack it again.
        if (entry_kind(target) != '?') continue;
        uint32_t files = 0;
        char error[300] = "";
        uint64_t start = plat_now_ns();
        bool ok = zip_extract(path.c_str(), target.c_str(), &files, error, sizeof error);
        rt_log("[mods] %s: %s, %d files in %.1f s%s%.299s\n", path.c_str(),
               ok ? "unpacked" : "not unpacked", (int)files, (plat_now_ns() - start) / 1e9,
               ok ? "" : ": ", ok ? "" : error);
    }
}

// Adds one game's mods to the end of g_mods. It runs after unpack_archives, so freshly unpacked
// folders are listed in the same scan.
void scan_game(int game) {
    std::string folder = std::string("mods/") + kGames[game].id;
    for (const std::string &name : list_names(folder)) {
        if (g_mods_n >= MODS_MAX) return;
        // The settings join keys with '|', so a name containing one would be split into two items.
        if (name[0] == '.' || name.find('|') != std::string::npos) continue;
        std::string path = folder + "/" + name;
        if (!is_folder(path)) continue;
        std::string root = romfs_in(path, kGames[game].title_id);
        // Archives often wrap their content in one more folder, so each subfolder is tried as
        // well, for example mods/twd1/Pack/Inner/romfs. The first one that fits, in directory
        // order, wins.
        if (root.empty()) {
            for (const std::string &sub : list_names(path)) {
                if (sub[0] == '.' || !is_folder(path + "/" + sub)) continue;
                root = romfs_in(path + "/" + sub, kGames[game].title_id);
                if (!root.empty()) break;
            }
        }
        // Counted from the mod's own folder, not from its romfs root, since a texture pack needs
        // no romfs.
        int textures = count_textures(path, 1);
        if (root.empty() && textures == 0) {
            rt_log("[mods] %s: no game files in it (a romfs folder) and no texture pack (tex1_*.png)\n",
                   path.c_str());
            continue;
        }
        ModInfo &m = g_mods[g_mods_n];
        __atomic_store_n(&g_mods_n, g_mods_n + 1, __ATOMIC_RELAXED);
        m = ModInfo{};
        m.game = game;
        cut_copy(m.name, sizeof m.name, name.c_str());
        cut_copy(m.romfs_root, sizeof m.romfs_root, root.c_str());
        m.textures = textures;
        m.game_files = root.empty() ? 0 : count_game_files(root, 0);
        char key[300];
        key_of(m, key, sizeof key);
        // Only switched-off mods are recorded, so a mod seen for the first time starts switched
        // on.
        m.enabled = item_index(g_settings.mods_disabled, key) < 0;
    }
}

// Puts mods named in mods_order first, by their position there, and the others after them by game
// and then name. With the order "twd1/B|twd1/A" and folders A, B and C of twd1, the positions are
// 1, 0 and -1, giving B, A, C.
void sort_list() {
    struct Ranked {
        int position;
        ModInfo mod;
    };
    std::vector<Ranked> list;
    char key[300];
    for (int i = 0; i < g_mods_n; i++) {
        key_of(g_mods[i], key, sizeof key);
        list.push_back({item_index(g_settings.mods_order, key), g_mods[i]});
    }
    std::stable_sort(list.begin(), list.end(), [](const Ranked &a, const Ranked &b) {
        if ((a.position >= 0) != (b.position >= 0)) return a.position >= 0;
        if (a.position >= 0) return a.position < b.position;
        if (a.mod.game != b.mod.game) return a.mod.game < b.mod.game;
        return strcmp(a.mod.name, b.mod.name) < 0;
    });
    for (int i = 0; i < g_mods_n; i++) g_mods[i] = list[i].mod;
}

int current_game() {
    // An id other than the second game's counts as game 0.
    return strcmp(game_info()->id, kGames[1].id) == 0 ? 1 : 0;
}

} // namespace

// Rebuilds the whole list for both games, whichever is running. The lock is held throughout,
// unpacking included, so the other locking calls wait; mods_count doesn't wait and may return 0 or
// a partial count meanwhile.
void mods_scan(void) {
    std::lock_guard<std::mutex> lock(g_mods_lock);
    __atomic_store_n(&g_mods_n, 0, __ATOMIC_RELAXED);
    mkdir("mods", 0777);
    for (const ModGame &g : kGames) mkdir((std::string("mods/") + g.id).c_str(), 0777);
    for (int game = 0; game < 2; game++) {
        unpack_archives(std::string("mods/") + kGames[game].id);
        scan_game(game);
    }
    sort_list();
    // An empty result leaves the settings alone; rebuilding from no mods would wipe the saved
    // order and switched-off list when the mods folder is merely empty or can't be opened.
    if (g_mods_n) rebuild_settings();
    for (int i = 0; i < g_mods_n; i++) {
        const ModInfo &m = g_mods[i];
        rt_log("[mods] %s/%s: %s, %d game files, %d textures for Dolphin\n", kGames[m.game].id, m.name,
               m.enabled ? "on" : "off", m.game_files, m.textures);
    }
}

int mods_count(void) {
    // The number may be out of date by the time it is used, which is why the indexed calls check
    // their index again under the lock.
    return __atomic_load_n(&g_mods_n, __ATOMIC_RELAXED);
}

bool mods_info(int index, ModInfo *out) {
    std::lock_guard<std::mutex> lock(g_mods_lock);
    if (index < 0 || index >= g_mods_n || !out) return false;
    *out = g_mods[index];
    return true;
}

void mods_set_on(int index, bool on) {
    std::lock_guard<std::mutex> lock(g_mods_lock);
    if (index < 0 || index >= g_mods_n) return;
    g_mods[index].enabled = on;
    rebuild_settings();
}

// Swaps the mod with the nearest one of the same game in that direction, so the other game's mods
// keep their places. With twd1/A, twd2/X, twd1/B, moving index 2 by -1 passes X and gives B, X, A.
// Without such a neighbour nothing changes.
void mods_move(int index, int step) {
    std::lock_guard<std::mutex> lock(g_mods_lock);
    if (index < 0 || index >= g_mods_n || (step != -1 && step != 1)) return;
    for (int j = index + step; j >= 0 && j < g_mods_n; j += step) {
        if (g_mods[j].game != g_mods[index].game) continue;
        std::swap(g_mods[index], g_mods[j]);
        rebuild_settings();
        return;
    }
}

// Fills paths and names in step, in the user's order, for the running game's switched-on mods that
// have a romfs. Both arrays need room for max entries; the return value says how many were filled.
int mods_romfs_roots(char (*paths)[1100], char (*names)[256], int max) {
    std::lock_guard<std::mutex> lock(g_mods_lock);
    int game = current_game(), n = 0;
    for (int i = 0; i < g_mods_n && n < max; i++) {
        const ModInfo &m = g_mods[i];
        if (m.game != game || !m.enabled || !m.romfs_root[0]) continue;
        cut_copy(paths[n], sizeof paths[n], m.romfs_root);
        cut_copy(names[n], sizeof names[n], m.name);
        n++;
    }
    return n;
}

int mods_texture_roots(char (*paths)[1100], int max) {
    std::lock_guard<std::mutex> lock(g_mods_lock);
    int game = current_game(), n = 0;
    for (int i = 0; i < g_mods_n && n < max; i++) {
        const ModInfo &m = g_mods[i];
        if (m.game != game || !m.enabled || m.textures == 0) continue;
        // Hands out the mod's whole folder, the same one count_textures started from.
        snprintf(paths[n], sizeof paths[n], "mods/%s/%s", kGames[m.game].id, m.name);
        n++;
    }
    return n;
}
