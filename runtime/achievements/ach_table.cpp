// The achievement tables' interface, the judging of one row from the game's state, the
// periodic judging pass with its starting-point rule, and the judgement at a clear.
#include "achievements/ach_table.h"
#include "achievements/ach_earned.h"
#include "achievements/ach_wii.h"
#include "achievements/achievements.h"
#include "env.h"
#include "input/game.h"
#include "input/state.h"
#include "log.h"
#include "plat.h"
#include "settings.h"

#include <stdio.h>
#include <string.h>

// Judges the rows of the two games' tables against the state read from the game and hands newly
// met ones to ach_award. achievements_frame does so at most twice a second through ach_list_met,
// comparing each row with the pass before, so that what a file already held is not awarded.
// ACH_RUN rows are left to ach_on_clear, which tests a finished run's record. s_judge carries
// results from pass to pass and feeds ach_progress. Table lookups go through content, where an
// override takes the place of the built-in table.
uint64_t (*g_ach_now_ns)(void) = nullptr;

namespace {

const AchGameContent *s_override[2];

const AchGameContent *content(int game) {
    int g = game ? 1 : 0;
    return s_override[g] ? s_override[g] : &g_ach_content[g];
}

// Star n is bit n - 1 of the stage's mask: with stars 0b101, star 3 is won and star 2 is not. The
// range check keeps the shift within 32 bits.
bool won(const char *stage, int n) {
    if (!stage || n < 1 || n > 32) return false;
    return (zr_stars(stage) >> (n - 1)) & 1;
}

// The hero's file: f 0 any, 1 the first hero's, 2 the second hero's.
bool file_passes(int f) { return f == 0 || zr_orrin_file() != (f != 2); }

int bits(uint32_t v) { return __builtin_popcount(v); }

// Calls `visit(stage, star)` for each entry of a "stage:star ..." list until one fails
// to parse.
template <typename F> void each_entry(const char *text, F visit) {
    if (!text) return;
    const char *p = text;
    char name[48];
    int star = 0, used = 0;
    // The leading space skips blanks between entries, and %n stores how many characters were
    // consumed without adding to the return value. For "A:1 B:2" the first round uses 3 and the
    // next starts at " B:2".
    while (sscanf(p, " %47[^:]:%d%n", name, &star, &used) == 2) {
        visit(name, star);
        p += used;
    }
}

// Rules that fit no general row type, chosen by the row's a. The list lengths are checked first,
// so a shorter override table gives false instead of a read past its end.
bool special(int game, int a) {
    const AchGameContent *c = content(game);
    if (!game) {
        if (!c->star_list) return false;
        if (a == 0) return c->star_list_count > 2 && won(c->star_list[2], 1) && ach_star_total() >= 7;
        if (a == 1) return c->star_list_count > 12 && zr_value(10) == 0 && won(c->star_list[12], 1);
        return false;
    }
    if (a != 2 || !c->stages) return false;
    const char *last = c->stages[ACH_STAGES - 1].name;
    return won(last, 1) && (zr_zorrel_flags(last) & 1);
}

// ---- The judging state ------------------------------------------------------------
struct Judging {
    bool made;
    // Each row's result in the last pass. A row is awarded on the change from unmet to met, so
    // this has to be stored even on starting-point passes.
    uint8_t met[ACH_MAX_ROWS + 1];
    // Progress from the last pass, kept for ach_progress. A need of 0 marks a row with no count to
    // show.
    int32_t have[ACH_MAX_ROWS + 1], need[ACH_MAX_ROWS + 1];
    double next_pass;
    uint64_t last_file;
    // judged is cleared when achievements are off, stage_seen also when a pass finds no file.
    // Either being false makes the next full pass a starting point.
    bool judged, stage_seen;
    int earn_passes;
};
Judging s_judge;

double now_seconds() { return (double)(g_ach_now_ns ? g_ach_now_ns() : plat_now_ns()) / 1e9; }

bool list_wanted() {
    static int wanted = -1;
    if (wanted < 0) wanted = env_defined("VXRECOMP_ACH_LIST") ? 1 : 0;
    return wanted == 1;
}

}  // namespace

void ach_content_override(int game, const AchGameContent *c) { s_override[game ? 1 : 0] = c; }

