// The start screen and its frame loop.
#include "ui/launcher.h"

#include "env.h"
#include "input/bind.h"
#include "input/game.h"
#include "input/input.h"
#include "gamelib.h"
#include "log.h"
#include "plat.h"
#include "png.h"
#include "settings.h"
#include "ui/draw.h"
#include "ui/kit.h"
#include "ui/menu.h"
#include "ui/prime.h"
#include "ui/settings_frame.h"
#include "ui/setup.h"
#include "ui/ui_test_keys.h"
#include "ui/update.h"
#include "vk/device.h"
#include "vk/window.h"

#include <SDL.h>
#include <SDL_vulkan.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unistd.h>

// The logo keys are the title logos' keys in each game's texture index; the demo
// title's index uses the same.
GameCard g_game_cards[2] = {
    {"twd1", "Tumbleweald", 0x6c6f676f74776431ull, 0, 0, 0, 0, false},
    {"twd2", "Tumbleweald 2", 0x6c6f676f74776432ull, 0, 0, 0, 0, false},
};

namespace {

// The largest logo accepted; the size comes from a file and is compared with this before memory is
// reserved for it.
const uint32_t kLogoMax = 16u * 1024 * 1024;

// State of the start screen between frames. mode is 0 for the game card, 1 for the settings and 2
// for the set-up help; shown is the fraction the progress bar displays, which trails the real one.
struct Screen {
    LauncherMode mode = 0;
    int help_game = 1;
    bool was_busy = false;
    std::atomic<unsigned char> folder_is_chosen{0};
    std::string chosen_folder; // under g_setup_mutex
    double shown = 0;
} s;

// Guards the callback and its user pointer: the main thread sets them while a dialog thread may be
// reading them.
std::mutex s_dialog_mutex;
void (*s_dialog_callback)(void *, const char *);
void *s_dialog_user;

// Where zenity is missing, the folder's path is typed into the window. Main thread; the
// text is the kit's typing target and changes on the window thread while it is.
struct PathPrompt {
    bool open = false;
    std::string text;
} s_prompt;

std::string card_folder(int i) { return extracted_path(g_game_cards[i].id); }

// Fills the card's texture and size from the game's own files. On any early return logo_texture
// keeps its old value, and at 0 draw_cards shows a star and the title instead.
void load_logo(GameCard &card) {
    std::string base = extracted_path(card.id) + "/romfs/data/texture_replace/TavikZorrel";
    std::vector<uint8_t> png;
    if (!launcher_logo_bytes(base + ".hix", base + ".har", card.logo_key, &png)) return;
    uint32_t w = 0, h = 0;
    char error[200];
    uint8_t *rgba = png_decode(png.data(), png.size(), &w, &h, error, sizeof error);
    if (!rgba) return;
    card.logo_texture = (uint64_t)(uintptr_t)ui::picture(rgba, (int)w, (int)h);
    card.logo_width = (int)w;
    card.logo_height = (int)h;
    free(rgba);
}

// Draws the running setup from a snapshot taken under the lock, so the drawing itself does not
// hold up the setup's thread.
void draw_progress() {
    SetupState snap;
    {
        std::lock_guard<std::mutex> lock(g_setup_mutex);
        setup_snapshot(&snap);
    }
    // The bar covers 12% of the remaining distance per frame: shown at 0.5 with a real fraction of
    // 1.0 becomes 0.56. A real fraction more than 0.2 below it means the progress started over,
    // and the bar jumps back instead of sliding.
    s.shown += (snap.fraction - s.shown) * 0.12;
    if (snap.fraction < s.shown - 0.2) s.shown = snap.fraction;
    float W = ui::W, H = ui::H;
    ui::Box p{W / 2 - 560, H / 2 - 190, 1120, 380};
    ui::panel(p, "");
    ui::text(ui::Large, 44, W / 2, p.y + 74, ui::rgba(255, 255, 255), snap.title, 0.5f, true);
    float S = ui::S;
    ui::dl->AddRectFilled(ImVec2((p.x + 90) * S, (p.y + 163) * S), ImVec2((p.x + 1030) * S, (p.y + 193) * S),
                          ui::rgba(0, 50, 70, 190), 15 * S);
    // The track is 940 units wide, from p.x + 90 to p.x + 1030. The fill is left out until it is
    // wider than 30 units, twice its corner radius, since a narrower one could not hold its round
    // ends.
    float end = p.x + 90 + (float)s.shown * 940;
    if (end > p.x + 90 + 30)
        ui::dl->AddRectFilled(ImVec2((p.x + 90) * S, (p.y + 163) * S), ImVec2(end * S, (p.y + 193) * S),
                              ui::rgba(0, 214, 240), 15 * S);
    ui::star(end, p.y + 178, 32, ui::rgba(255, 222, 70), ui::rgba(255, 255, 255), (float)(ui::now * 1.5));
    char pct[16];
    snprintf(pct, sizeof pct, "%d%%", (int)(s.shown * 100));
    ui::text(ui::Medium, 32, W / 2, p.y + 236, ui::rgba(255, 255, 255), pct, 0.5f, false);
    ui::text(ui::Small, 26, W / 2, p.y + 324, ui::rgba(200, 232, 244),
             "This is done once and takes a few minutes. The game's code is built from your own files.", 0.5f, false);
    ui::pressed(ui::Back);
}

// Shown while g_setup.failed is set. OK or Back clears the flag under the lock, and the next frame
// draws the screen that mode names.
void draw_failure(const std::string &title, const std::string &detail) {
    float W = ui::W, H = ui::H;
    ui::Box p{W / 2 - 560, H / 2 - 220, 1120, 440};
    ui::panel(p, "");
    ui::text(ui::Large, 44, W / 2, p.y + 80, ui::rgba(255, 255, 255), title, 0.5f, true);
    ui::text_wrapped(ui::Medium, 30, p.x + 80, p.y + 150, 960, ui::rgba(200, 232, 244), detail);
    bool ok = ui::button("failed/ok", ui::Box{W / 2 - 150, p.y + 324, 300, 76}, "OK", 38, true);
    if (ok || ui::pressed(ui::Back)) {
        std::lock_guard<std::mutex> lock(g_setup_mutex);
        g_setup.failed = false;
    }
}

void close_prompt() {
    s_prompt.open = false;
    // Detaches the text from the window's events; keys would otherwise go on changing it after the
    // prompt has closed.
    ui::type_into(nullptr, 0);
}

// A typed path as the dialog would give it: blanks around it gone, "~" the home folder.
std::string typed_folder(std::string t) {
    // A text of nothing but blanks finds no first character and becomes empty, which keeps the
    // prompt's button from accepting it.
    size_t a = t.find_first_not_of(" \t\r\n"), b = t.find_last_not_of(" \t\r\n");
    t = a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
    const char *home = env_text("HOME");
    // With HOME as /home/me, " ~/games/twd2/ " becomes "/home/me/games/twd2". Only "~" alone or
    // before a slash is replaced, so "~other/x" stays as typed. The loop below keeps a lone "/".
    if (home && (t == "~" || t.rfind("~/", 0) == 0)) t = home + t.substr(1);
    while (t.size() > 1 && t.back() == '/') t.pop_back();
    return t;
}

// The end of a text that fits `width` units, cut at a character's start.
std::string text_tail(const std::string &t, float size, float width) {
    // Drops whole characters from the front until the rest fits, so the end, where the typing
    // happens, stays in view.
    size_t from = 0;
    while (from < t.size() && ui::text_width(ui::Small, size, t.substr(from)) > width) {
        from++;
        while (from < t.size() && ((unsigned char)t[from] & 0xC0) == 0x80) from++;
    }
    return t.substr(from);
}

void draw_path_prompt() {
    float W = ui::W, H = ui::H, S = ui::S;
    ui::Box p{W / 2 - 600, H / 2 - 220, 1200, 440};
    ui::panel(p, "The folder's path");
    ui::text_wrapped(ui::Medium, 28, p.x + 60, p.y + 112, 1080, ui::rgba(200, 232, 244),
                     "There's no folder dialog here (zenity isn't installed): type the folder's path, then Return.");
    bool typing = ui::typing(&s_prompt.text);
    // A copy taken under the kit's lock; the drawing below works on it and not on s_prompt.text,
    // which may change meanwhile.
    std::string text = ui::typed(&s_prompt.text);
    ui::Box f{p.x + 60, p.y + 190, 1080, 76};
    ui::ItemState field = ui::item("path/field", f, false);
    // Return or Escape ends the typing but leaves the prompt open; activating the field starts it
    // again on the same text.
    if (field.activated && !typing) {
        ui::type_into(&s_prompt.text, 1000);
        typing = true;
    }
    ImVec2 a(f.x * S, f.y * S), b((f.x + f.w) * S, (f.y + f.h) * S);
    ui::dl->AddRectFilled(a, b, ui::rgba(0, 40, 60, 210), 20 * S);
    ui::dl->AddRect(a, b, typing || field.focused ? ui::rgba(70, 236, 255) : ui::rgba(150, 200, 255, 90), 20 * S,
                    0, 3 * S);
    std::string shown = text_tail(text, 30, f.w - 60);
    // The caret shows for the first 0.6 s of each second and only while typing. It is added after
    // the text was cut to width, which is why 60 units were kept back.
    if (typing && std::fmod(ui::now, 1.0) < 0.6) shown += "|";
    ui::text(ui::Small, 30, f.x + 24, f.y + f.h / 2, ui::rgba(255, 255, 255), shown, 0, false);
    std::string folder = typed_folder(text);
    // As the dialog's answers are, a folder is a whole path: a relative one would name a
    // folder inside the data root.
    bool use = ui::button("path/use", ui::Box{W / 2 - 20, p.y + 318, 420, 78}, "Use this folder", 35,
                          !folder.empty() && folder[0] == '/');
    bool cancel = ui::button("path/cancel", ui::Box{W / 2 - 340, p.y + 318, 280, 78}, "Cancel", 35, true);
    if (use) {
        close_prompt();
        void (*callback)(void *, const char *);
        void *user;
        {
            // The callback is copied out and called without the lock, so it may itself call
            // choose_folder, which takes the same mutex.
            std::lock_guard<std::mutex> lock(s_dialog_mutex);
            callback = s_dialog_callback;
            user = s_dialog_user;
        }
        rt_log("[ui] typed folder %s\n", folder.c_str());
        if (callback) callback(user, folder.c_str());
    } else if (cancel || ui::pressed(ui::Back)) {
        close_prompt();
    }
}

void open_prompt() {
    rt_log("[ui] no folder dialog: zenity is not installed; the path is typed in\n");
    s_prompt.open = true;
    // The string must not be the target while it is cleared, as clear runs without the kit's lock;
    // it is attached again right after.
    ui::type_into(nullptr, 0);
    s_prompt.text.clear();
    ui::type_into(&s_prompt.text, 1000);
    // Typing takes the first Return; with the focus here, the next one presses the button.
    ui::focus("path/use");
}

// Explains which folder is needed and opens the chooser. The answer comes through folder_chosen,
// possibly on another thread and much later, so the help stays up until launcher_frame picks it
// up.
void draw_help() {
    float W = ui::W, H = ui::H;
    const GameCard &game = g_game_cards[s.help_game];
    ui::Box p{W / 2 - 600, H / 2 - 330, 1200, 660};
    ui::panel(p, std::string("Set up ") + game.title);
    unsigned white = ui::rgba(255, 255, 255), gold = ui::rgba(255, 222, 70), pale = ui::rgba(200, 232, 244);
    ui::text_wrapped(ui::Medium, 30, p.x + 60, p.y + 120, 1080, white,
                     "Quillrun2 plays your own copy of the game. Take its files out of it with a tool of your choice, "
                     "with the update 1.2.0 applied, so that you have a folder with two folders in it:");
    ui::text(ui::Medium, 32, p.x + 100, p.y + 300, gold, "exefs", 0, false);
    ui::text(ui::Small, 28, p.x + 250, p.y + 300, pale, "the program: main, sdk and a few more", 0, false);
    ui::text(ui::Medium, 32, p.x + 100, p.y + 352, gold, "romfs", 0, false);
    ui::text(ui::Small, 28, p.x + 250, p.y + 352, pale, "everything else: StageData, ObjectData, AudioRes ...", 0, false);
    ui::text_wrapped(ui::Medium, 30, p.x + 60, p.y + 406, 1080, white,
                     "Choose that folder. The files are copied next to Quillrun2; yours stay as they are.");
    if (ui::button("help/choose", ui::Box{W / 2 - 20, H / 2 + 218, 420, 78}, "Choose the folder", 35, true))
        choose_folder(folder_chosen, nullptr);
    bool back = ui::button("help/back", ui::Box{W / 2 - 340, H / 2 + 218, 280, 78}, "Back", 35, true);
    if (back || ui::pressed(ui::Back)) {
        s.mode = 0;
        // The name must match the one draw_cards gives its item, so that leaving the help returns
        // the focus to the card it was opened from.
        ui::focus(std::string("game/") + game.id);
    }
}

void draw_settings() {
    float W = ui::W, H = ui::H;
    // A false result means the settings were left; the focus then returns to the button that
    // opened them.
    if (!settings_draw(ui::Box{(W - 1240) / 2, (H - 900) / 2 - 20, 1240, 900}, false)) {
        s.mode = 0;
        ui::focus("settings");
    }
    ui::hints(W / 2, H - 46, settings_hints(), 0.5f, 26, ui::rgba(200, 232, 244));
}

// False when Quit was pressed.
bool draw_cards(int *chosen) {
    float W = ui::W, S = ui::S;
    double t = ui::now;
    GameCard &card = g_game_cards[1];
    ui::text(ui::Large, 60, W / 2, 84, ui::rgba(255, 255, 255), "Quillrun2", 0.5f, true);
    // Tried once per run, found or not, so a missing logo does not cost file reads each frame.
    // State 0 is left out because the game's files are not complete yet.
    if (!card.logo_tried && card.state != 0) {
        card.logo_tried = true;
        load_logo(card);
        if (!card.logo_texture) rt_log("[ui] no logo for %s in its files\n", card.title);
    }
    float u = std::min(W - 200, 760.0f), x = W / 2 - u / 2;
    ui::ItemState item = ui::item(std::string("game/") + card.id, ui::Box{x, 170, u, 620}, false);
    float g = item.glow;
    // The card grows by up to 10 units on each side with the glow, while the box given to ui::item
    // stays fixed, so the growth does not change what the pointer hits.
    ImVec2 a((x - 10 * g) * S, (170 - 10 * g) * S), b((x + u + 10 * g) * S, (790 + 10 * g) * S);
    if (g > 0.02f)
        for (int n = 3; n >= 1; n--) {
            float grow = 6 * n * S;
            ui::dl->AddRectFilled(ImVec2(a.x - grow, a.y - grow), ImVec2(b.x + grow, b.y + grow),
                                  ui::rgba(60, 225, 255, (unsigned)(g * 26)), 46 * S + 6 * n * S);
        }
    ui::dl->AddRectFilled(a, b, ui::rgba(90, 150, 255, (unsigned)(g * 26 + 20)), 46 * S);
    ui::dl->AddRect(a, b, g > 0.5f ? ui::rgba(70, 236, 255, 255) : ui::rgba(150, 200, 255, 90), 46 * S, 0,
                    (2.5f * g + 2.5f) * S);
    // The logo bobs up and down by 7 x (g + 0.35) units: about 2.5 when unfocused and 9.5 at full
    // glow.
    float top = 200 + (g + 0.35f) * 7 * (float)std::sin(0.9 * t + 1.7);
    if (card.logo_texture) {
        // Scales the logo to fit u - 110 by 430 units with its proportions kept. At u = 760 a 1300
        // x 430 picture gets min(0.5, 1) and is drawn 650 x 215, centred in that area.
        float L = (u - 110) / card.logo_width;
        float L2 = 430.0f / card.logo_height;
        L = std::isnan(L) ? L2 : std::min(L, L2);
        float lw = L * card.logo_width, lh = L * card.logo_height;
        ui::image((ImTextureID)(uintptr_t)card.logo_texture, ui::Box{x + (u - lw) / 2, top + (430 - lh) / 2, lw, lh},
                  card.state == 0 ? 0.5f : 1.0f);
    } else {
        ui::star(x + u / 2, top + 163.4f, 70 + 8 * g, ui::rgba(110, 190, 255), ui::rgba(255, 255, 255, 210),
                 (float)(0.15 * std::sin(0.6 * t)));
        ui::text(ui::Large, 50, x + u / 2, top + 344, ui::rgba(255, 255, 255), card.title, 0.5f, true);
    }
    ui::pill(ui::Box{x + u / 2 - 150, 662, 300, 78}, g, true);
    // The label and the action below follow the same state and must change together: 2 plays, 1
    // starts the setup for files already in place, 0 opens the help.
    const char *label = card.state == 2 ? "Play" : card.state == 1 ? "Prepare" : "Set up";
    ui::text(ui::Medium, 38, x + u / 2, 701, ui::rgba(40, 48, 66), label, 0.5f, false);
    if (item.activated) {
        if (card.state == 2) {
            *chosen = 1;
        } else if (card.state == 1) {
            setup_start("", 1);
        } else {
            s.help_game = 1;
            s.mode = 2;
            ui::focus("help/choose");
        }
    }
    ReleaseInfo release;
    float progress = 0;
    char error[200] = "";
    UpdateState us = update_state(&release, &progress, error, sizeof error);
    // Relies on the order of UpdateState: the button shows for the states from UPDATE_NEWER to
    // UPDATE_FAILED.
    bool update = us >= UPDATE_NEWER && us <= UPDATE_FAILED;
    // Buttons are 300 units wide with 30 between them. Three make 960 units and start 480 left of
    // the middle; two make 630 and start 315 left.
    float bx = update ? W / 2 - 480 : W / 2 - 315;
    if (ui::button("settings", ui::Box{bx, 850, 300, 74}, "Settings", 34, true)) {
        s.mode = 1;
        ui::focus("");
    }
    bx += 330;
    if (update) {
        char text[64];
        switch (us) {
        case UPDATE_NEWER: snprintf(text, sizeof text, "Get %s", release.tag); break;
        case UPDATE_DOWNLOADING: snprintf(text, sizeof text, "Updating %d%%", (int)(progress * 100)); break;
        case UPDATE_UNPACKING: snprintf(text, sizeof text, "Installing"); break;
        case UPDATE_INSTALLED: snprintf(text, sizeof text, "Restart"); break;
        default: snprintf(text, sizeof text, "Try again"); break;
        }
        text[59] = '\0';
        if (ui::button("update", ui::Box{bx, 850, 300, 74}, text, 34, true)) {
            // The action follows the label's state. While downloading or unpacking a press does
            // nothing; a newer release that cannot be installed from here opens its page instead.
            if (us == UPDATE_INSTALLED) update_restart();
            else if (us == UPDATE_FAILED) update_check_start(true);
            else if (us == UPDATE_NEWER && release.installable) update_install_start();
            else if (us == UPDATE_NEWER) open_link(release.page_url);
        }
        bx += 330;
    }
    if (ui::button("quit", ui::Box{bx, 850, 300, 74}, "Quit", 34, true)) return false;
    if (us == UPDATE_FAILED && error[0])
        ui::text(ui::Small, 25, W / 2, 958, ui::rgba(255, 140, 128), error, 0.5f, false);
    ui::text(ui::Small, 24, W - 28, ui::H - 30, ui::rgba(200, 225, 255, 170), rt_version(), 1.0f, false);
    return true;
}

// The dialog runs as a child; its answer comes back on a thread of its own.
void dialog_thread(std::string answer_file) {
    const char *argv[] = {"zenity", "--file-selection", "--directory", "--title=Choose the game's folder", nullptr};
    char zenity[4096];
    if (!plat_find_program("zenity", zenity, sizeof zenity)) return;
    argv[0] = zenity;
    PlatProc *p = plat_spawn(argv, answer_file.c_str(), false);
    if (!p) return;
    int rc = plat_proc_wait(p, true);
    std::string path;
    if (FILE *f = fopen(answer_file.c_str(), "r")) {
        char line[4096];
        if (fgets(line, sizeof line, f)) path = line;
        fclose(f);
    }
    unlink(answer_file.c_str());
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    // zenity exits with a non-zero code when the dialog is cancelled; the callback is then not
    // called and the launcher stays as it was.
    if (rc != 0 || path.empty() || path[0] != '/') return;
    void (*callback)(void *, const char *);
    void *user;
    {
        std::lock_guard<std::mutex> lock(s_dialog_mutex);
        callback = s_dialog_callback;
        user = s_dialog_user;
    }
    // Runs on this thread, so the callback must hand its result over to the main thread, as
    // folder_chosen does.
    if (callback) callback(user, path.c_str());
}

} // namespace

