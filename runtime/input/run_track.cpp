// The run tracker: follows a star's run from entering its stage to the game's record of
// the star, counting what the achievements judge (jumps, spins, deaths, hits, forms,
// coins), and hands each clear to the achievement judge. Also the developer's memory
// search aids, each behind its own variable; they only log.
#include "input/state.h"

#include "input/content.h"
#include "input/game.h"
#include "input/input.h"

#include "achievements/achievements.h"
#include "env.h"
#include "log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The current run; an empty stage name means that there is none.
RunProgress s_run;
int s_run_log = -1;
// Calls made in the "Game" scene, counted across runs and untracked stages, unlike s_run.frames,
// which starts over with each run.
uint32_t s_calls = 0;

uint64_t peek_word(uint64_t p, uint64_t k) {
    // Starts at 0, so a read that stores nothing gives 0.
    uint64_t v = 0;
    zr_read(p, k, &v, 8);
    return v;
}

template <typename T> T peek(uint64_t p, uint64_t k) {
    T v = 0;
    zr_read(p, k, &v, sizeof v);
    return v;
}

// A stage counts when its name contains "Zorrel", doesn't begin with "WorldMap" and isn't in the
// untracked list of the game's content row. Without a row the name alone decides.
bool trackable(const char *stage) {
    if (!strstr(stage, "Zorrel") || strncmp(stage, "WorldMap", 8) == 0) return false;
    const GameContent *row = game_content(game_info()->id);
    if (row)
        for (const char *name : row->untracked)
            if (name && strcmp(name, stage) == 0) return false;
    return true;
}

// Running totals of button presses for jumps, spins and crouches. They count presses, not moves: a
// press counts whatever the hero does with it.
void press_sums(int32_t out[3]) {
    out[0] = (int32_t)(input_presses(0) + input_presses(1));
    out[1] = (int32_t)(input_presses(2) + input_presses(3));
    out[2] = (int32_t)input_presses(8);
}

// The games keep their death count at different places. It is a running total, so a run uses the
// difference from its start.
int death_counter() { return zr_value(ach_game_now() == 0 ? 17 : 24); }

// ---- Memory-search aids ----
const SearchAidPlaces *aid_places() {
    // Null when the game has no content row; callers must check.
    const GameContent *row = game_content(game_info()->id);
    return row ? &row->aids : nullptr;
}

uint64_t scene_record() {
    const GameContent *row = game_content(game_info()->id);
    return row ? zr_link(row->scene_global, 0) : 0;
}

// `count` 32-bit words of p from word `first`, as " %08x" each (zeros where unreadable).
void words_text(uint64_t p, int first, int count, char *text, size_t size) {
    // snprintf returns the length it wanted, so `used` can pass `size` when the text is cut. The
    // loop condition then ends the loop before `size - used` could wrap around.
    size_t used = 0;
    text[0] = 0;
    for (int i = first; i < first + count && used < size; i++)
        used += snprintf(text + used, size - used, " %08x", peek<uint32_t>(p, 4 * (uint64_t)i));
}

void aid_object(const char *tag, uint64_t object, int first, int count) {
    char text[600];
    words_text(object, first, count, text, sizeof text);
    rt_log("[%s] %#llx vtable %#llx:%s\n", tag, (unsigned long long)object,
           (unsigned long long)peek_word(object, 0), text);
}

