/*
 * Turns gyroscope and accelerometer samples into one orientation matrix. motion_sample takes the
 * lock and converts each sample to the fusion frame: acceleration is only stored with a measure of
 * its jitter, while a gyro sample updates the stillness test and the bias and then drives
 * motion_integrate. Acceleration therefore has to arrive before the gyro sample it belongs to. The
 * mutex is not recursive, so motion_sample must not be called between motion_lock and
 * motion_unlock.
 */
#include "input/motion_fuse.h"

#include <cmath>
#include <mutex>

#include "env.h"
#include "log.h"
#include "plat.h"

// Jitter and noise start at 1, far above the stillness limits, so no bias is learned until the
// samples have settled.
MotionState g_motion = {
    nullptr, false, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0},
    {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 0, 0, 0, 0, 0, 1, {0, 0, 0}, 1, false, false};

namespace {
// constexpr-constructed: usable before any constructor runs, on every thread.
std::mutex s_motion_mutex;
uint64_t (*s_clock)(void) = nullptr;
constexpr float kGravity = 9.80665f;
constexpr float kTwoPi = 6.28318530718f;

float max_abs3(const float v[3]) {
    return std::fmax(std::fabs(v[0]), std::fmax(std::fabs(v[1]), std::fabs(v[2])));
}
float length3(const float v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }
void normalise3(float v[3]) {
    float n = length3(v);
    if (n > 0) { v[0] /= n; v[1] /= n; v[2] /= n; }
}
void cross3(const float x[3], const float y[3], float out[3]) {
    out[0] = x[1] * y[2] - x[2] * y[1];
    out[1] = x[2] * y[0] - x[0] * y[2];
    out[2] = x[0] * y[1] - x[1] * y[0];
}

// M R, with R the rotation by |w| dt about w (Rodrigues); false for a turn too small
// to matter, leaving `out` untouched.
bool rotate(const float m[3][3], const float w[3], float dt, float out[3][3]) {
    float theta = length3(w) * dt;
    // Written as a negated comparison so that a NaN angle is refused as well.
    if (!(theta > 1e-9f)) return false;
    float k[3] = {w[0] * dt / theta, w[1] * dt / theta, w[2] * dt / theta};
    float sn = std::sin(theta), c = std::cos(theta), t = 1 - c;
    float r[3][3] = {
        {c + t * k[0] * k[0], t * k[0] * k[1] - sn * k[2], t * k[0] * k[2] + sn * k[1]},
        {t * k[1] * k[0] + sn * k[2], c + t * k[1] * k[1], t * k[1] * k[2] - sn * k[0]},
        {t * k[2] * k[0] - sn * k[1], t * k[2] * k[1] + sn * k[0], c + t * k[2] * k[2]}};
    // `out` must not be `m` itself, since each row is written while it is still being read.
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) out[i][j] = m[i][0] * r[0][j] + m[i][1] * r[1][j] + m[i][2] * r[2][j];
    return true;
}

bool log_gyro_wanted() {
    static const bool wanted = env_defined("VXRECOMP_LOG_GYRO");
    return wanted;
}

void fuse_accel(const float v[3]) {
    MotionState &s = g_motion;
    // These are fuse_gyro's axes with all signs turned round: a pad lying flat, (0, 9.80665, 0)
    // from SDL, is stored as (0, 0, -1).
    float an[3] = {-v[0] / kGravity, v[2] / kGravity, -v[1] / kGravity};
    if (s.accel_seen) {
        float d[3] = {an[0] - s.a[0], an[1] - s.a[1], an[2] - s.a[2]};
        // A running mean of the largest change on an axis, moved by a twentieth each sample. From
        // 1, with no change at all, it takes 77 samples to fall below the 0.02 limit.
        s.jitter += 0.05f * (max_abs3(d) - s.jitter);
    } else {
        s.jitter = 1;
    }
    for (int i = 0; i < 3; i++) s.a[i] = an[i];
    s.accel_seen = true;
}

