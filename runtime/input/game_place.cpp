// Where the player is, read from guest memory, and what is done for the game once a
// presented frame: the warp and teleport test aids, the skip logic, the achievements
// and the place line of the log; the crash note, the presence text and the small
// hooks of the game code.
#include "input/content.h"
#include "input/game.h"
#include "input/skip.h"
#include "input/state.h"
#include "input/pointer.h"

#include "achievements/achievements.h"
#include "env.h"
#include "layout.h"
#include "log.h"
#include "plat.h"
#include "settings.h"
#include "vk/present.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Finds the player's place by following two pointers, from the game's scene global to the scene
// record and on to a block of names, and builds the log line, the gliding test, the crash note and
// the presence text on it. names_block does the pointer walk for both game_where and the warp aid,
// and guest_read bounds each read. game_note_place drives the frame's work: test aids, skip logic
// and achievements first, then the log. The warp and teleport aids keep plain static state, so
// they rely on being called from one thread. A non-zero value here makes the crash note say "not
// started" and holds back the presence text.
int g_start_screen = 0;

namespace {

// The last address a scene record or names block may have.
constexpr uint64_t kPointerTop = 0x773FFFFF00ull;

// Filters words read from the guest before they are followed as addresses; both ends of the range
// are allowed.
bool pointer_ok(uint64_t address) { return address >= GUEST_WINDOW_LO && address <= kPointerTop; }

// Reads only committed guest pages and never faults: the fatal report calls through
// here, and a place read must never commit memory the game has not touched.
bool guest_read(uint64_t address, void *out, size_t length) {
    // The length is compared with the room left up to the window's end, because address + length
    // could wrap round. The test of the address comes first, so the subtraction can't go below
    // zero.
    if (address < GUEST_WINDOW_LO || address >= GUEST_WINDOW_HI || length > GUEST_WINDOW_HI - address) return false;
    return plat_is_committed(address, length) && plat_peek(reinterpret_cast<const void *>(address), out, length);
}

bool guest_word(uint64_t address, uint64_t *out) { return guest_read(address, out, 8); }

// A name of 1..31 printable characters ending in NUL within 32 bytes.
bool read_name(uint64_t address, char out[32]) {
    // Bytes gather here first, so a name that fails halfway leaves the caller with an empty string
    // and not a fragment.
    char raw[32];
    out[0] = 0;
    // The block may end inside the 32 bytes: read what is there byte by byte.
    int n = 0;
    for (; n < 32; n++) {
        if (!guest_read(address + n, &raw[n], 1)) return false;
        if (raw[n] == 0) break;
        // Bytes from 0x80 up fail in either case: as signed char they are below 0x20, as unsigned
        // above 0x7E.
        if (raw[n] < 0x20 || raw[n] > 0x7E) return false;
    }
    // 0 is an empty name and 32 means no NUL was met; 31 characters with the NUL in the last byte
    // still pass.
    if (n == 0 || n == 32) return false;
    memcpy(out, raw, n);
    out[n] = 0;
    return true;
}

// The names block of the running game, with its row.
bool names_block(const GameContent **row, uint64_t *block, uint64_t *record) {
    *row = game_content(game_info()->id);
    if (!*row) return false;
    uint64_t scene = 0, names = 0;
    if (!guest_word((*row)->scene_global, &scene) || !pointer_ok(scene)) return false;
    // Both games keep the link to the names block at 0x48 of the scene record. In the block the
    // scene name is at 0, the stage name at stage_offset and the star at twice that: 32 and 64 for
    // "twd1", 64 and 128 for "twd2".
    if (!guest_word(scene + 0x48, &names) || !pointer_ok(names)) return false;
    if (record) *record = scene;
    *block = names;
    return true;
}

// ---- Warp test aid ----
struct Warp {
    int state = 0; // 0 undecided, 1 armed, 2 off or done
    char stage[40] = {};
    int star = 1;
};
Warp s_warp;

void warp_decide() {
    // Off is set first, so each early return below leaves the aid off and the variable is not read
    // again; only the last line arms it.
    s_warp.state = 2;
    const char *value = env_value("VXRECOMP_WARP");
    if (!value) return;
    // The part before the colon is the stage, the rest the star: "W2S05Zorrel:3" gives 11
    // characters and star 3. Without a colon the whole value is the stage and the star stays 1.
    size_t n = strcspn(value, ":");
    if (n == 0) return;
    if (n > 39) n = 39;
    memcpy(s_warp.stage, value, n);
    s_warp.stage[n] = 0;
    s_warp.star = 1;
    const char *colon = strchr(value, ':');
    if (colon && colon[1]) {
        char *end = nullptr;
        long star = strtol(colon + 1, &end, 10);
        // end still at the first character means no number was there, so "W2S05Zorrel:x" keeps
        // star 1.
        if (end != colon + 1) s_warp.star = (int)star;
    }
    s_warp.state = 1;
}

bool ends_with(const char *text, const char *tail) {
    // The length test guards the subtraction below, which would otherwise point before the text.
    size_t a = strlen(text), b = strlen(tail);
    return a >= b && memcmp(text + a - b, tail, b) == 0;
}

// Once armed, searches the names block on each call until a stage name turns up, writes the wanted
// stage and star over it and switches itself off.
void warp_frame() {
    if (s_warp.state == 0) warp_decide();
    if (s_warp.state != 1) return;
    const GameContent *row;
    uint64_t names;
    // The furthest byte touched lies below 504 + 64 = 568, so 1024 bytes of room cover the whole
    // search.
    if (!names_block(&row, &names, nullptr) || names > GUEST_WINDOW_HI - 1024) return;
    uint32_t span = row->stage_offset; // the next stage's name room: 32 or 64 bytes
    // Starts past the current scene and stage names, at 64 for "twd1" and 128 for "twd2", and
    // tries each 8-byte step; the lowest match is taken.
    for (uint64_t off = 2 * span; off <= 504; off += 8) {
        char name[32];
        if (!read_name(names + off, name)) continue;
        size_t len = strlen(name);
        if (len < 8 || !ends_with(name, "Zorrel")) continue;
        if (strcmp(name, row->hub_stage) == 0 && strcmp(row->id, "twd2") == 0) {
            rt_log("[state] warp: this save continues at the hub (%s); the warp needs a save that doesn't: "
                   "take a new file\n", name);
            s_warp.state = 2;
            return;
        }
        // Preset because the read's result is ignored: an unreadable star is logged as 0.
        uint32_t old_star = 0;
        guest_read(names + off - span, &old_star, 4);
        rt_log("[state] warp: %s (next, at +%llx, star %d) -> %s star %d\n", name, (unsigned long long)off,
               (int)old_star, s_warp.stage, s_warp.star);
        // Zero-filled and written at full span, so no tail of a longer old name survives behind
        // the new one.
        char room[64] = {};
        size_t copy = strlen(s_warp.stage);
        // The wanted name may have 39 characters, but "twd1" has room for 31 and the NUL.
        if (copy > span - 1) copy = span - 1;
        memcpy(room, s_warp.stage, copy);
        // Two spans run from the star word, one span before the name, to the end of the name's
        // room.
        if (plat_is_committed(names + off - span, span * 2)) {
            memcpy(reinterpret_cast<void *>(names + off), room, span);
            uint32_t star = (uint32_t)s_warp.star;
            memcpy(reinterpret_cast<void *>(names + off - span), &star, 4);
            memcpy(reinterpret_cast<void *>(names + off - span + 4), &star, 4);
        }
        s_warp.state = 2;
        return;
    }
}

// ---- Teleport test aid ----
struct TeleportStep {
    // The first frame of the step and the number of frames on which the position is written.
    unsigned long frame, duration;
    float x, y, z;
};
TeleportStep s_steps[4];
// A count of -1 means the environment has not been read yet; 0 means there is nothing to do.
int s_step_count = -1, s_step_next = 0;

void teleport_read() {
    s_step_count = 0;
    const char *value = env_text("VXRECOMP_TELEPORT");
    if (!value) return;
    char copy[512];
    // strtok_r writes into its input, so it works on a copy, cut at 511 characters.
    snprintf(copy, sizeof copy, "%s", value);
    char *save = nullptr;
    for (char *part = strtok_r(copy, ";", &save); part && s_step_count < 4; part = strtok_r(nullptr, ";", &save)) {
        TeleportStep s{0, 8, 0, 0, 0};
        // "600:100,50,-20:30" holds the position for 30 frames from frame 600. Four fields are
        // enough; the duration then stays 8.
        if (sscanf(part, "%lu:%f,%f,%f:%lu", &s.frame, &s.x, &s.y, &s.z, &s.duration) >= 4) {
            // A duration of 0 would put the last frame before the first.
            if (s.duration == 0) s.duration = 1;
            s_steps[s_step_count++] = s;
        }
    }
}

void teleport_frame(uint64_t frame) {
    if (s_step_count < 0) teleport_read();
    if (s_step_count == 0 || strcmp(game_info()->id, "twd2") != 0) return;
    uint64_t hero = zr_tavik();
    float pos[3];
    // Logs the position every 30 frames after the first step's frame: for 600, at 630, 660 and so
    // on, also when the steps are done. The first test keeps the unsigned difference from
    // wrapping.
    if (frame > s_steps[0].frame && (frame - s_steps[0].frame) % 30 == 0 && hero && guest_read(hero + 0x1C, pos, 12))
        rt_log("[state] frame %llu: Tavik at %.0f %.0f %.0f\n", (unsigned long long)frame, pos[0], pos[1], pos[2]);
    if (s_step_next >= s_step_count) return;
    const TeleportStep &s = s_steps[s_step_next];
    if (frame < s.frame) return;
    // Frame 600 with duration 8 ends at 607, so the position is written on eight frames.
    uint64_t last = s.frame + s.duration - 1;
    if (hero && plat_is_committed(hero + 0x1C, 12)) {
        float to[3] = {s.x, s.y, s.z};
        memcpy(reinterpret_cast<void *>(hero + 0x1C), to, 12);
        if (frame == s.frame || frame == last)
            rt_log("[state] teleport: Tavik at %.0f %.0f %.0f (frame %llu)\n", s.x, s.y, s.z, (unsigned long long)frame);
    }
    // The test is >= so that a step whose last frame was passed over still ends and the next can
    // start.
    if (frame >= last) s_step_next++;
}

// The last place logged. Its size must match the text buffer in game_note_place, which is copied
// whole.
char s_last_place[80];

// The tenth character is looked at only after the first nine matched, so a short name is not read
// past its NUL. "WorldMap03Zorrel" gives '3' and "WorldMap07Zorrel" gives 'S'.
bool world_map(const char *stage, char *digit) {
    if (strncmp(stage, "WorldMap0", 9) != 0 || stage[9] < '1' || stage[9] > '7') return false;
    *digit = stage[9] == '7' ? 'S' : stage[9];
    return true;
}

// One buffer per thread, so another thread can't change the name game_level_name returned. On the
// same thread the next game_level_name or game_tilts call overwrites it.
thread_local char t_stage[32];

} // namespace