// Logs once every 60 calls. It is called before the stage is checked, so it works in untracked
// stages too.
void aid_runrec(const char *scene) {
    if (!env_defined("VXRECOMP_ACH_RUNREC") || s_calls % 60 != 0) return;
    uint64_t record = zr_run_record();
    char text[400];
    size_t used = 0;
    text[0] = 0;
    // The label is the word's index in hex, not its offset: the glint bits that zorrel_track reads
    // at 0x44 are word 17 and appear as 11, the coins at 0x4C as 13.
    for (int i = 16; i < 36; i++)
        used += snprintf(text + used, sizeof text - used, " %x:%d", i, peek<int32_t>(record, 4 * (uint64_t)i));
    rt_log("[ach-runrec] %s %u%s\n", scene, s_calls, text);
    const SearchAidPlaces *at = aid_places();
    // The scene's places are logged for game 1 only, and need a content row.
    if (ach_game_now() != 1 || !at) return;
    uint64_t sr = scene_record();
    rt_log("[ach-runrec] scene %#llx spine %#llx nerve %#llx next %#llx; demo nerves %#llx %#llx\n",
           (unsigned long long)sr, (unsigned long long)peek_word(sr, at->spine),
           (unsigned long long)peek_word(sr, at->nerve), (unsigned long long)peek_word(sr, at->next),
           (unsigned long long)peek_word(sr, at->demo_nerve[0]), (unsigned long long)peek_word(sr, at->demo_nerve[1]));
    int number = 0;
    const char *obj = env_text("VXRECOMP_ACH_OBJ");
    // %i takes decimal or 0x hex; the number indexes a list of 8-byte links.
    if (obj && sscanf(obj, "%i", &number) == 1 && number >= 0 && number < 4096) {
        uint64_t list = zr_link(zr_link(sr, 0x48), at->object_list);
        uint64_t object = zr_link(list, 8 * (uint64_t)number);
        if (object) aid_object("ach-obj", object, 0, 24);
    }
    if (env_defined("VXRECOMP_ACH_SPC")) {
        uint64_t object = zr_link(zr_link(sr, 0x18), 0x18);
        if (object) aid_object("ach-spc", object, 16, 36);
    }
}

// The variable holds "offset:count", so 0x100:8 logs the hero's eight words from 0x100 to 0x11c,
// every 60th frame of a run.
void aid_floats() {
    const char *value = env_text("VXRECOMP_ACH_FLOATS");
    int offset = 0, count = 0;
    if (!value || s_run.frames % 60 != 0 || sscanf(value, "%i:%i", &offset, &count) != 2 || offset < 0 ||
        count <= 0)
        return;
    if (count > 64) count = 64;
    uint64_t hero = zr_tavik();
    if (!hero) return;
    bool hex = env_defined("VXRECOMP_ACH_HEX");
    char text[1400];
    size_t used = 0;
    text[0] = 0;
    for (int i = 0; i < count; i++) {
        uint64_t k = (uint64_t)offset + 4 * (uint64_t)i;
        uint32_t raw = peek<uint32_t>(hero, k);
        // Copies the bits, so the same word can be shown as a float or in hex.
        float f;
        memcpy(&f, &raw, 4);
        used += hex ? snprintf(text + used, sizeof text - used, " %x:%08x", (unsigned)k, raw)
                    : snprintf(text + used, sizeof text - used, " %x:%.1f", (unsigned)k, f);
    }
    rt_log("[ach-floats] %u%s\n", s_run.frames, text);
}

// Up to four byte ranges of the hero with their last contents. A count of -1 means that the
// variable hasn't been read yet, 0 that there is nothing to watch.
struct Watch {
    int count = -1;
    int offset[4], length[4];
    uint8_t last[4][256];
    uint64_t hero = 0;
};
Watch s_watch;