const char *rt_version(void) { return "v0.0.1"; }

bool launcher_typing_path(void) { return s_prompt.open; }

// Scans the index for the key and reads that entry from the archive. Returns false when a file
// cannot be opened, the "HIDX" mark is absent, the key is not found or the read comes up short;
// png may already have been resized by then, so its content counts only on true.
bool launcher_logo_bytes(const std::string &index_path, const std::string &archive_path, uint64_t key,
                         std::vector<uint8_t> *png) {
    FILE *index = fopen(index_path.c_str(), "rb");
    FILE *archive = index ? fopen(archive_path.c_str(), "rb") : nullptr;
    bool ok = false;
    unsigned char head[8], rec[17];
    if (archive && fread(head, 1, 8, index) == 8 && memcmp(head, "HIDX", 4) == 0) {
        // Records are 17 bytes, little-endian: the key in bytes 0 to 7, a byte that must be 0, the
        // offset in 9 to 12 and the size in 13 to 16. A partial record at the end stops the scan.
        while (fread(rec, 1, 17, index) == 17) {
            uint64_t k = 0;
            for (int i = 7; i >= 0; i--) k = k << 8 | rec[i];
            // Each byte is widened before its shift; shifted as a plain int, a top byte of 128 or
            // more would not fit.
            uint32_t offset = (uint32_t)rec[9] | (uint32_t)rec[10] << 8 | (uint32_t)rec[11] << 16 |
                              (uint32_t)rec[12] << 24;
            uint32_t size = (uint32_t)rec[13] | (uint32_t)rec[14] << 8 | (uint32_t)rec[15] << 16 |
                            (uint32_t)rec[16] << 24;
            if (rec[8] != 0 || k != key || size > kLogoMax) continue;
            png->resize(size);
            // The picture starts 12 bytes past the recorded offset, so an offset of 256 is read
            // from 268. An empty entry succeeds without a read.
            ok = fseeko(archive, (off_t)offset + 12, SEEK_SET) == 0 &&
                 (size == 0 || fread(png->data(), 1, size, archive) == size);
            break;
        }
    }
    if (archive) fclose(archive);
    if (index) fclose(index);
    return ok;
}

