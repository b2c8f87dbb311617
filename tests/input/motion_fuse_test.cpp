// The motion fusion fed hand-made samples: when it integrates, bias learning while
// the controller lies still, a steady turn, and the pull toward gravity.
#include "input/motion_fuse.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr uint64_t kMs = 1000000;
constexpr float kPi = 3.14159265f;
const float kFlat[3] = {0, 9.80665f, 0};  // SDL: y up, so a = (0, 0, -1) in g

// The fusion state is the global g_motion, so it must be reset before each test or the clock, bias
// and orientation of the last one would carry over.
class MotionFuse : public ::testing::Test {
  protected:
    void SetUp() override { motion_reset(); }
    void gyro(float x, float y, float z, uint64_t t) {
        const float v[3] = {x, y, z};
        motion_sample(MOTION_GYRO, v, t, false);
    }
};

TEST_F(MotionFuse, OnlyAForwardGapOfAtMostATenthIntegrates) {
    // integrations is the running total after the sample, not what that one sample added.
    struct Step {
        uint64_t t;
        uint64_t integrations;
    };
    // A refused sample still moves the clock. After the step back to 1002 ms, the sample at 1003
    // integrates 1 ms; 1104 is then 101 ms on and refused, yet 1204 is measured from it and passes
    // at exactly 100 ms.
    const Step steps[] = {
        {1000 * kMs, 0},  // the first sample only sets the clock
        {1004 * kMs, 1},
        {1002 * kMs, 1},  // backward
        {1003 * kMs, 2},
        {1104 * kMs, 2},  // 101 ms: too long
        {1204 * kMs, 3},  // exactly 100 ms
    };
    for (const Step &s : steps) {
        gyro(0.1f, 0, 0, s.t);
        EXPECT_EQ(g_motion.integrations, s.integrations) << "at " << s.t / kMs << " ms";
    }
    EXPECT_NEAR((double)g_motion.last_dt_ns, 100.0 * kMs, 10);
}

TEST_F(MotionFuse, StillnessLearnsTheBiasAndMovementStopsIt) {
    const float drift = 0.01f;
    uint64_t t = kMs;
    // 200 rounds of 4 ms are 0.8 s, short of the 1 s of stillness after which learning starts, so
    // the bias must still be zero when the next loop begins.
    for (int i = 0; i < 200; i++, t += 4 * kMs) {  // settle the low-pass and the noise
        motion_sample(MOTION_ACCEL, kFlat, t, false);
        gyro(drift, 0, 0, t);
    }
    int samples = 0;
    // Runs up to the threshold and checks the bias before each sample. The cap of 2000 turns a
    // stillness that never builds up into a failure instead of an endless loop.
    while (g_motion.still_s <= 1.0f) {
        ASSERT_EQ(g_motion.bias[0], 0.0f) << "learning starts only past 1 s";
        ASSERT_LT(++samples, 2000);
        motion_sample(MOTION_ACCEL, kFlat, t, false);
        gyro(drift, 0, 0, t);
        t += 4 * kMs;
    }
    // Another 250 rounds of 4 ms give one second of learning, enough for the bias to pass a tenth
    // of the drift without overshooting it.
    for (int i = 0; i < 250; i++, t += 4 * kMs) {
        motion_sample(MOTION_ACCEL, kFlat, t, false);
        gyro(drift, 0, 0, t);
    }
    EXPECT_GT(g_motion.bias[0], 0.001f);
    EXPECT_LT(g_motion.bias[0], drift + 1e-4f);
    float learnt = g_motion.bias[0];
    gyro(2.0f, 0, 0, t);  // a real turn
    t += 4 * kMs;
    gyro(2.0f, 0, 0, t);
    EXPECT_EQ(g_motion.still_s, 0.0f);
    // Exact equality is meant: movement must freeze the learnt bias, not merely slow its change.
    EXPECT_EQ(g_motion.bias[0], learnt);
}

TEST_F(MotionFuse, NinetyDegreesASecondForOneSecondTurnsNinety) {
    const float rate = kPi / 2;
    uint64_t t = 1000 * kMs;
    gyro(0, rate, 0, t);  // SDL y is the fusion frame's z
    // The sample before the loop only sets the clock, so the 1000 steps of 1 ms add up to one full
    // second at a quarter turn a second.
    for (int i = 0; i < 1000; i++) gyro(0, rate, 0, t += kMs);
    float angle = std::atan2(g_motion.m[0][1], g_motion.m[0][0]) * 180 / kPi;
    EXPECT_NEAR(std::fabs(angle), 90.0f, 0.5f);
    // turns counts whole revolutions, so 90 degrees are 0.25.
    EXPECT_NEAR(g_motion.turns[2], 0.25f, 0.002f);
    for (int i = 0; i < 3; i++)  // still orthonormal
        for (int j = 0; j < 3; j++) {
            float dot = 0;
            for (int k = 0; k < 3; k++) dot += g_motion.m[i][k] * g_motion.m[j][k];
            EXPECT_NEAR(dot, i == j ? 1.0f : 0.0f, 1e-4f);
        }
}

TEST_F(MotionFuse, GravityPullsATiltedOrientationBack) {
    // Tilt 20 degrees about x with no accelerometer, then hold still with gravity in view.
    uint64_t t = 1000 * kMs;
    const float tilt = 20 * kPi / 180;
    gyro(tilt, 0, 0, t);
    // Ten steps of 100 ms, the longest gap that integrates, make one second at 20 degrees a
    // second, about 0.35 rad.
    for (int i = 0; i < 10; i++) gyro(tilt, 0, 0, t += 100 * kMs);
    // Rounding can leave the matrix entry just above 1, where acos gives NaN, so it is capped
    // first.
    float tilted = std::acos(std::fmin(1.0f, std::fabs(g_motion.m[2][2])));
    EXPECT_GT(tilted, 0.3f);
    for (int i = 0; i < 2000; i++) {
        motion_sample(MOTION_ACCEL, kFlat, t, false);
        gyro(0, 0, 0, t += 4 * kMs);
    }
    EXPECT_GT(g_motion.m[2][2], 0.0f) << "pulled back, not over";
    float after = std::acos(std::fmin(1.0f, g_motion.m[2][2]));
    EXPECT_LT(after, tilted / 10);
    EXPECT_EQ(g_motion.turns[1], 0.0f) << "the pull is not counted as turning";
}

TEST_F(MotionFuse, DirectSamplesGiveWayToThePadAndSyntheticMotion) {
    int dummy = 0;
    const float v[3] = {1, 0, 0};
    // Only a non-null pointer is needed here: with a pad as the source, direct gyro and
    // accelerometer samples are both dropped. Synthetic motion below blocks the gyro even from the
    // pad, but still lets the accelerometer through.
    g_motion.source_pad = &dummy;
    motion_sample(MOTION_GYRO, v, 1000, true);
    motion_sample(MOTION_ACCEL, kFlat, 1000, true);
    EXPECT_EQ(g_motion.last_sample_ns, 0u);
    EXPECT_FALSE(g_motion.accel_seen);
    g_motion.source_pad = nullptr;
    g_motion.synthetic = true;
    motion_sample(MOTION_GYRO, v, 1000, false);
    EXPECT_EQ(g_motion.last_sample_ns, 0u);
    motion_sample(MOTION_ACCEL, kFlat, 1000, false);
    EXPECT_TRUE(g_motion.accel_seen);
}

}  // namespace