void aid_watch() {
    if (s_watch.count < 0) {
        s_watch.count = 0;
        const char *value = env_text("VXRECOMP_ACH_WATCH");
        char copy[256];
        // strtok_r writes into its string, so it works on a copy and not on the variable's own
        // text.
        snprintf(copy, sizeof copy, "%s", value ? value : "");
        char *save = nullptr;
        for (char *part = strtok_r(copy, ",", &save); part && s_watch.count < 4; part = strtok_r(nullptr, ",", &save)) {
            int o, l;
            // Parts look like 0x10:4, separated by commas. One that doesn't parse or is longer
            // than 256 bytes, the size of the buffers, is skipped.
            if (sscanf(part, "%i:%i", &o, &l) == 2 && o >= 0 && l > 0 && l <= 256) {
                s_watch.offset[s_watch.count] = o;
                s_watch.length[s_watch.count++] = l;
            }
        }
    }
    if (s_watch.count == 0) return;
    uint64_t hero = zr_tavik();
    if (!hero) return;
    for (int w = 0; w < s_watch.count; w++) {
        uint8_t now[256];
        uint64_t from = hero + (uint64_t)s_watch.offset[w];
        // An unreadable range keeps its old bytes and is compared with them once it can be read
        // again.
        if (!zr_ok(hero, (uint64_t)s_watch.offset[w] + (uint64_t)s_watch.length[w]) ||
            !game_peek(from, now, (size_t)s_watch.length[w]))
            continue;
        // Compares only with bytes of the same hero object; after a change of hero, or in a run's
        // first two frames, the bytes are just stored as the new base.
        if (s_run.frames > 2 && hero == s_watch.hero)
            for (int i = 0; i < s_watch.length[w]; i++)
                if (now[i] != s_watch.last[w][i])
                    rt_log("[ach-watch] %u: +%#x %02x -> %02x (jumps %u spins %u crouches %u)\n", s_run.frames,
                           (unsigned)(s_watch.offset[w] + i), s_watch.last[w][i], now[i], (unsigned)s_run.jumps,
                           (unsigned)s_run.spins, (unsigned)s_run.crouches);
        memcpy(s_watch.last[w], now, (size_t)s_watch.length[w]);
    }
    // Set after the loop, so that every range is checked against the same previous hero.
    s_watch.hero = hero;
}

// Two words of an object under the hero, logged when either changes.
struct HeroWords {
    // Makes the first look log its words even though there is nothing to compare them with.
    bool seen = false;
    uint32_t words[2];
};
HeroWords s_hero_words;

void aid_hero_words() {
    if (!env_defined("VXRECOMP_ACH_TAVIKWORDS")) return;
    const SearchAidPlaces *at = aid_places();
    uint64_t sub = at ? zr_link(zr_tavik(), at->sub_link) : 0;
    if (!sub) return;
    // The two words lie next to each other, 4 bytes apart.
    uint32_t now[2] = {peek<uint32_t>(sub, at->sub_words), peek<uint32_t>(sub, at->sub_words + 4)};
    if (!s_hero_words.seen || memcmp(now, s_hero_words.words, sizeof now) != 0)
        rt_log("[ach-tavik] %u: words %08x %08x, jumps %u spins %u\n", s_run.frames, now[0], now[1],
               (unsigned)s_run.jumps, (unsigned)s_run.spins);
    memcpy(s_hero_words.words, now, sizeof now);
    s_hero_words.seen = true;
}

// Every 20th frame: each word of the hero's first 4 KiB that links to an object
// which links back to the hero (within its first 256 bytes).
void aid_find_hero() {
    if (!env_defined("VXRECOMP_ACH_FINDTAVIK") || s_run.frames % 20 != 0) return;
    uint64_t hero = zr_tavik();
    if (!hero) return;
    for (uint64_t k = 0; k < 4096; k += 8) {
        uint64_t module = zr_link(hero, k);
        // A link from the hero to itself would trivially pass the test below.
        if (!module || module == hero) continue;
        for (uint64_t j = 0; j < 256; j += 8)
            if (peek_word(module, j) == hero) {
                // Also logs the two words after the link back, to recognise the object by.
                rt_log("[ach-tavik] %u: actor +%#x -> module, its position at +%#x, words %08x %08x\n", s_run.frames,
                       (unsigned)k, (unsigned)j, peek<uint32_t>(module, j + 8), peek<uint32_t>(module, j + 12));
                // The first link back is enough for this object; the search goes on with the
                // hero's next word.
                break;
            }
    }
}

