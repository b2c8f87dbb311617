// The game's on-screen pointer. The game moves it from the controller's motion; this
// takes over the routine that updates it each frame, lets the game's own routine run,
// then puts the pointer where the player aims otherwise: the mouse's place in the
// picture, the Wii Remote's pointer, or an offset driven by the left stick on top of
// the game's own position.
#include "input/pointer.h"

#include "input/content.h"
#include "input/game.h"
#include "input/input.h"
#include "input/motion.h"
#include "input/wiimote.h"

#include "dispatch.h"
#include "env.h"
#include "log.h"
#include "plat.h"
#include "settings.h"
#include "vk/present.h"
#include "vk/present.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>

namespace {

constexpr uint64_t kSecondEntry = 400;
constexpr uint32_t kX = 36, kY = 40, kShown = 44, kBackToMiddle = 45;

std::atomic<GuestFn> s_routine{nullptr};
std::atomic<uint64_t> s_entry{0};
std::atomic<uint32_t> s_stick_x{0}, s_stick_y{0};
float s_part_x = 0, s_part_y = 0;
float s_remote_x = 0, s_remote_y = 0;
uint64_t s_last_ns = 0;
int s_log = -1;

float load(const std::atomic<uint32_t> &word) { return std::bit_cast<float>(word.load(std::memory_order_relaxed)); }

// The pointer object's fields; a pointer object outside committed guest memory is left alone.
struct Pointer {
    uint64_t at;
    float x, y;
    uint8_t shown, back_to_middle;
};

bool pointer_read(uint64_t at, Pointer *p) {
    uint8_t raw[48];
    if (!game_peek(at, raw, sizeof raw) || !plat_is_committed(at, sizeof raw)) return false;
    p->at = at;
    memcpy(&p->x, raw + kX, 4);
    memcpy(&p->y, raw + kY, 4);
    p->shown = raw[kShown];
    p->back_to_middle = raw[kBackToMiddle];
    return true;
}

void pointer_write(const Pointer &p) {
    memcpy(reinterpret_cast<void *>(p.at + kX), &p.x, 4);
    memcpy(reinterpret_cast<void *>(p.at + kY), &p.y, 4);
    *reinterpret_cast<uint8_t *>(p.at + kShown) = p.shown;
}

// One axis of the stick's offset: grows from where the pointer is, up to the edge.
void stick_axis(float d, float *part, float *pos) {
    float v = *part + *pos;
    if (d > 0 && v < 1) v = std::min(v + d, 1.0f);
    if (d < 0 && v > -1) v = std::max(v + d, -1.0f);
    *part = v - *pos;
    *pos = v;
}

void after_routine(GuestCpu *cpu, uint64_t at) {
    Pointer p;
    if (!pointer_read(at, &p)) return;
    (void)cpu;
    if (dabbo_aim_hides_pointer()) {
        p.shown = 0;
        p.x = p.y = 0;
        s_part_x = s_part_y = 0;
        pointer_write(p);
        return;
    }
    uint64_t now = plat_now_ns();
    double dt = s_last_ns ? (now - s_last_ns) / 1e9 : 0;
    s_last_ns = now;
    if (motion_tilting() && p.shown) p.x = p.y = 0;
    if (p.back_to_middle || !g_settings.stick_pointer) s_part_x = s_part_y = 0;
    if (p.shown) {
        float mx, my;
        double m = std::min(dt, 0.05);
        WiimoteState remote{};
        if (input_mouse_points(&mx, &my)) {
            float rect[4];
            vk_game_rect(rect);
            s_part_x = s_part_y = 0;
            p.x = std::clamp((mx - rect[0]) / (rect[2] > 0 ? rect[2] : 1) * 2 - 1, -1.0f, 1.0f);
            p.y = std::clamp((my - rect[1]) / (rect[3] > 0 ? rect[3] : 1) * 2 - 1, -1.0f, 1.0f);
        } else if (g_settings.wiimote && (wiimote_state(&remote), remote.connected)) {
            float k = std::pow(g_settings.wiimote_smooth, (float)(60 * m));
            if (remote.pointer_valid) {
                s_remote_x += (1 - k) * (remote.pointer[0] - s_remote_x);
                s_remote_y += (1 - k) * (-remote.pointer[1] - s_remote_y);
            }
            s_part_x = s_part_y = 0;
            p.x = std::clamp(s_remote_x, -1.0f, 1.0f);
            p.y = std::clamp(s_remote_y, -1.0f, 1.0f);
        } else if (g_settings.stick_pointer) {
            float sx = load(s_stick_x), sy = load(s_stick_y);
            float t = std::sqrt(sx * sx + sy * sy);
            double gain = t > 0 ? m * std::pow(std::min(t, 1.0f), 1.5) / t * 2.6666667 * g_settings.stick_pointer_speed / 100
                                : 0;
            stick_axis((float)(sx * gain), &s_part_x, &p.x);
            stick_axis((float)(sy * gain * -1.7777778), &s_part_y, &p.y);
        }
    }
    pointer_write(p);
    if (s_log < 0) s_log = env_defined("VXRECOMP_LOG_POINTER") ? 1 : 0;
    uint64_t frame = renderer_present_count();
    if (s_log && frame % 10 == 0)
        rt_log("[pointer] frame %llu: %.3f %.3f (the stick's part %.3f %.3f)%s\n", (unsigned long long)frame, p.x, p.y,
               s_part_x, s_part_y, p.back_to_middle ? ", put back in the middle" : "");
}

// The second entry: its own generated function when there is one, else the routine
// entered in the middle, as the dispatcher enters a containing function.
void pointer_hooks_callback_second(GuestCpu *cpu) {
    uint64_t at = cpu->x[1], entry = s_entry.load() + kSecondEntry;
    GuestFn own = dispatch_lookup(entry);
    GuestFn routine = s_routine.load();
    if (own) {
        own(cpu);
    } else if (routine) {
        cpu->mid_entry = entry;
        routine(cpu);
    }
    after_routine(cpu, at);
}

} // namespace

void pointer_hooks_callback(GuestCpu *cpu) {
    uint64_t at = cpu->x[1];
    GuestFn routine = s_routine.load();
    if (routine) routine(cpu);
    after_routine(cpu, at);
}

void pointer_stick(float x, float y) {
    s_stick_x.exchange(std::bit_cast<uint32_t>(x));
    s_stick_y.exchange(std::bit_cast<uint32_t>(y));
}

void pointer_stick_now(float *x, float *y) {
    *x = load(s_stick_x);
    *y = load(s_stick_y);
}

void pointer_hooks_init(void) {
    const GameContent *row = game_content(game_info()->id);
    uint64_t entry = row ? row->pointer_routine : 0;
    GuestFn routine = entry ? dispatch_lookup(entry) : nullptr;
    if (!routine) {
        rt_log("[pointer] the game's pointer code isn't at %llx: no stick pointer\n", (unsigned long long)entry);
        return;
    }
    s_routine.store(routine);
    s_entry.store(entry);
    hle_override(entry, pointer_hooks_callback, "the game's pointer");
    hle_override(entry + kSecondEntry, pointer_hooks_callback_second, "the game's pointer");
}