const AchInfo *ach_list(int game, int *count) {
    const AchGameContent *c = content(game);
    if (count) *count = c->count;
    return c->rows;
}

int ach_count(int game) { return content(game)->count; }

const AchInfo *ach_info(int game, int i) {
    const AchGameContent *c = content(game);
    return i < 0 || i >= c->count ? nullptr : &c->rows[i];
}

int ach_group_count(int game) {
    const char *const *g = content(game)->groups;
    // The groups array ends with a null pointer, and a table may have no array at all.
    int n = 0;
    while (g && g[n]) n++;
    return n;
}

const char *ach_list_group(int game, int i) {
    return i < 0 || i >= ach_group_count(game) ? nullptr : content(game)->groups[i];
}

const char *ach_group_name(int game, int i) { return ach_list_group(game, i); }

bool ach_list_is_ra(int game, int i) {
    const AchInfo *row = ach_info(game, i);
    return row && row->type == ACH_SET;
}

uint32_t ach_ra_game(int game) { return content(game)->ra_game; }

int ach_star_total(void) {
    const AchGameContent *c = content(0);
    int total = 0;
    for (int i = 0; c->star_list && i < c->star_list_count; i++) total += bits(zr_stars(c->star_list[i]));
    return total;
}

bool ach_enabled(void) {
    static int env = -1;
    if (env < 0) env = env_defined("VXRECOMP_ACHIEVEMENTS") ? 1 : 0;
    // The variable is looked up once and forces achievements on. The setting is read on each call,
    // so a change to it takes effect at once.
    return env == 1 || g_settings.achievements;
}