// At frame 1200: the move table under the hero chain and its categories.
void aid_categories() {
    // Frame 1200 is 20 seconds into a run at 60 frames a second. The frame count starts over with
    // each run, so a run logs this at most once.
    if (!env_defined("VXRECOMP_ACH_CATS") || s_run.frames != 1200) return;
    const SearchAidPlaces *at = aid_places();
    uint64_t moves = at ? zr_link(zr_tavik(), at->moves_link) : 0;
    uint64_t cats = moves ? zr_link(moves, at->cats_link) : 0;
    if (!cats) return;
    bool floats = env_defined("VXRECOMP_ACH_CALC");
    char text[600];
    words_text(cats, 0, 8, text, sizeof text);
    rt_log("[ach-cats] moves %#llx cats %#llx:%s\n", (unsigned long long)moves, (unsigned long long)cats, text);
    for (uint32_t i = 0; i < at->cat_count && i < 256; i++) {
        // An entry is 16 bytes: its first word is logged as a number, the other three as floats or
        // in hex.
        uint64_t entry = cats + 16 * (uint64_t)i;
        size_t used = 0;
        text[0] = 0;
        for (uint64_t w = 1; w < 4; w++) {
            uint32_t raw = peek<uint32_t>(entry, 4 * w);
            float f;
            memcpy(&f, &raw, 4);
            used += floats ? snprintf(text + used, sizeof text - used, " %.2f", f)
                           : snprintf(text + used, sizeof text - used, " %08x", raw);
        }
        rt_log("[ach-cats] %u: %u%s\n", i, peek<uint32_t>(entry, 0), text);
    }
    // Entry 44 starts at 16 * 44 = 704 and the link to its array lies 8 bytes in, at 712. It is
    // followed only if the table has more than 44 entries.
    uint64_t array = at->cat_count > 44 ? zr_link(cats, 16 * 44 + 8) : 0;
    words_text(array, 0, 8, text, sizeof text);
    rt_log("[ach-cats] 44's array %#llx:%s\n", (unsigned long long)array, text);
}

// Which bytes of the hero rise just after a button is pressed: a button and a last
// frame; at the last frame, the bytes with at least two rises near a press and at
// least half of their rises near one.
constexpr uint32_t kCorrBytes = 24 * 1024;
struct Correlation {
    // `last` is the frame of the run at which the result is logged.
    int button = -2, last = 0; // -2: not read yet, -1: off
    uint32_t presses = 0, last_count = 0, last_press = 0;
    bool any_press = false;
    uint64_t hero = 0;
    uint8_t before[kCorrBytes];
    // Per byte of the hero, how often it rose, and how many of those rises came near a press.
    uint32_t rises[kCorrBytes], near[kCorrBytes];
};
Correlation *s_corr = nullptr;

void aid_correlate() {
    // The 24 KiB tables are allocated only when the variable holds a valid "button:last", with a
    // button from 0 to 11; until then each call reads the variable again.
    if (!s_corr) {
        int button = 0, last = 0;
        const char *value = env_text("VXRECOMP_ACH_CORR");
        if (!value || sscanf(value, "%i:%i", &button, &last) != 2 || button < 0 || button > 11 || last <= 0) return;
        s_corr = new Correlation; // a developer's run: kept for the process
        s_corr->button = button;
        s_corr->last = last;
    }
    Correlation &c = *s_corr;
    if ((int)s_run.frames > c.last) return;
    uint64_t hero = zr_tavik();
    // Static, because 24 KiB is much for a stack frame.
    static uint8_t now[kCorrBytes];
    if (!hero || !zr_ok(hero, kCorrBytes - 1) || !game_peek(hero, now, kCorrBytes)) return;
    uint32_t count = input_presses(c.button);
    // Several presses between two frames count as one, since only a change of the total is seen.
    if (count != c.last_count) {
        c.presses++;
        c.last_press = s_run.frames;
        c.any_press = true;
        c.last_count = count;
    }
    bool bits = env_defined("VXRECOMP_ACH_CORR_BITS");
    if (hero == c.hero) {
        // Near means up to 4 frames after the press: after one at frame 100, rises in frames 100
        // to 104 count.
        bool near = c.any_press && s_run.frames - c.last_press <= 4;
        for (uint32_t i = 0; i < kCorrBytes; i++) {
            // By default a rise is a byte going from exactly 0 to 1, as a flag does. With the bits
            // variable any newly set bit counts, so 02 to 03 is a rise then but not otherwise.
            bool rose = bits ? (now[i] & ~c.before[i]) != 0 : (c.before[i] == 0 && now[i] == 1);
            if (!rose) continue;
            c.rises[i]++;
            if (near) c.near[i]++;
        }
    }
    // Stored even when the hero has changed, which gives the next frame a base to compare with.
    memcpy(c.before, now, kCorrBytes);
    c.hero = hero;
    if ((int)s_run.frames != c.last) return;
    for (uint32_t i = 0; i < kCorrBytes; i++)
        if (c.near[i] >= 2 && 2 * c.near[i] >= c.rises[i])
            rt_log("[ach-corr] +%#x: %u of its %u rises near the %u presses\n", i, c.near[i], c.rises[i], c.presses);
}