// Finds the path for a frame in a list of number:path pairs. With "30:/tmp/a.png,90:/tmp/b.png",
// frame 90 gives "/tmp/b.png" and frame 31 an empty string. A comma ends a path, so a path cannot
// contain one; if a number appears twice, the later pair wins.
std::string launcher_shot_path(const char *value, int frame) {
    std::string path;
    if (!value) return path;
    const char *p = value;
    while (*p) {
        char *end = nullptr;
        long n = strtol(p, &end, 10);
        // No digits where a number should be: the rest of the list is ignored, and a path found so
        // far is kept.
        if (end == p) break;
        const char *start = *end == ':' ? end + 1 : end;
        const char *stop = strchr(start, ',');
        size_t len = stop ? (size_t)(stop - start) : strlen(start);
        if (n == frame) path.assign(start, std::min(len, (size_t)511));
        if (!stop) break;
        p = stop + 1;
    }
    return path;
}

void launcher_card_states(void) {
    for (int i = 0; i < 2; i++) {
        std::string folder = card_folder(i);
        // 0: the files are incomplete; 1: they are complete but the library is absent; 2: both are
        // there. The library is not looked for while files are missing.
        g_game_cards[i].state = !game_files_complete(folder) ? 0 : 1 + (gamelib_present(folder.c_str()) ? 1 : 0);
    }
}

