// The companion's aim. The game asks, target by target, whether the pointer is on it;
// these hooks answer with some leeway (aim help) or by distance from the companion
// (auto-aim), keeping a short list of the targets asked about and choosing one of them
// per presented frame so that the answer does not flicker between neighbours.
#include "input/aim.h"

#include "input/content.h"
#include "input/game.h"
#include "input/input.h"
#include "input/picture.h"
#include "input/pointer.h"
#include "input/state.h"

#include "dispatch.h"
#include "env.h"
#include "log.h"
#include "settings.h"
#include "vk/present.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// The frame count the aim's timing follows: the presented frames, or a test's clock.
uint64_t (*s_frame_source)(void) = renderer_present_count;
uint64_t aim_frame() { return s_frame_source(); }

} // namespace

void aim_test_frames(uint64_t (*frames)(void)) { s_frame_source = frames ? frames : renderer_present_count; }

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr int kMaxCandidates = 64;
constexpr uint64_t kZr = 1ull << 9;

// A target asked about lately. `frame` is that of its last noted ask; `distance` is the extra
// leeway it needs (aim help) or its distance in the world (auto-aim), so the smaller value wins in
// both modes.
struct Candidate {
    uint64_t target;
    uint64_t frame;
    float distance;
};
Candidate s_list[kMaxCandidates];
int s_count = 0;
uint64_t s_chosen = 0;
uint64_t s_chosen_frame = ~0ull;
bool s_zr = false;
// The target chosen when the button went down; from the release until `s_ignored_until` it can't
// become the best.
uint64_t s_pressed = 0, s_ignored = 0, s_ignored_until = 0;
uint64_t s_point = 0;
thread_local uint64_t t_lock_on = 0;
int s_log = -1;
int s_ask_lines = 0, s_point_lines = 0;

bool auto_aim() { return g_settings.dabbo_auto_aim && ach_game_now() == 1; }

float help() {
    if (auto_aim()) return 1250;
    return g_settings.dabbo_aim == 1 ? 56 : g_settings.dabbo_aim == 2 ? 150 : 0;
}

// How much farther than the best the current target may be and still be kept. In auto-aim a best
// at 400 gives 0.15 * 400 + 60 = 120, so a current target up to 520 stays.
float margin(float best) {
    if (auto_aim()) return 0.15f * best + 60;
    return g_settings.dabbo_aim == 1 ? 8.4f : g_settings.dabbo_aim == 2 ? 22.5f : 0;
}

int log_level() {
    if (s_log < 0) s_log = env_defined("VXRECOMP_LOG_DABBO_AIM") ? (int)env_number("VXRECOMP_LOG_DABBO_AIM", 0) : 0;
    return s_log;
}

void aim_choose_target() {
    uint64_t frame = aim_frame();
    // Later asks in the same frame are compared with the target that the first one chose.
    if (frame == s_chosen_frame) return;
    s_chosen_frame = frame;
    if (auto_aim()) {
        bool zr = (input_buttons() & kZr) != 0;
        if (zr && !s_zr) s_pressed = s_chosen;
        if (!zr && s_zr && s_pressed) {
            s_ignored = s_pressed;
            s_ignored_until = frame + 45;
            s_pressed = 0;
        }
        s_zr = zr;
    }
    int kept = 0, best = -1;
    float current = kInf;
    bool current_kept = false;
    for (int i = 0; i < s_count; i++) {
        // An entry last noted in frame 100 still counts in frame 104 and goes in 105, so a target
        // need not be asked about every frame.
        if (frame > s_list[i].frame + 4) continue;
        s_list[kept] = s_list[i];
        const Candidate &c = s_list[kept];
        bool ignored = c.target == s_ignored && frame < s_ignored_until;
        if (!ignored && (best < 0 || c.distance < s_list[best].distance)) best = kept;
        if (c.target == s_chosen) {
            current_kept = true;
            current = c.distance;
        }
        kept++;
    }
    s_count = kept;
    uint64_t before = s_chosen;
    // The choice moves to the best when that is nearer by more than the margin, or when the
    // current target has left the list. With the best at 400 and a margin of 120, a current target
    // at 500 stays and one at 530 gives way. With no best, 0 is chosen.
    if (!(current_kept && best >= 0 && s_list[best].distance + margin(s_list[best].distance) >= current))
        s_chosen = best >= 0 ? s_list[best].target : 0;
    if (log_level() >= 1 && s_chosen != before) {
        char text[400];
        size_t used = 0;
        text[0] = 0;
        for (int i = 0; i < s_count; i++) {
            char one[48];
            int n = snprintf(one, sizeof one, " %llx:%.0f", (unsigned long long)s_list[i].target, s_list[i].distance);
            if (used + n >= 376) break;
            memcpy(text + used, one, (size_t)n + 1);
            used += n;
        }
        rt_log("[dabbo aim] frame %llu: %d in reach (%s), pointed at: %llx\n", (unsigned long long)frame, s_count, text,
               (unsigned long long)s_chosen);
    }
}