void aid_probe() {
    if (!env_defined("VXRECOMP_ACH_PROBE")) return;
    uint64_t scene = scene_record();
    uint64_t names = peek_word(scene, 0x48);
    // Six places to search from. The third depends on the game and the fourth hangs off the third,
    // so both are filled in below.
    uint64_t roots[6] = {scene, names, 0, 0, zr_run_record(), zr_tavik()};
    roots[2] = peek_word(names, ach_game_now() == 0 ? 0xC8 : 0x148);
    roots[3] = peek_word(roots[2], 0x20);
    // An unreadable root becomes 0 but keeps its position, so the others don't shift.
    for (uint64_t &root : roots)
        if (!zr_ok(root, 0)) root = 0;
    ach_probe(s_run.frames, roots, 6);
}

// Copies the run's counts into a record and hands it to the judge. The run itself isn't reset: it
// goes on counting until the stage or the star changes, so a second clear in the same run carries
// the earlier counts too.
void clear(int star, int bits, int coins) {
    RunRecord r{};
    memcpy(r.stage, s_run.stage, sizeof r.stage);
    r.star = star;
    r.frames = s_run.frames;
    r.jumps = s_run.jumps;
    r.spins = s_run.spins;
    r.deaths = s_run.deaths;
    r.hits = s_run.hits;
    r.modes_entered = s_run.modes_entered;
    memcpy(r.mode_entries, s_run.mode_entries, sizeof r.mode_entries);
    // Mode and health are those at the moment of the clear, -1 when there is no hero.
    r.mode_now = zr_tavik() ? zr_mode() : -1;
    r.health = zr_tavik() ? zr_health() : -1;
    r.bits = bits;
    r.coins = coins;
    // The most purple coins seen during the run, not the number held now.
    r.purple = s_run.most_purple;
    rt_log("[achievement] a clear: %s star %d, %.1f s, jumps %d spins %d deaths %d hits %d, modes %#x (now %d), "
           "health %d, glint bits %d coins %d purple %d\n",
           r.stage, r.star, r.frames / 60.0, r.jumps, r.spins, r.deaths, r.hits, r.modes_entered, r.mode_now,
           r.health, r.bits, r.coins, r.purple);
    ach_on_clear(&r);
}

} // namespace

const RunProgress *zr_run(void) { return s_run.stage[0] ? &s_run : nullptr; }

