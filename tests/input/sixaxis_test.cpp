// The six-axis replacements called as the game calls them, over scratch guest memory:
// the handles, the four pictures and when each is given, the fused state's sampling
// numbers and extrapolation through an injected clock, the Wii Remote's smoothed
// gravity (a scripted remote), the answer to "at rest", and the tilt hooks.
#include "input/content.h"
#include "input/game.h"
#include "input/input.h"
#include "input/motion.h"
#include "input/motion_fuse.h"
#include "input/sixaxis.h"

#include "fake_wiimote.h"
#include "kernel_fixture.h"
#include "scene_rows.h"
#include "settings.h"

#include <gmock/gmock.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

uint64_t s_now = 0;
uint64_t clock_now() { return s_now; }
int s_pad; // stands for a controller with a gyroscope

constexpr const char *kState = "_ZN2nn3hid21GetSixAxisSensorStateEPNS0_18SixAxisSensorStateERKNS0_19SixAxisSensorHandleE";
constexpr const char *kRest = "_ZN2nn3hid21IsSixAxisSensorAtRestERKNS0_19SixAxisSensorHandleE";
constexpr const char *kHandles =
    "_ZN2nn3hid23GetSixAxisSensorHandlesEPNS0_19SixAxisSensorHandleEiRKjNS_4util10BitFlagSetILi32ENS0_"
    "12NpadStyleTagEEE";

class SixAxis : public ::testing::Test {
  protected:
    void SetUp() override {
        kt::window();
        static uint64_t scratch = kt::scratch(0x4000);
        base = scratch;
        memset(reinterpret_cast<void *>(base), 0, 0x4000);
        scene_rows(rows, base);
        game_content_override(rows);
        ASSERT_TRUE(game_select("twd2"));
        scene_link_names(base);
        stage("W1S01Zorrel");
        motion_reset();
        motion_set_clock(clock_now);
        s_now = 1000000000;
        sixaxis_reset();
        input_test_reset(); // keys in use
        motion_tilt_stick(0, 0);
        g_settings.gyro = true;
        g_settings.stick_tilt = 0;
        g_settings.stick_pointer = false;
        g_settings.wiimote = false;
        unsetenv("VXRECOMP_TILT");
    }
    void TearDown() override {
        motion_set_clock(nullptr);
        motion_reset();
        game_content_override(nullptr);
    }
    void stage(const char *name) {
        char *names = reinterpret_cast<char *>(base + 0x1000);
        memset(names, 0, 0x100);
        memcpy(names, "Game", 5);
        strcpy(names + 64, name);
    }
    void live_pad() {
        motion_lock();
        g_motion.source_pad = &s_pad;
        motion_unlock();
    }
    SixAxisState read() {
        static GuestFn fn = hle_lookup_impl(kState);
        EXPECT_NE(fn, nullptr);
        GuestCpu cpu{};
        cpu.x[0] = base + 0x2000;
        fn(&cpu);
        SixAxisState s;
        memcpy(&s, reinterpret_cast<void *>(base + 0x2000), sizeof s);
        return s;
    }
    uint64_t at_rest() {
        static GuestFn fn = hle_lookup_impl(kRest);
        EXPECT_NE(fn, nullptr);
        GuestCpu cpu{};
        fn(&cpu);
        return cpu.x[0];
    }
    GameContent rows[2];
    uint64_t base = 0;
};

void expect_identity(const SixAxisState &s) {
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) EXPECT_EQ(s.direction[i][j], i == j ? 1.0f : 0.0f) << i << j;
}

