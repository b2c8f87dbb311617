// The six-axis replacements and tilt hooks, on guest threads.
#include "input/sixaxis.h"

#include "input/game.h"
#include "input/host_input.h"
#include "input/motion.h"
#include "input/motion_direct.h"
#include "input/motion_fuse.h"
#include "input/motion_hid.h"
#include "input/wiimote.h"

#include "dispatch.h"
#include "env.h"
#include "layout.h"
#include "log.h"
#include "settings.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

static_assert(sizeof(SixAxisState) == 96, "the guest's six-axis state");

namespace {

constexpr float kDegToRad = 0.01745329252f;
constexpr float kTwoPi = 6.28318530718f;
constexpr int64_t kStep = 5000000;

std::atomic<bool> s_tilting{false};
std::atomic<int> s_start_logs{0};

// The smoothing values: plain in their design, but guest threads may read the sensor
// at once, so a lock of their own keeps them whole.
std::mutex s_lock;
struct Smoothing {
    float xs = 0, ys = 0;
    float pitch_base = -1000, roll_gain = 52, pitch_gain = 28;
    float p = 0, q = 0, t = 1;
    uint64_t stick_count = 0, remote_count = 0;
    int step = 0;
    uint64_t step_of = 0;
    uint64_t previous_read = 0;
};
Smoothing s;

void zero_state(SixAxisState *out) {
    *out = SixAxisState{};
    for (int i = 0; i < 3; i++) out->direction[i][i] = 1;
}

// The direction of a controller at `pitch` and `roll` (rad) and the gravity it feels.
void tilted(SixAxisState *out, float sp, float cp, float sr, float cr) {
    const float d[3][3] = {{cr, sp * sr, -sr * cp}, {0, cp, sp}, {sr, -cr * sp, cp * cr}};
    memcpy(out->direction, d, sizeof d);
    for (int i = 0; i < 3; i++) out->accel[i] = -d[i][2];
    out->delta_ns = kStep;
    out->attributes = 1;
}

void stick_state(SixAxisState *out, bool tilting) {
    std::lock_guard<std::mutex> hold(s_lock);
    float roll = 0, pitch = 0.01f;
    if (tilting) {
        if (s.pitch_base == -1000) {
            s.pitch_base = 20;
            if (const char *v = env_text("VXRECOMP_TILT"))
                sscanf(v, "%f,%f,%f", &s.pitch_base, &s.roll_gain, &s.pitch_gain);
        }
        float x, y;
        motion_tilt_stick_now(&x, &y);
        s.xs += 0.22f * (x - s.xs);
        s.ys += 0.22f * (y - s.ys);
        roll = s.xs * s.roll_gain * kDegToRad;
        pitch = (s.pitch_base - s.ys * s.pitch_gain) * kDegToRad + 0.01f;
    } else {
        s.xs = s.ys = 0;
    }
    tilted(out, std::sin(pitch), std::cos(pitch), std::sin(roll), std::cos(roll));
    out->sampling = (int64_t)++s.stick_count;
}

void remote_state(SixAxisState *out, const WiimoteState &w) {
    std::lock_guard<std::mutex> hold(s_lock);
    float ax = w.accel[0], ay = w.accel[1], az = w.accel[2];
    float v = std::sqrt(ax * ax + ay * ay + az * az);
    if (v > 0.7f && v < 1.3f) {
        s.p += 0.3f * (ay / v - s.p);
        s.q += 0.3f * (-ax / v - s.q);
        s.t += 0.3f * (az / v - s.t);
    }
    float b = std::sqrt(s.p * s.p + s.q * s.q + s.t * s.t);
    float sp = s.p / b, cp = std::sqrt(std::fmax(1 - sp * sp, 0.0f)), sr = 0, cr = 1;
    if (cp > 0.01f) {
        sr = -s.q / b / cp;
        cr = s.t / b / cp;
    }
    tilted(out, sp, cp, sr, cr);
    const float accel[3] = {ax, -ay, -az};
    memcpy(out->accel, accel, sizeof accel);
    out->sampling = (int64_t)++s.remote_count;
}

void fused_state(SixAxisState *out) {
    float n[3][3];
    uint64_t integrations;
    uint64_t now = motion_now_ns();
    double t = 0;
    motion_lock();
    const MotionState &m = g_motion;
    out->delta_ns = m.last_dt_ns ? m.last_dt_ns : kStep;
    for (int i = 0; i < 3; i++) {
        out->accel[i] = m.a[i];
        out->rate[i] = m.rate[i] / kTwoPi;
        out->angle[i] = m.turns[i];
    }
    if (m.last_integration_ns && m.last_integration_ns < now) t = (double)(now - m.last_integration_ns) * 1e-9;
    if (t > 0.03) t = 0.03;
    bool extrapolate = t > 0.0015 && !m.synthetic;
    if (extrapolate) {
        motion_extrapolate(m.m, m.rate, (float)t, n);
        for (int i = 0; i < 3; i++) out->angle[i] += m.rate[i] * (float)t / kTwoPi;
    } else {
        memcpy(n, m.m, sizeof n);
    }
    integrations = m.integrations;
    motion_unlock();

    std::lock_guard<std::mutex> hold(s_lock);
    if (integrations != s.step_of) {
        s.step_of = integrations;
        s.step = 0;
    }
    if (extrapolate && s.step < 3 && now - s.previous_read > 1000000) s.step++;
    out->sampling = (int64_t)(s.step + 4 * integrations);
    if (s.previous_read && s.previous_read < now && now - s.previous_read <= 99999999)
        out->delta_ns = (int64_t)(now - s.previous_read);
    s.previous_read = now;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) out->direction[i][j] = n[j][i];
    out->attributes = 1;
}

