// The motion sources: the active controller's sensors through SDL, the direct
// readers' thread, and synthetic motion for test runs; all feed the fusion.
#include "input/motion.h"

#include <SDL2/SDL.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "env.h"
#include "input/host_input.h"
#include "input/input.h"
#include "input/motion_direct.h"
#include "input/motion_fuse.h"
#include "input/motion_hid.h"
#include "input/wiimote.h"
#include "log.h"
#include "settings.h"

namespace {
// Brings motion into the shared g_motion state and answers whether aiming and tilting should come
// from it or from the stick. motion_pad picks the controller, motion_event passes on sensor events
// from that controller alone, and motion_frame adds synthetic rates when VXRECOMP_GYRO_TEST is
// set. g_motion is touched here only between motion_lock and motion_unlock, while the stick
// position travels apart from it in one atomic word.
std::atomic<bool> s_init_done{false};
std::atomic<uint64_t> s_stick{0};  // two f32 in one word
constexpr float kDegToRad = 0.01745329252f;

void log_once_synthetic() {
    rt_log("[gyro] VXRECOMP_GYRO_TEST: synthetic motion\n");
}
}  // namespace

void motion_pad(SDL_GameController *pad) {
    bool gyro = false;
    if (pad) {
        gyro = SDL_GameControllerHasSensor(pad, SDL_SENSOR_GYRO);
        bool accel = SDL_GameControllerHasSensor(pad, SDL_SENSOR_ACCEL);
        const char *name = SDL_GameControllerName(pad);
        rt_log("[input] %s: gyro %s, accelerometer %s\n", name ? name : "", gyro ? "yes" : "no", accel ? "yes" : "no");
        if (gyro) SDL_GameControllerSetSensorEnabled(pad, SDL_SENSOR_GYRO, SDL_TRUE);
        if (accel) SDL_GameControllerSetSensorEnabled(pad, SDL_SENSOR_ACCEL, SDL_TRUE);
    }
    motion_lock();
    // A pad with an accelerometer but no gyro does not become the source, so motion_event drops
    // its events. The values below are reset so that nothing measured on the previous pad carries
    // over.
    g_motion.source_pad = gyro ? pad : nullptr;
    g_motion.accel_seen = false;
    g_motion.last_sample_ns = 0;
    g_motion.noise = 1;
    g_motion.still_s = 0;
    g_motion.jitter = 1;
    for (float &b : g_motion.bias) b = 0;
    motion_unlock();
    MotionDirectPad info = {};
    if (pad) {
        info.name = SDL_GameControllerName(pad);
        info.vendor = SDL_GameControllerGetVendor(pad);
        info.product = SDL_GameControllerGetProduct(pad);
        info.has_gyro = gyro;
        // SDL2 reports a Steam handle only through the Steam Input API, which this build
        // does not use: Steam's virtual pad is known by its ids alone.
        info.steam_handle = false;
    }
    motion_direct_choose(pad ? &info : nullptr);
}

void motion_event(const SDL_Event *event) {
    if (!event || event->type != SDL_CONTROLLERSENSORUPDATE) return;
    const SDL_ControllerSensorEvent &e = event->csensor;
    motion_lock();
    SDL_GameController *source = static_cast<SDL_GameController *>(g_motion.source_pad);
    motion_unlock();
    if (!source || SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(source)) != e.which) return;
    int kind = e.sensor == SDL_SENSOR_GYRO ? MOTION_GYRO : (e.sensor == SDL_SENSOR_ACCEL ? MOTION_ACCEL : 0);
    if (!kind) return;
    // SDL2 often leaves the timestamp 0; the host clock then keeps the integration going.
    uint64_t t = e.timestamp_us ? e.timestamp_us * 1000 : motion_now_ns();
    motion_sample(kind, e.data, t, false);
}