int ach_game_now(void) { return strcmp(game_info()->id, "twd2") == 0 ? 1 : 0; }

// The scene name is required and the stage name is not: with an unreadable stage the result is
// still true and the stage empty.
bool game_where(char scene[32], char stage[32], int *star) {
    scene[0] = stage[0] = 0;
    if (star) *star = 0;
    const GameContent *row;
    uint64_t names;
    if (!names_block(&row, &names, nullptr)) return false;
    if (!read_name(names, scene)) {
        scene[0] = 0;
        return false;
    }
    if (!read_name(names + row->stage_offset, stage)) stage[0] = 0;
    uint32_t value = 0;
    guest_read(names + 2 * row->stage_offset, &value, 4);
    if (star) *star = (int)value;
    return true;
}

void game_note_place(void) {
    // These steps come before the place is read, so they also run on frames where no place can be
    // found.
    warp_frame();
    teleport_frame(renderer_present_count());
    skip_frame();
    achievements_frame();
    char scene[32], stage[32], text[80];
    int star = 0;
    if (!game_where(scene, stage, &star)) return;
    // The longest text is 31 + 2 + 31 characters and 9 for ", star 19", 73 in all, which fits the
    // 80 bytes.
    int n = snprintf(text, sizeof text, "%s", scene);
    if (stage[0] && n < 79) n += snprintf(text + n, sizeof text - n, ", %s", stage);
    if (star >= 1 && star <= 19 && n < 79) snprintf(text + n, sizeof text - n, ", star %d", star);
    if (strcmp(text, s_last_place) != 0) {
        memcpy(s_last_place, text, sizeof text);
        rt_log("[state] %s\n", text);
    }
}