void fuse_gyro(const float in[3], uint64_t timestamp, bool direct) {
    MotionState &s = g_motion;
    float v[3] = {in[0], -in[2], in[1]};
    float dt = 0;
    // The first sample, or one whose time has not moved on, gets a step of 0; the unsigned
    // difference would otherwise wrap to a huge one.
    if (s.last_sample_ns != 0 && timestamp > s.last_sample_ns)
        dt = (float)((double)(timestamp - s.last_sample_ns) * 1e-9);
    s.last_sample_ns = timestamp;
    // After a gap of more than 0.1 s the rate in between is unknown, so nothing is integrated;
    // with `dt` 0 the filters stand still too.
    if (dt > 0.1f) dt = 0;
    // A low-pass of about a quarter second: at 4 ms per sample `k` is 0.016. The cap stops it
    // overshooting.
    float k = std::fmin(4 * dt, 1.0f);
    float dev[3];
    for (int i = 0; i < 3; i++) {
        s.lp[i] += k * (v[i] - s.lp[i]);
        dev[i] = v[i] - s.lp[i];
    }
    float mag = max_abs3(s.lp);
    s.noise += k * (max_abs3(dev) - s.noise);
    // Without any accelerometer sample the gyro alone decides whether the controller is still.
    bool accel_agrees = !s.accel_seen || (std::fabs(length3(s.a) - 1) < 0.1f && s.jitter < 0.02f);
    // A steady turn also has low noise, so the mean rate must be below 0.1 rad/s before it can
    // pass for bias.
    bool quiet = s.noise < 0.006f && mag < 0.1f;
    if (accel_agrees && quiet) s.still_s += dt;
    else s.still_s = 0;
    if (!s.gyro_logged) {
        s.gyro_logged = true;
        rt_log("[gyro] motion arriving (%s)\n", direct ? "read directly" : "from the controller in use");
    }
    if (s.still_s > 1) {
        float c = std::fmin(0.5f * dt, 1.0f);
        // Learns from the smoothed rate and only after more than a second of unbroken stillness,
        // closing 0.2 % of the difference per 4 ms sample.
        for (int i = 0; i < 3; i++) s.bias[i] += c * (s.lp[i] - s.bias[i]);
    }
    // The unsmoothed sample is integrated, so the low-pass adds no lag to the motion.
    float rate[3] = {v[0] - s.bias[0], v[1] - s.bias[1], v[2] - s.bias[2]};
    if (dt > 0) {
        motion_integrate(rate, dt);
        if (log_gyro_wanted() && s.integrations % 240 == 0)
            rt_log("[gyro] w %.3f %.3f %.3f rad/s bias %.4f %.4f %.4f accel %.2f %.2f %.2f jitter %.3f G "
                   "%.4f rad/s still %.1f s fwd %.2f %.2f %.2f\n",
                   s.rate[0], s.rate[1], s.rate[2], s.bias[0], s.bias[1], s.bias[2], s.a[0], s.a[1],
                   s.a[2], s.jitter, s.noise, s.still_s, s.m[0][1], s.m[1][1], s.m[2][1]);
    }
}
}  // namespace

void motion_lock(void) { s_motion_mutex.lock(); }
void motion_unlock(void) { s_motion_mutex.unlock(); }

// Takes no lock itself and clears the source pad too. The logged flag survives, so the arrival
// message is not repeated.
void motion_reset(void) {
    bool logged = g_motion.gyro_logged;
    g_motion = MotionState{};
    for (int i = 0; i < 3; i++) g_motion.m[i][i] = 1;
    g_motion.jitter = 1;
    g_motion.noise = 1;
    g_motion.gyro_logged = logged;
}

void motion_set_clock(uint64_t (*clock)(void)) { s_clock = clock; }
uint64_t motion_now_ns(void) { return s_clock ? s_clock() : plat_now_ns(); }

void motion_sample(int kind, const float v[3], uint64_t timestamp_ns, bool direct) {
    std::lock_guard<std::mutex> hold(s_motion_mutex);
    // Direct samples give way to a pad with its own gyro and to synthetic motion; otherwise two
    // sources would turn the same matrix.
    if (direct && (g_motion.source_pad || g_motion.synthetic)) return;
    if (kind == MOTION_ACCEL) fuse_accel(v);
    else if (kind == MOTION_GYRO && !g_motion.synthetic) fuse_gyro(v, timestamp_ns, direct);
}

void motion_integrate(const float rate[3], float dt) {
    MotionState &s = g_motion;
    float w[3] = {rate[0], rate[1], rate[2]};
    float alen = length3(s.a);
    // Far from 1 g the reading is mostly the hand's own acceleration and says little about
    // gravity.
    if (s.accel_seen && alen > 0.8f && alen < 1.2f) {
        float up[3] = {s.a[0] / alen, s.a[1] / alen, s.a[2] / alen};
        float pull[3];
        // Despite its name, `up` is the stored, negated acceleration, and the pull turns row 2
        // toward its opposite. Lying flat, row 2 is (0, 0, 1) and `up` is (0, 0, -1), so the pull
        // is 0. It has no part along gravity, so heading is not corrected.
        cross3(s.m[2], up, pull);
        for (int i = 0; i < 3; i++) w[i] += 0.5f * pull[i];
    }
    float m[3][3];
    if (rotate(s.m, w, dt, m)) {
        // Rounding slowly bends the matrix out of shape. Row 0 keeps its direction, row 1 is made
        // square to it, and row 2 is rebuilt from both.
        normalise3(m[0]);
        float d = m[1][0] * m[0][0] + m[1][1] * m[0][1] + m[1][2] * m[0][2];
        for (int j = 0; j < 3; j++) m[1][j] -= d * m[0][j];
        normalise3(m[1]);
        cross3(m[0], m[1], m[2]);
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++) s.m[i][j] = m[i][j];
    }
    for (int i = 0; i < 3; i++) {
        // Uses `rate`, not `w`: the gravity pull corrects the orientation but is not motion of the
        // controller.
        s.turns[i] += rate[i] * dt / kTwoPi;
        s.rate[i] = rate[i];
    }
    s.integrations += 1;
    s.last_dt_ns = (int64_t)((double)dt * 1e9);
    s.last_integration_ns = motion_now_ns();
}

void motion_extrapolate(const float m[3][3], const float rate[3], float t, float out[3][3]) {
    if (rotate(m, rate, t, out)) return;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) out[i][j] = m[i][j];
}