// Judges one row without changing anything. h and n stay 0 for the types that have no progress to
// report, and a null row is unmet.
bool ach_list_met(int game, const AchInfo *row, int *have, int *need) {
    int h = 0, n = 0;
    bool met = false;
    const AchGameContent *c = content(game);
    const AchStage *st = game ? c->stages : nullptr;
    if (row) switch (row->type) {
    case ACH_STAR: met = file_passes(row->b) && won(row->text, row->a); break;
    case ACH_STAR_MASK:
        // With mask 0b111 and stars 0b101, n is 3 and h is 2, so the row is not met. Stars outside
        // the mask do not count.
        n = bits((uint32_t)row->a);
        h = row->text ? bits(zr_stars(row->text) & (uint32_t)row->a) : 0;
        met = file_passes(row->b) && h == n;
        break;
    case ACH_ALL_OF:
        each_entry(row->text, [&](const char *s, int star) { n++; h += won(s, star); });
        met = h == n;
        break;
    case ACH_ANY_OF: each_entry(row->text, [&](const char *s, int star) { met = met || won(s, star); }); break;
    case ACH_STAR_COUNT:
        n = row->a;
        if (!game) {
            h = ach_star_total();
            met = h >= n && file_passes(row->b);
        } else if (st) {
            // The second game's count leaves out green stars and the last stage. ACH_ALL_STARS
            // below includes both.
            for (int i = 0; i < ACH_STAGES - 1; i++) h += bits(zr_stars(st[i].name) & ~st[i].green);
            met = h >= n;
        }
        break;
    case ACH_GREEN_COUNT:
    case ACH_ALL_STARS:
        if (!st) break;
        for (int i = 0; i < ACH_STAGES; i++)
            h += bits(zr_stars(st[i].name) & (row->type == ACH_GREEN_COUNT ? st[i].green : ~0u));
        n = row->a;
        met = h >= n;
        break;
    case ACH_MEDALS:
        if (!st) break;
        for (int i = 0; i < ACH_STAGES - 1; i++) h += zr_zorrel_flags(st[i].name) & 1;
        n = row->a;
        met = h >= n;
        break;
    case ACH_WORLD_STARS:
        if (!st) break;
        for (int i = 0; i < ACH_STAGES - 1; i++) {
            if (st[i].world != row->a) continue;
            // World totals come from the table, not the row: full 0b111 with green 0b100 leaves
            // two plain stars to win. The n > 0 test below keeps a world with no plain stars from
            // counting as complete.
            uint32_t plain = st[i].full & ~st[i].green;
            n += bits(plain);
            h += bits(zr_stars(st[i].name) & plain);
        }
        met = n > 0 && h == n;
        break;
    case ACH_WORLD_TIME: {
        if (!st || row->a < 1 || row->a > 7) break;
        uint32_t sum = 0;
        bool every = true;
        // The world's last row is its bonus stage, which has no timed first star.
        for (int i = 7 * (row->a - 1); i < 7 * row->a - 1; i++) {
            uint32_t t = zr_best_time(st[i].name, 1);
            // A stage not won or with no time spoils the whole sum. Without this, a missing time
            // would add 0 and make the total look faster.
            if (!won(st[i].name, 1) || t == 0) every = false;
            sum += t;
        }
        if (every) h = (int)(sum / 60);
        // Compared in frames at 60 a second, so no fraction is lost: with b = 100, 6000 frames
        // pass and 6001 do not, though both give 100 whole seconds in h.
        met = every && sum <= (uint32_t)row->b * 60u;
        break;
    }
    // Two 16-bit halves, low half first: values 5 and 1 make 1 * 65536 + 5 = 65541. The sum is
    // unsigned so that it wraps, and is then read as signed.
    case ACH_VALUE32: met = (int32_t)((uint32_t)zr_value(row->a) + (uint32_t)zr_value(row->a + 1) * 65536u) >= row->b; break;
    case ACH_FLAG: met = file_passes(row->b) && zr_flag(row->a); break;
    case ACH_VALUE: met = zr_value(row->a) >= row->b; break;
    case ACH_PLAY_U16: met = zr_play_u16(row->a) >= row->b; break;
    case ACH_MODE: met = zr_mode() == row->a; break;
    case ACH_MAX_HEALTH: met = zr_max_health() >= row->a; break;
    case ACH_SPECIAL: met = special(game, row->a); break;
    case ACH_VALUE32_BELOW: {
        // Here the high half comes first, the reverse of ACH_VALUE32: values 1 and 5 make 65541.
        // Zero and negative results do not pass, so an unset value is not taken for a low one.
        int32_t v = (int32_t)((uint32_t)zr_value(row->a) * 65536u + (uint32_t)zr_value(row->a + 1));
        met = v > 0 && v < row->b;
        break;
    }
    case ACH_BEST_TIME: {
        uint32_t t = row->text ? zr_best_time(row->text, row->a) : 0;
        // A time of 0 stands for no record, and the limit itself does not pass.
        met = t != 0 && t < (uint32_t)row->b;
        break;
    }
    case ACH_RUN_NOW: {
        const RunProgress *run = zr_run();
        // No run, or a run in another stage than the row names, leaves the row unmet. A row
        // without a stage name accepts any stage.
        if (!run || (row->text && strcmp(run->stage, row->text) != 0)) break;
        if (row->a == 2) {
            met = run->most_coins >= 100 && run->most_bits >= 100;
            break;
        }
        h = row->a == 0 ? run->most_coins : run->most_bits;
        n = row->b;
        met = h >= n;
        break;
    }
    case ACH_BANK:
        h = zr_bank();
        n = row->a;
        met = h >= n;
        break;
    default: break;  // 19 at a clear, 22 by the set, others never
    }
    if (have) *have = h;
    if (need) *need = n;
    return met;
}

bool ach_progress(int game, int i, int *have, int *need) {
    // s_judge holds results for the running game's table, so the other game gets false, as does a
    // call before the first pass. The numbers are those of the last judging pass.
    if ((game ? 1 : 0) != ach_game_now() || !s_judge.made || i < 0 || i >= ach_count(game) || i > ACH_MAX_ROWS)
        return false;
    if (s_judge.need[i] <= 0) return false;
    if (have) *have = s_judge.have[i];
    if (need) *need = s_judge.need[i];
    return true;
}

void ach_judge_reset(void) { memset(&s_judge, 0, sizeof s_judge); }