void motion_init(bool real_gyro) {
    // The first call settles it: the start is marked done even if a return below skips the reader
    // thread, so a later call with real_gyro true has no effect.
    if (s_init_done.exchange(true)) return;
    if (!real_gyro || input_leave_pads()) return;
    if (motion_direct_value_off(env_text("VXRECOMP_DIRECT_GYRO")) ||
        motion_direct_value_off(env_text("VXRECOMP_DECK_GYRO")))
        return;
    if (motion_direct_generation() == 0) motion_direct_choose(nullptr);
    motion_hid_thread_start();
}

bool motion_test_rate(const char *value, uint64_t frame, float rate[3]) {
    rate[0] = rate[1] = rate[2] = 0;
    if (!value) return false;
    // strtok_r writes into the string it splits, so it gets a copy; text past 1023 characters is
    // cut off.
    char copy[1024];
    snprintf(copy, sizeof copy, "%s", value);
    bool found = false;
    char *save = nullptr;
    for (char *entry = strtok_r(copy, ",", &save); entry; entry = strtok_r(nullptr, ",", &save)) {
        unsigned long start = 0, frames = 60;
        float x = 0, y = 0, z = 0;
        // The frame count may be left out and is then 60: "120:0:90:0" gives 90 degrees per second
        // on the second axis for frames 120 to 179. Where entries overlap, the last one covering
        // the frame wins.
        int fields = sscanf(entry, "%lu:%f:%f:%f:%lu", &start, &x, &y, &z, &frames);
        if (fields < 4) continue;
        // The order matters, as the subtraction is unsigned and would wrap for a frame before
        // start.
        if (frame >= start && frame - start < frames) {
            rate[0] = x, rate[1] = y, rate[2] = z;
            found = true;
        }
    }
    return found;
}

void motion_frame(uint64_t frame) {
    const char *value = env_text("VXRECOMP_GYRO_TEST");
    if (!value) return;
    float rate[3];
    // The result is not needed: a frame that no entry covers has zero rates, and the synthetic
    // source still counts as live.
    motion_test_rate(value, frame, rate);
    motion_lock();
    if (!g_motion.synthetic) {
        g_motion.synthetic = true;
        g_motion.a[2] = -1;
        g_motion.accel_seen = true;
        log_once_synthetic();
    }
    float r[3] = {rate[0] * kDegToRad, rate[1] * kDegToRad, rate[2] * kDegToRad};
    // The step is fixed whatever the real frame time, so a test run does not depend on speed: 90
    // degrees per second is about 1.571 radians, or 0.026 a frame.
    motion_integrate(r, 1.0f / 60);
    for (int i = 0; i < 3; i++) g_motion.a[i] = -g_motion.m[2][i];
    motion_unlock();
}

bool motion_available(void) {
    motion_lock();
    bool live = g_motion.source_pad || g_motion.synthetic;
    motion_unlock();
    if (live) return true;
    if (g_settings.wiimote) {
        WiimoteState w{};
        wiimote_state(&w);
        if (w.connected) return true;
    }
    uint64_t last = motion_hid_last_sample_ns();
    // The direct readers count as live while a row is open and the last sample is less than 2
    // seconds old.
    return last != 0 && motion_direct_open_row() >= 0 && motion_now_ns() - last <= 1999999999ull;
}

bool motion_gyro_on(void) { return g_settings.gyro && motion_available() && !input_keys_in_use(); }

bool motion_stick_tilts(void) {
    switch (g_settings.stick_tilt) {
    case 1: return true;
    case 2: return false;
    // Any other setting gives the exact opposite of motion_gyro_on, so a change to one condition
    // belongs in both.
    default: return !g_settings.gyro || !motion_available() || input_keys_in_use();
    }
}

void motion_tilt_stick(float x, float y) {
    uint32_t bx, by;
    std::memcpy(&bx, &x, 4);
    std::memcpy(&by, &y, 4);
    // x goes in the low half and y in the high half as raw bits, so a reader cannot get x from one
    // call with y from another.
    s_stick.exchange((uint64_t)by << 32 | bx);
}

void motion_tilt_stick_now(float *x, float *y) {
    uint64_t v = s_stick.load();
    uint32_t bx = (uint32_t)v, by = (uint32_t)(v >> 32);
    std::memcpy(x, &bx, 4);
    std::memcpy(y, &by, 4);
}