void choose_folder(void (*callback)(void *user, const char *path), void *user) {
    {
        // Stored before any way of answering starts, because the typed path and the dialog thread
        // both read the callback from here.
        std::lock_guard<std::mutex> lock(s_dialog_mutex);
        s_dialog_callback = callback;
        s_dialog_user = user;
    }
    // Tests answer the dialog at once with a path of their own.
    if (const char *answer = env_text("VXRECOMP_FOLDER_ANSWER")) {
        if (callback) callback(user, answer);
        return;
    }
    if (env_defined("VXRECOMP_HIDDEN")) {
        rt_log("[ui] a folder would be chosen here\n");
        return;
    }
    char zenity[4096];
    if (!plat_find_program("zenity", zenity, sizeof zenity)) {
        open_prompt();
        return;
    }
    char answer_file[128];
    snprintf(answer_file, sizeof answer_file, "/tmp/quillrun2-folder-%d-%llu.txt", (int)getpid(),
             (unsigned long long)plat_now_ns());
    std::thread(dialog_thread, std::string(answer_file)).detach();
}

void open_link(const char *url) {
    if (!url) return;
    if (env_defined("VXRECOMP_HIDDEN")) {
        rt_log("[ui] would open %s\n", url);
        return;
    }
    const char *argv[] = {"/usr/bin/xdg-open", url, nullptr};
    // The child is waited for on a detached thread, so it does not stay behind as a zombie and the
    // window does not stop meanwhile.
    if (PlatProc *p = plat_spawn(argv, nullptr, false)) std::thread([p] { plat_proc_wait(p, true); }).detach();
}