TEST_F(SixAxis, HandlesByStyle) {
    static GuestFn fn = hle_lookup_impl(kHandles);
    ASSERT_NE(fn, nullptr);
    struct Case {
        uint32_t style, npad;
        int count, n;
        uint32_t first, second;
    } cases[] = {
        {0x1, 0, 5, 1, 0x20003, 0},          // full key: one lone handle
        {0x2, 0x20, 4, 2, 0x2004, 0x12004},  // handheld: two
        {0x4, 1, 1, 1, 0x20105, 0},          // dual Joy-Con cut to the count
        {0x8, 0x1234, 3, 1, 0x23406, 0},     // left Joy-Con; the id's high byte is dropped
        {0x10, 0, 3, 1, 0x20007, 0},         // any other style
        {0x3, 0, 4, 2, 0x3, 0x10003},        // the lowest style bit names the type
        {0x2, 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        memset(reinterpret_cast<void *>(base + 0x3000), 0, 16);
        memcpy(reinterpret_cast<void *>(base + 0x3100), &c.npad, 4);
        GuestCpu cpu{};
        cpu.x[0] = base + 0x3000;
        cpu.x[1] = (uint64_t)(int64_t)c.count;
        cpu.x[2] = base + 0x3100;
        cpu.x[3] = c.style;
        testing::internal::CaptureStderr();
        fn(&cpu);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ((int)cpu.x[0], c.n) << c.style;
        uint32_t h[2];
        memcpy(h, reinterpret_cast<void *>(base + 0x3000), 8);
        EXPECT_EQ(h[0], c.first) << c.style;
        EXPECT_EQ(h[1], c.second) << c.style;
        char line[96];
        snprintf(line, sizeof line, "[gyro] six-axis handles: player %u, style %#x -> %d\n", c.npad, c.style, c.n);
        EXPECT_EQ(log, line);
    }
}

TEST_F(SixAxis, WhichPictureTheGameSees) {
    // Outside the gliding stages, the stick pointer on, no gyro: a level controller
    // pitched by 0.01 rad, never at rest.
    g_settings.gyro = false;
    g_settings.stick_pointer = true;
    SixAxisState s = read();
    EXPECT_EQ(s.attributes, 1u);
    EXPECT_EQ(s.delta_ns, 5000000);
    EXPECT_FLOAT_EQ(s.direction[0][0], 1);
    EXPECT_FLOAT_EQ(s.direction[1][1], std::cos(0.01f));
    EXPECT_FLOAT_EQ(s.direction[1][2], std::sin(0.01f));
    EXPECT_FLOAT_EQ(s.direction[2][1], -std::sin(0.01f));
    EXPECT_FLOAT_EQ(s.accel[1], -std::sin(0.01f));
    EXPECT_FLOAT_EQ(s.accel[2], -std::cos(0.01f));
    EXPECT_EQ(read().sampling, s.sampling + 1);
    EXPECT_EQ(at_rest(), 0u);
    EXPECT_FALSE(motion_tilting());

    // The gyro on and no live source: not connected, identity, at rest.
    g_settings.gyro = true;
    g_settings.stick_pointer = false;
    s = read();
    EXPECT_EQ(s.attributes, 0u);
    EXPECT_EQ(s.sampling, 0);
    expect_identity(s);
    EXPECT_EQ(at_rest(), 1u);

    // A gliding stage with "never" and no gyro: not connected either.
    stage("W6S10Zorrel");
    g_settings.gyro = false;
    g_settings.stick_tilt = 2;
    EXPECT_EQ(read().attributes, 0u);
    EXPECT_FALSE(motion_tilting());

    // "no_gyro" with the gyro in effect and a controller in use: the fused state, which
    // is no tilt from the stick; once the keyboard is in use, the stick tilts.
    g_settings.gyro = true;
    g_settings.stick_tilt = 0;
    live_pad();
    input_pad_takes_pointer();
    s = read();
    EXPECT_EQ(s.attributes, 1u);
    EXPECT_EQ(s.sampling, 0) << "no integration yet";
    EXPECT_FALSE(motion_tilting());
    input_test_reset();
    s = read();
    EXPECT_TRUE(motion_tilting());
    EXPECT_EQ(s.attributes, 1u);
    EXPECT_EQ(s.sampling, 3) << "the stick's own count";
    EXPECT_EQ(at_rest(), 1u) << "the gyro in effect and keys in use";
}

TEST_F(SixAxis, StickTiltSmoothsTowardTheStick) {
    stage("W3S04Zorrel");
    g_settings.stick_tilt = 1;
    setenv("VXRECOMP_TILT", "10,30,40", 1);
    motion_tilt_stick(1, -0.5f);
    const float deg = 0.01745329252f;
    float xs = 0, ys = 0;
    for (int i = 0; i < 3; i++) {
        SixAxisState s = read();
        xs += 0.22f * (1 - xs);
        ys += 0.22f * (-0.5f - ys);
        float roll = xs * 30 * deg, pitch = (10 - ys * 40) * deg + 0.01f;
        EXPECT_NEAR(s.direction[0][0], std::cos(roll), 1e-5f) << i;
        EXPECT_NEAR(s.direction[2][0], std::sin(roll), 1e-5f) << i;
        EXPECT_NEAR(s.direction[1][1], std::cos(pitch), 1e-5f) << i;
        EXPECT_NEAR(s.accel[1], -std::sin(pitch), 1e-5f) << i;
        EXPECT_EQ(s.sampling, i + 1);
    }
    EXPECT_TRUE(motion_tilting());
    // Leaving the stage drops the tilt and its smoothing.
    stage("W1S01Zorrel");
    g_settings.stick_pointer = true;
    g_settings.gyro = false;
    SixAxisState s = read();
    EXPECT_FALSE(motion_tilting());
    EXPECT_FLOAT_EQ(s.direction[0][0], 1);
    EXPECT_FLOAT_EQ(s.direction[1][2], std::sin(0.01f));
}

TEST_F(SixAxis, FusedSamplingNumbersAndExtrapolation) {
    live_pad();
    input_pad_takes_pointer();
    const float rate[3] = {0, 0, -3}; // SDL's -z: the fusion frame's y
    uint64_t t = 1000000;
    auto integrate = [&]() {
        motion_sample(MOTION_GYRO, rate, t, false);
        t += 5000000;
    };
    integrate();
    integrate(); // the second sample integrates
    ASSERT_EQ(g_motion.integrations, 1u);
    uint64_t n = 1;
    s_now += 1000000; // 1 ms after the integration: nothing to extrapolate
    SixAxisState s = read();
    EXPECT_EQ(s.sampling, (int64_t)(4 * n));
    EXPECT_EQ(s.delta_ns, g_motion.last_dt_ns) << "the fusion's own step";
    float m[3][3];
    memcpy(m, g_motion.m, sizeof m);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) EXPECT_FLOAT_EQ(s.direction[i][j], m[j][i]) << "the orientation, transposed";
    const int64_t steps[] = {1, 2, 3, 3, 3};
    for (int64_t want : steps) {
        s_now += 2000000;
        s = read();
        EXPECT_EQ(s.sampling, (int64_t)(4 * n) + want);
        EXPECT_EQ(s.delta_ns, 2000000) << "the time since the previous read";
    }
    s_now += 500000; // less than 1 ms after the previous read: no step
    integrate();
    s = read();
    EXPECT_EQ(s.sampling, (int64_t)(4 * (n + 1))) << "a new integration starts the steps again";

    // 20 ms after it the orientation is carried on by the rate: about the fusion's y.
    s_now += 20000000;
    s = read();
    float angle = 3 * 0.02f;
    EXPECT_NEAR(s.direction[0][0], g_motion.m[0][0] * std::cos(angle) - g_motion.m[0][2] * std::sin(angle), 1e-4f);
    EXPECT_NEAR(s.angle[1], g_motion.turns[1] + angle / 6.2831853f, 1e-5f);
    EXPECT_NEAR(s.rate[1], 3 / 6.2831853f, 1e-5f);
}

