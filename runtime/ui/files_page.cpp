/*
 * Turns the found saves and mods into a list of rows, and carries out the import, mod and folder
 * commands those rows hold. The rows and the page share a few variables at namespace scope: the
 * found saves, one note and the path of the armed save. An action changes these, and the next
 * build shows the result. A picked folder arrives as a plain string published by an atomic game
 * index, and the next build imports from it.
 */
#include "ui/files_page.h"

#include "paths.h"
#include "settings.h"
#include "ui/launcher.h"
#include "ui/mods.h"
#include "ui/setting_rows.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <vector>

using ui::Row;

namespace {

const int kSavesShown = 24;
const int kSecondGame = 1;
const char *const kTitles[2] = {"Tumbleweald", "Tumbleweald 2"};

std::vector<SaveEntry> saves_list;
// One note serves the save rows and the folder row alike; when it is empty they fall back to their
// standard help.
std::string save_note;
// Path of the save that a first OK has armed, empty for none. As there is a single path, arming
// another row disarms the first.
std::string save_armed;
std::string folder_path;
// Below 0 while no pick is waiting. It also hands folder_path, which has no lock, from the
// dialog's thread to the drawing thread.
std::atomic<int> folder_game{-1};
bool files_scanned = false;

const char *title_of(int game) { return game == 0 || game == 1 ? kTitles[game] : "?"; }

std::string save_title(const SaveEntry &e) {
    std::string t = std::string(e.source) == "Backup" ? "Your earlier save" : std::string("From ") + e.source;
    if (e.user[0]) t += std::string(" (") + e.user + ")";
    return t;
}

// A time the calendar cannot show still gives the row a value.
std::string save_date(int64_t newest) {
    time_t t = (time_t)newest;
    struct tm local;
    char text[40];
    // localtime_r gives null for a year that struct tm can't hold, and strftime gives 0 when the
    // text outgrows the buffer.
    if (newest < 0 || !localtime_r(&t, &local) || strftime(text, sizeof text, "%b %d, %Y", &local) == 0)
        return "Date unknown";
    return text;
}

Row heading(const char *title) {
    Row row;
    row.title = title;
    row.heading = true;
    return row;
}

Row save_row(const SaveEntry &e, const std::string &help) {
    Row row;
    row.prefix = e.path;
    row.title = save_title(e);
    row.help = help;
    std::string path = e.path;
    int64_t newest = e.newest;
    // Reads save_armed when the value is asked for, not when the row is built, so arming shows at
    // once.
    row.value = [path, newest] { return save_armed == path ? std::string("OK again: use it") : save_date(newest); };
    // A copy, because files_import ends in files_refresh, which empties saves_list and would leave
    // a reference into it dangling.
    SaveEntry copy = e;
    row.activate = [copy, path] {
        if (save_armed == path) {
            files_import(copy);
        } else {
            save_armed = path;
            save_note.clear();
        }
    };
    return row;
}

Row mod_row(int index, const ModInfo &m) {
    Row row;
    row.prefix = "mod ";
    row.title = m.name;
    row.help = files_mod_help(m.game_files, m.textures);
    // The state at the time of building: a press asks for its opposite, and only a newly built row
    // shows the change.
    bool on = m.enabled;
    row.value = [on] { return std::string(on ? "On" : "Off"); };
    row.activate = [index, on] {
        mods_set_on(index, !on);
        ui::settings_changed();
    };
    row.change = [index](int d) {
        mods_move(index, d);
        ui::settings_changed();
    };
    return row;
}

// A picked folder is handled on the drawing thread: the index is taken before the path
// is read, so the path is the one the dialog published.
void take_folder_pick() {
    if (folder_game.load() < 0) return;
    int g = folder_game.exchange(-1);
    if (g < 0) return;
    SaveEntry e;
    if (saves_from_folder(g, folder_path.c_str(), &e))
        files_import(e);
    else
        save_note = std::string(title_of(g)) + ": there's no save of it in that folder (TavikZorrel/GameData.bin).";
}

// Room for the longest text whole (" textures made for Dolphin (a texture pack)" alone
// is 43 characters).
std::string count_text(int n, const char *text) {
    char buf[80];
    snprintf(buf, sizeof buf, "%g%s", (double)n, text);
    return buf;
}

} // namespace

const std::string &files_note() { return save_note; }