void aim_note_candidate(uint64_t target, uint64_t frame, float distance) {
    int at = -1;
    for (int i = 0; i < s_count; i++)
        if (s_list[i].target == target) at = i;
    // A distance at or past the help limit, infinity included, takes the target off the list; with
    // help off the limit is 0 and nothing is added.
    if (distance < help()) {
        if (at >= 0) {
            s_list[at].frame = frame;
            s_list[at].distance = distance;
        } else if (s_count < kMaxCandidates) {
            s_list[s_count++] = {target, frame, distance};
        }
    } else if (at >= 0) {
        s_list[at] = s_list[--s_count];
    }
}

// The game's reach test on the asking thread's own context.
bool reach(GuestCpu *cpu, uint64_t target, uint64_t point, float limit, float leeway) {
    const GameContent *row = game_content(game_info()->id);
    if (!row || !row->reach_test) return false;
    cpu->x[0] = target;
    cpu->x[1] = point;
    // Guest float arguments go in the low 32 bits of the vector registers.
    cpu->v[0].lo = std::bit_cast<uint32_t>(limit);
    cpu->v[0].hi = 0;
    cpu->v[1].lo = std::bit_cast<uint32_t>(leeway);
    cpu->v[1].hi = 0;
    guest_call(cpu, row->reach_test);
    return (cpu->x[0] & 1) != 0;
}

// The target's place in the world: its position (or its matrix's last column) plus its
// offset turned by the matrix. Every pointer it holds is checked before it is read.
bool world_position(uint64_t t, float out[3]) {
    float offset[3], base[3] = {0, 0, 0}, m[12];
    uint64_t position = 0, matrix = 0;
    if (!zr_read(t, 4, offset, 12) || !zr_read(t, 24, &position, 8) || !zr_read(t, 32, &matrix, 8)) return false;
    bool have_position = position != 0, have_matrix = matrix != 0;
    if (!have_position && !have_matrix) return false;
    if (have_position && !zr_read(position, 0, base, 12)) return false;
    if (have_matrix && !zr_read(matrix, 0, m, sizeof m)) return false;
    // The matrix is three rows of four, so elements 3, 7 and 11 are its translation.
    if (!have_position)
        for (int r = 0; r < 3; r++) base[r] = m[4 * r + 3];
    // Without a matrix the offset is added unturned: base (100, 0, 0) and offset (0, 50, 0) give
    // (100, 50, 0).
    for (int r = 0; r < 3; r++)
        out[r] = base[r] + (have_matrix ? m[4 * r] * offset[0] + m[4 * r + 1] * offset[1] + m[4 * r + 2] * offset[2]
                                        : offset[r]);
    return true;
}

} // namespace

void rt_dabbo_aim_in(uint64_t target) { t_lock_on = target; }