// Each call made in the "Game" scene of a trackable stage counts as one frame. It starts a run if
// needed, updates the counts, and only then looks for a clear, so the record includes the frame on
// which the star was won.
void zorrel_track(void) {
    char scene[32], stage[32];
    int star = 0;
    // Another scene leaves the run untouched; it goes on where it was if the same stage and star
    // come back.
    if (!game_where(scene, stage, &star) || strcmp(scene, "Game") != 0) return;
    s_calls++;
    aid_runrec(scene);
    if (!trackable(stage)) {
        // Ends the run: zr_run now gives null, and the next trackable stage starts a new one, even
        // if it is the same as before.
        s_run.stage[0] = 0;
        return;
    }
    if (s_run_log < 0) s_run_log = env_defined("VXRECOMP_RUN_LOG") ? 1 : 0;
    int game = ach_game_now();
    if (strcmp(stage, s_run.stage) != 0 || star != s_run.star) {
        s_run = RunProgress{};
        snprintf(s_run.stage, 33, "%s", stage);
        s_run.star = star;
        zorrel_look(nullptr);
        // Deaths and presses are running totals, so their values at the start are kept and
        // subtracted on each frame.
        s_run.deaths_at_start = death_counter();
        // -1 stands for not seen yet: the first health read isn't a hit, while the first mode
        // counts as an entry.
        s_run.last_health = s_run.mode_now = -1;
        press_sums(s_run.presses_at_start);
        if (game == 0) {
            // What is already won at the start must not count as a clear of this run, so the
            // state, or game 1's star counters, are noted first.
            s_run.clear_state = peek<int32_t>(zr_run_record(), 0x0C);
        } else {
            zr_star_counters(s_run.stage, s_run.star_counters);
        }
        rt_log("[achievement] a run: %s, star %d\n", s_run.stage, s_run.star);
    }
    s_run.frames++;
    aid_floats();
    aid_watch();
    aid_hero_words();
    aid_find_hero();
    aid_categories();
    aid_correlate();
    aid_probe();
    int32_t sums[3];
    press_sums(sums);
    // With 12 presses at the start and 15 now, the run has 3 jumps.
    s_run.jumps = sums[0] - s_run.presses_at_start[0];
    s_run.spins = sums[1] - s_run.presses_at_start[1];
    s_run.crouches = sums[2] - s_run.presses_at_start[2];
    zorrel_look(nullptr);
    s_run.deaths = death_counter() - s_run.deaths_at_start;
    int health = zr_health(), mode = zr_mode();
    // A negative health is no reading and leaves the last one in place. A drop from 3 to 1 is one
    // hit, however large, and a rise is none.
    if (health >= 0) {
        if (s_run.last_health > 0 && health < s_run.last_health) s_run.hits++;
        s_run.last_health = health;
    }
    // Modes must stay below 32, as each is a bit in a 32-bit mask: mode 3 sets 0x8. Staying in a
    // mode adds no entries; leaving it and coming back adds one.
    if (mode >= 0 && mode < 32) {
        if (mode != s_run.mode_now) s_run.mode_entries[mode]++;
        s_run.modes_entered |= 1u << mode;
        s_run.mode_now = mode;
    }
    int coins = zr_run_coins(), bits = zr_run_bits(), purple = zr_run_purple();
    // The highest counts are kept, so losing or spending coins doesn't lower them.
    if (coins > s_run.most_coins) s_run.most_coins = coins;
    if (bits > s_run.most_bits) s_run.most_bits = bits;
    if (purple > s_run.most_purple) s_run.most_purple = purple;
    if (s_run_log && s_run.frames % 60 == 0)
        rt_log("[run] %s %d: %u frames, jumps %d spins %d crouches %d, deaths %d hits %d, modes %#x, coins %d bits %d "
               "purple %d, health %d\n",
               s_run.stage, s_run.star, s_run.frames, s_run.jumps, s_run.spins, s_run.crouches, s_run.deaths,
               s_run.hits, s_run.modes_entered, coins, bits, purple, health);
    if (game == 1) {
        int32_t now[16];
        // Returning on a failed read keeps the old counters, so a star won meanwhile still shows
        // as a rise at the next good read.
        if (!zr_star_counters(s_run.stage, now)) return;
        // Compare each counter before keeping the new one: the first that rose is the star.
        int won = 0;
        for (int j = 0; j < 16; j++) {
            // Star numbers start at 1: if the third counter goes from 0 to 1, the star is 3.
            if (!won && now[j] > s_run.star_counters[j]) won = j + 1;
            // Every counter is stored, even after one has risen, so that each rise is reported at
            // most once.
            s_run.star_counters[j] = now[j];
        }
        if (won) clear(won, zr_run_bits(), 0);
        return;
    }
    uint64_t record = zr_run_record();
    int32_t state = peek<int32_t>(record, 0x0C);
    int won = 0, clear_bits = 0, clear_coins = 0;
    // The clear is the change of the state to 1. While it stays 1 nothing more is reported; it has
    // to leave 1 and return to count again.
    if (state == 1 && s_run.clear_state != 1) {
        won = peek<int16_t>(record, 0x10);
        clear_bits = peek<int32_t>(record, 0x44);
        clear_coins = peek<int32_t>(record, 0x4C);
    }
    // Stored on every frame, since the test above compares with the frame before.
    s_run.clear_state = state;
    // A star number below 1, including the 0 left when no clear was seen, is not reported.
    if (won >= 1) clear(won, clear_bits, clear_coins);
}