bool remote_connected(WiimoteState *w) {
    if (!g_settings.wiimote) return false;
    wiimote_state(w);
    return w->connected;
}

// Guest words written only inside the guest window.
void put_floats(uint64_t at, const float *v, int n) {
    if (!guest_in_window(at) || !guest_in_window(at + 4 * n - 1)) return;
    memcpy(reinterpret_cast<void *>(at), v, 4 * (size_t)n);
}

uint32_t guest_u32(uint64_t at) {
    uint32_t v = 0;
    if (guest_in_window(at) && guest_in_window(at + 3)) memcpy(&v, reinterpret_cast<const void *>(at), 4);
    return v;
}

void get_handles(GuestCpu *cpu) {
    uint64_t array = cpu->x[0];
    int count = (int)(int32_t)cpu->x[1];
    uint32_t npad = guest_u32(cpu->x[2]);
    uint32_t style = (uint32_t)cpu->x[3];
    uint32_t type = style & 1 ? 3 : style & 2 ? 4 : style & 4 ? 5 : style & 8 ? 6 : 7;
    int n = style & 6 ? 2 : 1;
    if (count < n) n = count < 0 ? 0 : count;
    for (int i = 0; i < n; i++) {
        uint32_t handle = type | ((npad << 8) & 0xFFFF) | (n == 1 ? 2u << 16 : (uint32_t)i << 16);
        uint64_t at = array + 4 * (uint64_t)i;
        if (guest_in_window(at) && guest_in_window(at + 3)) memcpy(reinterpret_cast<void *>(at), &handle, 4);
    }
    rt_log("[gyro] six-axis handles: player %u, style %#x -> %d\n", npad, style, n);
    cpu->x[0] = (uint64_t)(int64_t)n;
}

void start_sensor(GuestCpu *cpu) {
    if (s_start_logs.fetch_add(1) >= 4) return;
    motion_lock();
    bool pad = g_motion.source_pad != nullptr;
    motion_unlock();
    uint64_t last = motion_hid_last_sample_ns();
    bool direct = last != 0 && motion_direct_open_row() >= 0 && motion_now_ns() - last <= 1999999999ull;
    rt_log("[gyro] StartSixAxisSensor %#x (controller gyro: %s)\n", guest_u32(cpu->x[0]),
           pad ? "yes" : direct ? "its own, read directly" : "no");
}