int rt_dabbo_aim_ask(GuestCpu *cpu, uint64_t ref) {
    if (!auto_aim()) return 0;
    // Runs before this target is noted, so the choice rests on earlier asks: a target first noted
    // in frame 10 can be chosen from frame 11 on.
    aim_choose_target();
    uint64_t frame = aim_frame();
    uint64_t t = 0;
    if (ref) zr_read(ref, 192, &t, 8);
    // `reach` runs guest code on this same context, so the return address is kept here and put
    // back with the answer.
    uint64_t lr = cpu->x[30];
    if (!s_point) s_point = hle_alloc(16);
    float point[2] = {(float)rt_screen_width(812) / 2, 228};
    memcpy(reinterpret_cast<void *>(s_point), point, 8);
    float distance = kInf;
    uint64_t hero = zr_tavik();
    float world[3], at[3];
    // Each test guards the next. Any failure leaves the distance infinite, and noting that takes
    // the target off the list.
    if (t && hero && world_position(t, world) && reach(cpu, t, s_point, 1000000, point[0] + 40) &&
        zr_read(hero, 28, at, 12))
        distance = std::sqrt((world[0] - at[0]) * (world[0] - at[0]) + (world[1] - at[1]) * (world[1] - at[1]) +
                             (world[2] - at[2]) * (world[2] - at[2]));
    if (t) aim_note_candidate(t, frame, distance);
    // The chosen target may have gone out of range since it was picked, so its distance in this
    // ask must pass too.
    bool yes = t && t == s_chosen && distance < 1250;
    int level = log_level();
    if ((level >= 3 || (level == 2 && std::isfinite(distance))) && s_ask_lines < 400) {
        s_ask_lines++;
        rt_log("[dabbo aim] frame %llu: %llx asks (lock-on %llx): %.0f from Dabbo%s\n", (unsigned long long)frame,
               (unsigned long long)t, (unsigned long long)ref, distance, yes ? " (pointed at)" : "");
    }
    cpu->x[0] = yes ? 1 : 0;
    cpu->x[30] = lr;
    return 1;
}

int rt_dabbo_aim_point(GuestCpu *cpu) {
    float h = help();
    if (!t_lock_on || h <= 0 || auto_aim()) return 0;
    aim_choose_target();
    uint64_t frame = aim_frame();
    // Read before the first `reach`, which overwrites these registers with its own arguments.
    uint64_t t = cpu->x[0], point = cpu->x[1], lr = cpu->x[30];
    float limit = std::bit_cast<float>((uint32_t)cpu->v[0].lo), c = std::bit_cast<float>((uint32_t)cpu->v[1].lo);
    bool d = reach(cpu, t, point, limit, c);
    float e = 0;
    if (!d) {
        // Tries the whole help first: a target that fails even this needs no search, and its
        // infinite value drops it.
        if (!reach(cpu, t, point, 1000000, c + h)) {
            e = kInf;
        } else {
            // Halves the range seven times, with `lo` taken as failing and `hi` known to pass, so
            // the result is within h / 128 of the least leeway. With h 56 and 20 needed, the tries
            // 28, 14, 21, 17.5, 19.25, 20.125 and 19.6875 give 20.125.
            float lo = 0, hi = h, mid = 0;
            bool last = false;
            for (int i = 0; i < 7; i++) {
                mid = (lo + hi) / 2;
                last = reach(cpu, t, point, 1000000, c + mid);
                if (last) hi = mid;
                else lo = mid;
            }
            e = last ? mid : hi;
        }
    }
    aim_note_candidate(t, frame, e);
    bool pointed = t == s_chosen && h >= e;
    int level = log_level();
    if ((level >= 3 || (level == 2 && std::isfinite(e))) && s_point_lines < 400) {
        s_point_lines++;
        rt_log("[dabbo aim] frame %llu: %llx asks (lock-on %llx), leeway %.1f: needs %.1f more%s\n",
               (unsigned long long)frame, (unsigned long long)t, (unsigned long long)t_lock_on, c, e,
               d ? " (on it)" : pointed ? " (pointed at)" : "");
    }
    // A target that the game's own test accepts gets a yes even when another one is chosen; help
    // only adds to those answers.
    cpu->x[0] = (d || pointed) ? 1 : 0;
    cpu->x[30] = lr;
    return 1;
}

bool dabbo_aim_hides_pointer(void) { return auto_aim() && zr_mode() == 10; }