TEST_F(SixAxis, TiltHooksWriteOnlyWhileTheStickTilts) {
    float *f = reinterpret_cast<float *>(base + 0x3000);
    auto fill = [&] { for (int i = 0; i < 16; i++) f[i] = 9; };
    g_settings.stick_tilt = 1;
    motion_tilt_stick(1, 0);
    fill();
    rt_ray_tilt(base + 0x3000);
    EXPECT_FLOAT_EQ(f[0], 0.75f);
    EXPECT_FLOAT_EQ(f[1], 0);
    EXPECT_NEAR(f[2], -0.6614f, 1e-4f);
    rt_ray_tutorial(base + 0x3000 - 28 + 16);
    EXPECT_FLOAT_EQ(f[4], 0.75f) << "the tutorial's direction at byte 28";
    motion_tilt_stick(0.5f, -0.25f);
    rt_ball_tilt(base + 0x3020, base + 0x3024);
    EXPECT_FLOAT_EQ(f[8], 0.5f);
    EXPECT_FLOAT_EQ(f[9], -0.25f);
    rt_ball_tutorial(base + 0x3030);
    float b = 0.1745f + 0.1f;
    EXPECT_NEAR(f[12], std::sin(0.2f), 1e-6f);
    EXPECT_NEAR(f[13], -std::cos(b) * std::cos(0.2f), 1e-6f);
    EXPECT_NEAR(f[14], std::sin(b) * std::cos(0.2f), 1e-6f);

    g_settings.stick_tilt = 2;
    fill();
    rt_ray_tilt(base + 0x3000);
    rt_ball_tilt(base + 0x3020, base + 0x3024);
    rt_ball_tutorial(base + 0x3030);
    for (int i = 0; i < 16; i++) EXPECT_EQ(f[i], 9) << "the game's values stay: " << i;
    rt_ray_tilt(0x10); // outside the guest window: nothing written, nothing read
}