void achievements_frame(void) {
    if (!ach_enabled()) {
        // Forgetting the earlier passes makes the first one after switching back on a starting
        // point, so what was achieved while off is not awarded then.
        s_judge.judged = s_judge.stage_seen = false;
        return;
    }
    double now = now_seconds();
    zorrel_track();
    ach_ra_frame();
    // The two calls above run on each frame. Only the judging below waits half a second between
    // passes.
    if (now < s_judge.next_pass) return;
    s_judge.next_pass = now + 0.5;
    int game = ach_game_now();
    int count = 0;
    const AchInfo *rows = ach_list(game, &count);
    if (count > ACH_MAX_ROWS) count = ACH_MAX_ROWS;
    s_judge.made = true;
    uint64_t file = 0;
    if (!zorrel_look(&file)) {
        // With no file to look at, the next pass that finds one records its state without awarding
        // it.
        s_judge.stage_seen = false;
        return;
    }
    bool judged_before = s_judge.judged, stage_before = s_judge.stage_seen;
    s_judge.judged = true;
    bool changed = file != s_judge.last_file;
    if (changed && stage_before) rt_log("[achievement] another file: what it holds is the starting point\n");
    if (changed) ach_ra_reset();
    s_judge.last_file = file;
    // On a starting point the loop below only fills in met, have and need. Without this, loading a
    // file with progress would award everything it holds at once.
    bool start = changed || !stage_before || !judged_before;
    for (int i = 0; i < count; i++) {
        int have = 0, need = 0;
        bool met = ach_list_met(game, &rows[i], &have, &need);
        if (list_wanted() && start)
            rt_log("[achievement] %-18s %s %d/%d\n", rows[i].id, met ? "met" : "-", have, need);
        s_judge.have[i] = have;
        s_judge.need[i] = need;
        // Unmet in the last pass and met in this one. A row that lapses and is met again gets here
        // a second time, and ach_award then returns early because its time is already set.
        if (met && !start && !s_judge.met[i]) ach_award(game, i, "seen in play");
        s_judge.met[i] = met;
    }
    s_judge.stage_seen = true;
    const char *earn = env_text("VXRECOMP_ACH_EARN");
    int n = 0;
    char id[64];
    // The form is "passes:id": "3:abc" awards abc on the third full pass. The counter moves on
    // once per pass and is compared for equality, so the award is asked for once until a reset.
    if (earn && sscanf(earn, "%d:%63s", &n, id) == 2 && ++s_judge.earn_passes == n)
        ach_award_id(id, "VXRECOMP_ACH_EARN");
}

// Run rows are tested here because their conditions concern a single finished run, whose record
// the caller passes in. ach_award still sees to it that a row is earned once.
void ach_on_clear(const RunRecord *run) {
    if (!run) return;
    int game = ach_game_now();
    const AchGameContent *c = content(game);
    for (int i = 0; i < c->count; i++) {
        const AchInfo *row = &c->rows[i];
        if (row->type != ACH_RUN) continue;
        // The row must name the cleared stage, and its a is the star required, or 0 for any star.
        if (!row->text || strcmp(row->text, run->stage) != 0 || (row->a != 0 && row->a != run->star)) continue;
        // A row whose condition index lies outside the table cannot be judged, so it is logged as
        // not achieved and the loop goes on.
        if (row->b < 0 || row->b >= c->run_count) {
            rt_log("[achievement] %s: not this time\n", row->id);
            continue;
        }
        const RunCondition *k = &c->runs[row->b];
        // A limit is off at 0 for seconds and below 0 for jumps, spins, the required mode and the
        // mode index, so max_jumps 0 means no jump at all. The time limit is exclusive: with 90
        // seconds, 5399 frames pass and 5400 fail. A mode index of 32 or more fails the row before
        // mode_entries is read.
        bool fails = (k->max_seconds > 0 && run->frames >= (uint32_t)(k->max_seconds * 60.0f)) ||
                     (k->max_jumps >= 0 && run->jumps > k->max_jumps) ||
                     (k->max_spins >= 0 && run->spins > k->max_spins) || run->bits < k->min_bits ||
                     run->coins < k->min_coins || run->purple < k->min_purple ||
                     (k->no_death == 1 && run->deaths != 0) || (k->no_hit == 1 && run->hits != 0) ||
                     (run->modes_entered & k->forbidden_modes) != 0 ||
                     (k->required_mode >= 0 && run->mode_now != k->required_mode) ||
                     (k->required_health != 0 && run->health != k->required_health) ||
                     (k->mode_index >= 0 && (k->mode_index >= 32 || run->mode_entries[k->mode_index] > k->max_entries)) ||
                     !file_passes(k->file_filter);
        if (fails)
            rt_log("[achievement] %s: not this time\n", row->id);
        else
            ach_award(game, i, "a star's run");
    }
}
