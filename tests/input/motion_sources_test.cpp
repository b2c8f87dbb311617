// The motion sources: synthetic test motion from VXRECOMP_GYRO_TEST, when a source is
// live, and where tilting comes from.
#include "input/motion.h"
#include "input/motion_fuse.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace {

TEST(MotionSources, TestRateEntries) {
    struct Case {
        uint64_t frame;
        bool found;
        float x, y, z;
    };
    // The second entry names no length, and the cases have it last 60 frames, 12 through 71; it
    // also takes over frame 12 from the first entry, which still had frames to run.
    const char *value = "10:90:0:0:5,12:0:45:0,bad:1,100:1:2";
    const Case cases[] = {
        {9, false, 0, 0, 0}, {10, true, 90, 0, 0}, {11, true, 90, 0, 0},
        {12, true, 0, 45, 0},  // the last covering entry wins
        {15, true, 0, 45, 0},  {71, true, 0, 45, 0}, {72, false, 0, 0, 0},
        {100, false, 0, 0, 0},  // fewer than four fields
    };
    for (const Case &c : cases) {
        // Left unset on purpose of the check: the cases that find nothing still expect zeros, so
        // motion_test_rate has to write all three rates even when it returns false.
        float rate[3];
        EXPECT_EQ(motion_test_rate(value, c.frame, rate), c.found) << c.frame;
        EXPECT_EQ(rate[0], c.x) << c.frame;
        EXPECT_EQ(rate[1], c.y) << c.frame;
        EXPECT_EQ(rate[2], c.z) << c.frame;
    }
}

TEST(MotionSources, SyntheticMotionTurnsAndMakesASource) {
    motion_reset();
    g_settings.gyro = true;
    g_settings.stick_tilt = 0;
    EXPECT_FALSE(motion_available());
    EXPECT_TRUE(motion_stick_tilts()) << "no motion source: the stick tilts";
    g_settings.stick_tilt = 2;
    EXPECT_FALSE(motion_stick_tilts()) << "never";
    g_settings.stick_tilt = 1;
    EXPECT_TRUE(motion_stick_tilts()) << "always";

    setenv("VXRECOMP_GYRO_TEST", "0:0:90:0:60", 1);
    testing::internal::CaptureStderr();
    for (uint64_t f = 0; f < 60; f++) motion_frame(f);
    // The whole output is compared after sixty frames, so the notice may be printed once and not
    // per frame.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[gyro] VXRECOMP_GYRO_TEST: synthetic motion\n");
    unsetenv("VXRECOMP_GYRO_TEST");
    EXPECT_TRUE(motion_available());
    // 90 degrees a second over 60 frames, one second, is 90 / 360 = 0.25 of a turn.
    EXPECT_NEAR(g_motion.turns[1], 0.25f, 1e-3f);
    for (int i = 0; i < 3; i++) EXPECT_NEAR(g_motion.a[i], -g_motion.m[2][i], 1e-6f);
    const float gyro[3] = {5, 0, 0};
    uint64_t integrations = g_motion.integrations;
    // Two samples at different times, since a rate needs an interval before it can be integrated.
    motion_sample(MOTION_GYRO, gyro, 1000, false);
    motion_sample(MOTION_GYRO, gyro, 5000000, false);
    EXPECT_EQ(g_motion.integrations, integrations) << "synthetic motion keeps the sensors out";
    g_settings.stick_tilt = 0;
    float x = 0, y = 0;
    motion_tilt_stick(0.25f, -0.5f);
    motion_tilt_stick_now(&x, &y);
    EXPECT_EQ(x, 0.25f);
    EXPECT_EQ(y, -0.5f);
}

}  // namespace