// May run on the dialog's thread, so it only leaves the path for launcher_frame and starts nothing
// itself.
void folder_chosen(void *, const char *path) {
    {
        std::lock_guard<std::mutex> lock(g_setup_mutex);
        s.chosen_folder = path ? path : "";
    }
    // Raised after the path is stored, so a frame that sees the flag finds the new path. The
    // exchange in launcher_frame clears it in the same step, and one answer starts one setup.
    s.folder_is_chosen.exchange(1);
}

// Draws one frame of whichever screen applies: a running setup comes before its failure, then the
// path prompt, then the screen in mode. Returns false only when Quit was pressed, and sets chosen
// only from the card.
bool launcher_frame(int *chosen) {
    ui::sky(s.mode != 0 ? 0.35f : 0.0f);
    bool busy, failed;
    std::string title, detail;
    {
        // Copies the shared state so that the lock is free while drawing; draw_progress and
        // draw_failure take the same mutex again.
        std::lock_guard<std::mutex> lock(g_setup_mutex);
        busy = g_setup.busy;
        failed = g_setup.failed;
        title = g_setup.title;
        detail = g_setup.detail;
    }
    // A setup has just ended, well or not, and may have changed the files on disk, so the card's
    // state is looked up again.
    if (!busy && s.was_busy) launcher_card_states();
    s.was_busy = busy;
    if (s.folder_is_chosen.exchange(0)) {
        std::string folder;
        {
            std::lock_guard<std::mutex> lock(g_setup_mutex);
            folder = s.chosen_folder;
        }
        // The help is left at once. busy was read before setup_start, so this frame may still show
        // the card and the progress follows in the next.
        s.mode = 0;
        setup_start(folder, s.help_game);
    }
    if (busy) draw_progress();
    else if (failed) draw_failure(title, detail);
    else if (s_prompt.open) draw_path_prompt();
    else if (s.mode == 2) draw_help();
    else if (s.mode == 1) draw_settings();
    else return draw_cards(chosen);
    return true;
}