bool game_tilts(void) {
    char scene[32];
    int star;
    const GameContent *row = game_content(game_info()->id);
    if (!row || !game_where(scene, t_stage, &star)) return false;
    return strcmp(t_stage, row->gliding[0]) == 0 || strcmp(t_stage, row->gliding[1]) == 0;
}

const char *game_level_name(void) {
    char scene[32];
    int star;
    if (!game_where(scene, t_stage, &star) || !t_stage[0]) return "?";
    return t_stage;
}

void game_crash_note(void) {
    char scene[32], stage[32];
    int star = 0;
    // The flag is tested first, so guest memory is not read while the game counts as not started;
    // an unreadable place gets the same words.
    if (g_start_screen || !game_where(scene, stage, &star)) {
        snprintf(scene, sizeof scene, "not started");
        stage[0] = 0;
        star = 0;
    }
    rt_log("[crash] playing %s: %s %s, star %d\n", game_info()->title, scene, stage, star);
}

bool game_presence(char *buffer, int size) {
    if (!buffer || size <= 0 || g_start_screen) return false;
    char scene[32], stage[32];
    int star = 0;
    // Text is given only in the scene named "Game" on a stage whose name contains "Zorrel";
    // otherwise the buffer is left as it was.
    if (!game_where(scene, stage, &star) || strcmp(scene, "Game") != 0 || !strstr(stage, "Zorrel")) return false;
    // A stage without a presence row is shown by its internal name.
    const char *shown = stage;
    int count = 0;
    const PresenceRow *rows = game_presence_rows(&count);
    for (int i = 0; i < count; i++)
        if (strcmp(rows[i].stage, stage) == 0) {
            shown = rows[i].display;
            break;
        }
    char digit;
    const GameContent *row = game_content(game_info()->id);
    // Maps come before the table's text: "WorldMap03Zorrel" gives "On the map of World 3". Stage
    // "W1S03Zorrel" with star 2 gives "In World 1-3, star 2"; on the hub, or with a star outside 1
    // to 9, the star is left out.
    if (world_map(stage, &digit))
        snprintf(buffer, size, "On the map of World %c", digit);
    else if (star >= 1 && star <= 9 && !(row && strcmp(stage, row->hub_stage) == 0))
        snprintf(buffer, size, "In %s, star %d", shown, star);
    else
        snprintf(buffer, size, "In %s", shown);
    return true;
}

void game_hooks_init(void) {
    static std::atomic<bool> done{false};
    // exchange lets exactly one caller through, even when two threads arrive together.
    if (done.exchange(true)) return;
    pointer_hooks_init();
}

int rt_cheat(int kind) {
    switch (kind) {
    case 0: return g_settings.cheat_health;
    case 1: return g_settings.cheat_lives;
    case 2: return g_settings.cheat_glint_bits;
    default: return 0;
    }
}

// Asks the environment and not s_warp, so the answer doesn't depend on whether the warp has been
// done.
bool rt_no_prologue(void) { return env_defined("VXRECOMP_WARP"); }

int rt_mod(void) { return 0; }