std::string files_mod_help(int game_files, int textures) {
    std::string counts;
    // Counts of 12 and 3 give "12 game files and 3 textures made for Dolphin"; with neither above
    // 0 the last branch still says "0 game files".
    if (game_files > 0 && textures > 0)
        counts = count_text(game_files, " game files and ") + count_text(textures, " textures made for Dolphin");
    else if (textures > 0)
        counts = count_text(textures, " textures made for Dolphin (a texture pack)");
    else
        counts = count_text(game_files, " game files");
    return counts + ". OK: on or off. Left and right: up and down in the list; where two have the same file, the "
                    "upper one's is used.";
}

std::string files_mods_url(const char *root) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string url = "file://";
    if (root[0] != '/' && root[0] != '\\') url += '/';
    for (const char *p = root; *p; p++) {
        // Unsigned, since a byte above 127 in a signed char would make c >> 4 negative and index
        // before kHex.
        unsigned char c = (unsigned char)*p;
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~' || c == '/';
        if (c == '\\') url += '/';
        else if (plain) url += (char)c;
        else {
            url += '%';
            url += kHex[c >> 4];
            url += kHex[c & 15];
        }
    }
    return url + "/mods";
}

void files_refresh() {
    saves_list.clear();
    std::vector<SaveEntry> found(kSavesShown);
    int n = saves_find(kSecondGame, found.data(), kSavesShown);
    for (int i = 0; i < n; i++) saves_list.push_back(found[i]);
    mods_scan();
}

void files_import(const SaveEntry &entry) {
    // The message goes into the note; of the backup path only whether it is empty matters here.
    char backup[1200] = "", message[400] = "";
    bool ok = saves_import(&entry, backup, sizeof backup, message, sizeof message);
    save_note = std::string(title_of(entry.game)) + ": " + message;
    if (ok && backup[0]) save_note += " Yours is kept, as a backup in the list.";
    // Disarmed whatever the outcome, so a failed import takes two presses again.
    save_armed.clear();
    files_refresh();
}

void files_folder_chosen(void *user, const char *path) {
    // The path must be complete before the exchange makes the pick visible to take_folder_pick.
    folder_path = path ? path : "";
    folder_game.exchange((int)(intptr_t)user);
}

Page files() {
    if (!files_scanned) {
        files_scanned = true;
        files_refresh();
    }
    // Runs before save_note and saves_list are read below, so an import's outcome shows in this
    // same build.
    take_folder_pick();

    Page page;
    page.title = "Files";
    page.rows.push_back(heading("Bring a save over"));
    std::string help = save_note.empty()
                           ? "Copies this save into Quillrun2. The one you have now is kept as a backup."
                           : save_note;
    for (const SaveEntry &e : saves_list) page.rows.push_back(save_row(e, help));
    page.rows.push_back(ui::action("From a folder",
                                   save_note.empty() ? "A backup's folder, or a portable emulator's. The save you "
                                                       "have now is kept as a backup."
                                                     : save_note.c_str(),
                                   [] {
                                       save_note.clear();
                                       choose_folder(files_folder_chosen, (void *)(intptr_t)kSecondGame);
                                   }));
    page.rows.push_back(heading("Mods"));
    for (int i = 0, n = mods_count(); i < n; i++) {
        ModInfo m;
        // The index counts the mods of all games, not the rows shown; mods_set_on and mods_move
        // get it back, so it mustn't be renumbered after this filter.
        if (mods_info(i, &m) && m.game == kSecondGame) page.rows.push_back(mod_row(i, m));
    }
    page.rows.push_back(ui::toggle("Load texture packs at start",
                                   "Texture packs made for Dolphin: every picture is loaded as the game starts, so "
                                   "none shows the original first. Off: each is loaded the first time it's needed, "
                                   "after a moment.",
                                   &g_settings.texpack_prefetch, nullptr));
    page.rows.push_back(ui::action("Open the mods folder",
                                   "A mod goes into its twd2 folder: its own folder, with its romfs folder or a "
                                   "texture pack in it, or its zip as downloaded.",
                                   [] { open_link(files_mods_url(rt_data_root()).c_str()); }));
    page.rows.push_back(ui::action("Look again", "For new saves and mods.", [] {
        save_note.clear();
        files_refresh();
    }));
    return page;
}

// folder_path may keep its old text, since take_folder_pick doesn't read it while folder_game is
// -1.
void files_test_reset() {
    saves_list.clear();
    save_note.clear();
    save_armed.clear();
    folder_game.store(-1);
    files_scanned = false;
}