// Runs the start screen until a game is chosen, then selects it and saves the choice. Closing the
// window or pressing Quit ends the whole process from inside the loop, so the function returns
// only with a game.
void launcher_run(void) {
    ui_window_init();
    launcher_card_states();
    if (g_settings.check_updates) update_check_start(false);
    update_cleanup();
    s.mode = 0;
    ui::focus(std::string("game/") + g_game_cards[1].id);
    int chosen = -1, frame = 0;
    uint64_t deadline = plat_now_ns();
    const float clear[4] = {0.02f, 0.03f, 0.12f, 1.0f};
    while (chosen < 0) {
        SDL_Event e;
        while (SDL_PollEvent(&e)) {
            if (e.type == SDL_QUIT) {
                rt_log("window closed\n");
                exit(0);
            }
            // The order decides who gets an event: blocked ones go nowhere, a binding being
            // captured comes before the kit, and the kit before the game's input.
            if (input_user_blocked(&e)) continue;
            input_pointer_event(&e);
            if (bind_capture_event(&e)) continue;
            // Releases and stick moves are passed on even when the kit took them; the game's input
            // would otherwise miss the release of something it saw pressed.
            if (ui::event(&e) && e.type != SDL_KEYUP && e.type != SDL_CONTROLLERAXISMOTION &&
                e.type != SDL_CONTROLLERBUTTONUP)
                continue;
            input_handle_event(&e);
        }
        menu_apply_window_requests(ui_window());
        SDL_ShowCursor(ui::mouse_shown() ? SDL_ENABLE : SDL_DISABLE);
        // When no frame can begin, the drawing is skipped and not counted, but the events and the
        // sleep below go on, so the loop does not spin.
        if (vk_frame_begin(clear)) {
            ui_test_keys();
            int w = 0, h = 0;
            SDL_Vulkan_GetDrawableSize(ui_window(), &w, &h);
            // If the kit cannot start its renderer, the Vulkan frame is still ended below, so each
            // successful vk_frame_begin has its vk_frame_end.
            if (ui::begin((float)w, (float)h)) {
                if (!launcher_frame(&chosen)) {
                    rt_log("[ui] quit\n");
                    exit(0);
                }
                ui::end(vk_frame_cmd());
            }
            frame++;
            // Frames count from 1, since the counter is raised before it is used here.
            std::string shot = launcher_shot_path(env_text("VXRECOMP_UI_SHOT"), frame);
            vk_frame_end(shot.empty() ? nullptr : shot.c_str());
        }
        uint64_t now = plat_now_ns();
        // Paces the loop to about 120 frames a second (1 s / 8333333 ns). After a late frame the
        // deadline moves up to now, so lost time is not made up by a burst of frames without
        // sleep.
        deadline = std::max<uint64_t>(deadline + 8333333ull, now);
        plat_sleep_until_ns(deadline);
    }
    game_select(g_game_cards[chosen].id);
    g_settings.last_game = chosen;
    settings_save();
    rt_log("[ui] %s\n", g_game_cards[chosen].title);
}