void set_drift_mode(GuestCpu *) {}

void get_state(GuestCpu *cpu) {
    SixAxisState state;
    sixaxis_state(&state);
    uint64_t at = cpu->x[0];
    if (guest_in_window(at) && guest_in_window(at + sizeof state - 1))
        memcpy(reinterpret_cast<void *>(at), &state, sizeof state);
}

void at_rest(GuestCpu *cpu) {
    motion_lock();
    float still = g_motion.still_s;
    motion_unlock();
    bool keys = input_keys_in_use();
    bool gyro = g_settings.gyro && motion_available();
    WiimoteState w;
    bool rest;
    if (g_settings.stick_pointer && (!gyro || keys)) rest = false;
    else if (remote_connected(&w)) rest = false;
    else if (gyro) rest = still > 1.5f || keys;
    else rest = true;
    cpu->x[0] = rest ? 1 : 0;
}

} // namespace

HLE_IMPL("_ZN2nn3hid23GetSixAxisSensorHandlesEPNS0_19SixAxisSensorHandleEiRKjNS_4util10BitFlagSetILi32ENS0_"
         "12NpadStyleTagEEE",
         get_handles);
HLE_IMPL("_ZN2nn3hid18StartSixAxisSensorERKNS0_19SixAxisSensorHandleE", start_sensor);
HLE_IMPL("_ZN2nn3hid25SetGyroscopeZeroDriftModeERKNS0_19SixAxisSensorHandleERKNS0_22GyroscopeZeroDriftModeE",
         set_drift_mode);
HLE_IMPL("_ZN2nn3hid21GetSixAxisSensorStateEPNS0_18SixAxisSensorStateERKNS0_19SixAxisSensorHandleE", get_state);
HLE_IMPL("_ZN2nn3hid21IsSixAxisSensorAtRestERKNS0_19SixAxisSensorHandleE", at_rest);

void sixaxis_state(SixAxisState *out) {
    zero_state(out);
    bool keys = input_keys_in_use();
    bool live = motion_available();
    bool gyro = g_settings.gyro && live;
    if (game_tilts()) {
        bool tilting = g_settings.stick_tilt == 1 ? true : g_settings.stick_tilt == 2 ? false : gyro ? keys : true;
        s_tilting.exchange(tilting);
        if (tilting) return stick_state(out, true);
    } else {
        s_tilting.exchange(false);
    }
    if (!(gyro && !keys)) {
        if (g_settings.stick_pointer) stick_state(out, false);
        return;
    }
    WiimoteState w;
    if (remote_connected(&w)) remote_state(out, w);
    else fused_state(out);
}

void sixaxis_reset(void) {
    std::lock_guard<std::mutex> hold(s_lock);
    s = Smoothing{};
    s_tilting.store(false);
    s_start_logs.store(0);
}

bool motion_tilting(void) { return s_tilting.load(); }

void rt_ball_tilt(uint64_t x, uint64_t y) {
    if (!motion_stick_tilts()) return;
    float sx, sy;
    motion_tilt_stick_now(&sx, &sy);
    put_floats(x, &sx, 1);
    put_floats(y, &sy, 1);
}

void rt_ray_tilt(uint64_t direction) {
    if (!motion_stick_tilts()) return;
    float x, y;
    motion_tilt_stick_now(&x, &y);
    const float d[3] = {0.75f * x, 0, -std::sqrt(std::fmax(1 - 0.5625f * x * x, 0.0f))};
    put_floats(direction, d, 3);
}

void rt_ray_tutorial(uint64_t object) {
    if (guest_in_window(object)) rt_ray_tilt(object + 28);
}

void rt_ball_tutorial(uint64_t vector) {
    if (!motion_stick_tilts()) return;
    float x, y;
    motion_tilt_stick_now(&x, &y);
    float a = 0.4f * x, b = 0.1745f - 0.4f * y;
    const float v[3] = {std::sin(a), -std::cos(b) * std::cos(a), std::sin(b) * std::cos(a)};
    put_floats(vector, v, 3);
}