// The remote's gravity, through a scripted remote: a reading of 1.5 g is no gravity.
TEST_F(SixAxis, WiiRemoteGravityIgnoresHardShakes) {
    g_settings.wiimote = true;
    input_pad_takes_pointer();
    FakeRemote remote;
    remote.now_ns += 3600ull * 1000000000;
    remote.attach();
    const int none[4][2] = {{1023, 1023}, {1023, 1023}, {1023, 1023}, {1023, 1023}};
    const uint8_t nunchuk[6] = {};
    const uint8_t level[3] = {128, 128, 154}, hard[3] = {128, 128, 167}, on_side[3] = {154, 128, 128};
    SixAxisState first{}, second{}, third{};
    uint64_t rest = 9;
    remote.script = {
        [&] { return report37(0, level, none, nunchuk); },
        [&] { first = read(); return report37(0, hard, none, nunchuk); },
        [&] { second = read(); rest = at_rest(); return report37(0, on_side, none, nunchuk); },
        [&] { third = read(); return Bytes{}; },
    };
    testing::internal::CaptureStderr();
    wiimote_driver_pass();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(first.attributes, 1u);
    expect_identity(first);
    EXPECT_EQ(second.sampling, first.sampling + 1);
    EXPECT_FLOAT_EQ(second.accel[2], -1.5f);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) EXPECT_FLOAT_EQ(second.direction[i][j], first.direction[i][j]);
    EXPECT_EQ(rest, 0u) << "never at rest while the remote is connected";
    // (1, 0, 0) g: q moves to -0.3 and t to 0.7.
    float b = std::sqrt(0.09f + 0.49f), sr = 0.3f / b, cr = 0.7f / b;
    EXPECT_NEAR(third.direction[0][0], cr, 1e-5f);
    EXPECT_NEAR(third.direction[2][0], sr, 1e-5f);
    EXPECT_FLOAT_EQ(third.accel[0], 1);
    g_settings.wiimote = false;
}

} // namespace
