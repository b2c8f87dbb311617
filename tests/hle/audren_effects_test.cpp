// The renderer's effects on one mix: the delay's timing, matrix and short lines, the
// bypass switches, processing order, the aux rings and their checks, and the reverbs'
// derived values and impulse responses.
#include "hle/audren.h"

#include "kernel_fixture.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

const uint32_t N = 240;

void put32(uint8_t *p, uint32_t v) {
    memcpy(p, &v, 4);
}
void put16(uint8_t *p, uint16_t v) {
    memcpy(p, &v, 2);
}
void putf(uint8_t *p, float v) {
    memcpy(p, &v, 4);
}
// Signed fixed point with 14 fractional bits: 0.5 gives 8192 and 1 gives 16384. The step through
// int32_t keeps a negative value as two's complement, so -1 becomes 0xFFFFC000.
uint32_t q14(double v) {
    return (uint32_t)(int32_t)lround(v * 16384);
}

// A renderer with one mix of six buffers and `effects` slots, without sound.
struct Rig {
    AudioRenderer *r;
    // Goes through the same table creation and mix update as a game would, so the records are raw
    // bytes at fixed offsets. Buffers and effect slots exist from here on, but no effect is active
    // until a test calls audren_effect_update.
    explicit Rig(uint32_t effects = 4) {
        uint8_t params[AUDREN_PARAMS_BYTES] = {};
        put32(params + 0x00, 48000);
        put32(params + 0x04, N);
        put32(params + 0x08, 24);
        put32(params + 0x10, 4);
        put32(params + 0x14, 1);
        put32(params + 0x18, effects);
        // The four characters lie in memory as R, E, V, 8 on a little-endian machine.
        put32(params + 0x30, 'R' | 'E' << 8 | 'V' << 16 | (uint32_t)'8' << 24);
        r = audren_create_tables(params);
        std::vector<uint8_t> mix(AUDREN_MIX_IN, 0);
        float one = 1;
        memcpy(&mix[0], &one, 4);
        put32(&mix[8], 6);
        mix[0x0C] = 1;
        put32(&mix[0x924], 0xFFFFFFFFu);
        put32(&mix[0x928], 0xFFFFFFFFu);
        audren_mix_update(r, mix.data(), 0);
    }
    // Buffers lie one after another with N samples each, so buffer 3 starts at sample 720.
    float *buf(int j) { return r->mixes[0].samples + (size_t)j * N; }
    // Clears AUDREN_MIX_BUFFERS buffers and not just the mix's six, because the impulse test also
    // reads buffers 6 to 11.
    void clear() { memset(r->mixes[0].samples, 0, sizeof(float) * AUDREN_MIX_BUFFERS * N); }
    // Runs the effect step alone on mix 0. No voice or sink touches the buffers, so an effect sees
    // exactly what the test wrote and its output can be compared sample by sample.
    void run() { audren_effects(r, 0, &r->mixes[0]); }
};

// One 192-byte effect record: `in` and `out` name the buffers of each channel.
struct Record {
    uint8_t b[AUDREN_EFFECT_IN] = {};
    Record(uint8_t type, uint32_t channels, uint8_t in0, uint8_t out0, uint32_t order = 0) {
        b[0] = type;
        b[1] = 1;
        b[2] = 1;
        put32(b + 0x18, order);
        // The six input bytes come first, then the six output bytes. Channels past the count
        // repeat the first buffer: two channels from 0 to 2 give inputs 0,1,0,0,0,0 and outputs
        // 2,3,2,2,2,2, so an unused entry still names a valid buffer.
        for (uint32_t c = 0; c < 6; c++) {
            p()[c] = (uint8_t)(in0 + (c < channels ? c : 0));
            p()[6 + c] = (uint8_t)(out0 + (c < channels ? c : 0));
        }
        put16(p() + 0x0C, (uint16_t)channels);
        put16(p() + 0x0E, (uint16_t)channels);
    }
    // The type-specific parameters start 0x20 bytes into the record. The offsets in the helpers
    // below count from here, and so do those into an effect's `work` copy.
    uint8_t *p() { return b + 0x20; }
};

// Both time fields get the same value in milliseconds, while the rate and the gains are fixed
// point with 14 fractional bits. 48000 x 16384 is 786432000, which still fits in 32 bits.
Record delay(uint32_t channels, uint32_t ms, double feedback, uint8_t in0 = 0, uint8_t out0 = 1) {
    Record e(AUDREN_FX_DELAY, channels, in0, out0);
    put32(e.p() + 0x10, ms);
    put32(e.p() + 0x14, ms);
    put32(e.p() + 0x18, 48000u * 16384u);
    put32(e.p() + 0x1C, q14(1));
    put32(e.p() + 0x20, q14(feedback));
    put32(e.p() + 0x24, q14(1));
    put32(e.p() + 0x28, 0);
    return e;
}

// Times are in milliseconds and the rate in samples per millisecond, hence 48. The 10 at 0x1C is
// the pre-delay. The mode fields at 0x14 and 0x20 stay 0 here; DerivedValues overwrites them. With
// `dry` at 0 the output holds the reverberated part alone.
Record reverb(uint32_t channels, uint8_t in0, uint8_t out0, double dry = 0) {
    Record e(AUDREN_FX_REVERB, channels, in0, out0);
    uint8_t *p = e.p();
    put32(p + 0x10, q14(48));
    put32(p + 0x18, q14(1));
    put32(p + 0x1C, q14(10));
    put32(p + 0x24, q14(1));
    put32(p + 0x28, q14(1.5));
    put32(p + 0x2C, q14(0.5));
    put32(p + 0x30, q14(0.3));
    put32(p + 0x34, q14(0.5));
    put32(p + 0x38, q14(1));
    put32(p + 0x3C, q14(dry));
    return e;
}

// Unlike the other reverb, the parameters are plain floats, apart from the integer sample rate at
// 0x14. The field at 0x28 is the room level that later tests lower to -11000, and 0x44 is the
// factor for the unprocessed input.
Record i3dl2(uint32_t channels, uint8_t in0, uint8_t out0, float dry = 0) {
    Record e(AUDREN_FX_I3DL2, channels, in0, out0);
    uint8_t *p = e.p();
    put32(p + 0x14, 48000);
    putf(p + 0x18, -100);
    putf(p + 0x1C, 5000);
    putf(p + 0x20, 1.5f);
    putf(p + 0x24, 0.8f);
    putf(p + 0x28, -1000);
    putf(p + 0x2C, -200);
    putf(p + 0x30, 200);
    putf(p + 0x34, 100);
    putf(p + 0x38, 0.01f);
    putf(p + 0x3C, 0.01f);
    putf(p + 0x40, 100);
    putf(p + 0x44, dry);
    return e;
}

// In a fresh copy of the program: the switches are read once per process.
void with_env(const char *name, const char *value, const std::function<void()> &body) {
    // The threadsafe style starts the test program again for the child instead of just forking, so
    // a switch already read and kept in this process cannot leak into the body.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Failed expectations inside the body are recorded in the child and would be lost to the
    // parent. The child therefore turns them into exit code 1, and the parent demands 0.
    EXPECT_EXIT(
        {
            setenv(name, value, 1);
            body();
            exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// 10 ms at 48 kHz is 480 samples, and the line hands a sample out 479 steps after it went in. That
// is the last sample of the second frame (240 + 239). The third frame shows that nothing follows
// when the feedback is 0.
TEST(AudrenEffects, TenMillisecondDelayPutsAnImpulseOutAtSample479) {
    Rig rig;
    Record e = delay(1, 10, 0);
    audren_effect_update(rig.r, 0, e.b);
    std::vector<float> out;
    for (int f = 0; f < 3; f++) {
        rig.clear();
        // The impulse goes in once; later frames feed silence, so whatever comes out was held in
        // the delay line across frames.
        if (f == 0) rig.buf(0)[0] = 1000;
        rig.run();
        out.insert(out.end(), rig.buf(1), rig.buf(1) + N);
    }
    for (size_t k = 0; k < out.size(); k++)
        EXPECT_EQ(out[k], k == 479 ? 1000.0f : 0.0f) << k;
}

TEST(AudrenEffects, MonoDelayFeedsBackTheRawGain) {
    Rig rig;
    Record e = delay(1, 1, 0.5);
    audren_effect_update(rig.r, 0, e.b);
    rig.clear();
    rig.buf(0)[0] = 1000;
    rig.run();
    // A 1 ms line at 48 kHz ends at 47: echoes at 47 and 94, the second at 0.5 (not 0.49).
    EXPECT_FLOAT_EQ(rig.buf(1)[47], 1000);
    EXPECT_FLOAT_EQ(rig.buf(1)[94], 500);
    // The effect keeps a reduced feedback of 0.49, but the single-channel path must not use it:
    // 1000 x 0.49 would give 490 at sample 94 instead of 500.
    EXPECT_FLOAT_EQ(rig.r->effects[0].delay.feedback, 0.49f);
}

// Delays of 0, 1 and 2 samples are the edge cases for the wrap, since the end of the line lies at
// or next to its start.
TEST(AudrenEffects, ShortLinesWrapInsideTheirBuffer) {
    for (uint32_t d : {0u, 1u, 2u}) {
        AudrenDelayLine line = {};
        ASSERT_TRUE(audren_line_init(&line, 4, d));
        audren_line_set_delay(&line, d);
        for (int k = 0; k < 20; k++) {
            audren_line_step(&line, (float)k);
            EXPECT_LE(line.position, line.capacity) << d;
        }
        // A position that cycles over one or two slots is back at 0 after 20 steps. One that
        // cycled over three would stand at 2.
        EXPECT_EQ(line.position, 0u) << d;
        audren_line_free(&line);
    }
}

TEST(AudrenEffects, ReverbSettingOffPassesThroughAndI3dl2KeepsOnlyItsDryPart) {
    Rig rig;
    // The first reverb has a dry gain of 0, so an exact copy in buffer 1 can come from the bypass
    // alone. The second has 0.5, which must survive while its reverberation is dropped.
    Record a = reverb(1, 0, 1), b = i3dl2(1, 2, 3, 0.5f);
    audren_effect_update(rig.r, 0, a.b);
    audren_effect_update(rig.r, 1, b.b);
    // The settings are global to the process, so the old value is put back at the end for the
    // tests that follow.
    bool was = g_settings.reverb;
    g_settings.reverb = false;
    for (int f = 0; f < 4; f++) {
        rig.clear();
        // The pattern runs from -100 to 99 and shifts by one with each frame, so output left over
        // from an earlier frame would not match.
        for (uint32_t k = 0; k < N; k++)
            rig.buf(0)[k] = rig.buf(2)[k] = (float)((k * 37 + f) % 200) - 100;
        rig.run();
        for (uint32_t k = 0; k < N; k++) {
            ASSERT_EQ(rig.buf(1)[k], rig.buf(0)[k]);
            ASSERT_FLOAT_EQ(rig.buf(3)[k], 0.5f * rig.buf(2)[k]);
        }
    }
    g_settings.reverb = was;
}

TEST(AudrenEffects, ToggleSwitchesTheReverbEveryHundredFrames) {
    with_env("VXRECOMP_REVERB_TOGGLE", "100", [] {
        Rig rig;
        Record a = reverb(1, 0, 1);
        audren_effect_update(rig.r, 0, a.b);
        // The frames lie on both sides of the switching points: 99 / 100 is 0 and the reverb runs,
        // 100 and 199 give 1 and the input is copied, 200 gives 2 and it runs again, 350 gives 3
        // and it is copied.
        for (uint64_t frame : {0ull, 99ull, 100ull, 199ull, 200ull, 350ull}) {
            // Setting the frame counter directly reaches each phase without rendering the hundreds
            // of frames between them.
            rig.r->frame = frame;
            rig.clear();
            for (uint32_t k = 0; k < N; k++)
                rig.buf(0)[k] = 100;
            rig.run();
            // With the reverb on and a dry gain of 0, the output differs from the constant 100 at
            // the input, so equal buffers mean the bypass was taken.
            bool copied = memcmp(rig.buf(0), rig.buf(1), N * 4) == 0;
            EXPECT_EQ(copied, (frame / 100) % 2 == 1) << frame;
        }
    });
}

TEST(AudrenEffects, NoEffectsLeavesTheDelayOutputWhileTheReverbRuns) {
    with_env("VXRECOMP_NO_EFFECTS", "1", [] {
        Rig rig;
        Record d = delay(1, 1, 0), v = reverb(1, 2, 3);
        audren_effect_update(rig.r, 0, d.b);
        audren_effect_update(rig.r, 1, v.b);
        // The 7 marks an output that nobody wrote. It is restored before each run, so buffer 1
        // keeps it when the delay is skipped, while the reverb has to replace it in buffer 3.
        for (int f = 0; f < 3; f++) {
            for (uint32_t k = 0; k < N; k++)
                rig.buf(0)[k] = rig.buf(2)[k] = 1000, rig.buf(1)[k] = rig.buf(3)[k] = 7;
            rig.run();
        }
        for (uint32_t k = 0; k < N; k++)
            EXPECT_EQ(rig.buf(1)[k], 7.0f);
        EXPECT_NE(rig.buf(3)[N - 1], 7.0f);
    });
}

TEST(AudrenEffects, AnOrderAtOrAboveTheCountNeverRuns) {
    Rig rig(2);
    Record a = delay(1, 1, 0, 0, 1), b = delay(1, 1, 0, 2, 3);
    // With two slots the usable orders are 0 and 1. The effect in slot 0 asks for 2 and is left
    // out, while the one in slot 1 asks for 1 and runs, so a gap at order 0 does not stop the
    // later one.
    put32(a.b + 0x18, 2);
    put32(b.b + 0x18, 1);
    audren_effect_update(rig.r, 0, a.b);
    audren_effect_update(rig.r, 1, b.b);
    for (int f = 0; f < 2; f++) {
        for (uint32_t k = 0; k < N; k++)
            rig.buf(0)[k] = rig.buf(2)[k] = 1000, rig.buf(1)[k] = rig.buf(3)[k] = 7;
        rig.run();
    }
    EXPECT_EQ(rig.buf(1)[100], 7.0f);
    // Sample 100 lies past the 47 samples that the 1 ms line holds back, so the constant input has
    // already arrived.
    EXPECT_EQ(rig.buf(3)[100], 1000.0f);
}

// An aux ring in guest memory: a header of 0x80 bytes followed by `length` 32-bit samples. The
// address serves directly as a host pointer.
struct Ring {
    uint64_t info;
    uint32_t length;
    int32_t *samples() { return reinterpret_cast<int32_t *>(info + 0x80); }
    // Reads a header word by its byte offset. The tests use 0x44 for the renderer's position in
    // the send ring and 0x40 for its position in the return ring, both counted in samples.
    uint32_t word(uint32_t at) { return *reinterpret_cast<uint32_t *>(info + at); }
};

Record aux(uint64_t send, uint64_t ret, uint32_t ring, uint8_t in0, uint8_t out0) {
    Record e(AUDREN_FX_AUX, 1, 0, 0);
    // Aux parameters are laid out differently: the outputs start at 0x18 and the channel count is
    // a 32-bit word at 0x30. The constructor's bytes have to go first, or they would stay behind
    // in the wrong fields.
    memset(e.p(), 0, 0x60);
    e.p()[0] = in0;
    e.p()[0x18] = out0;
    put32(e.p() + 0x30, 1);
    // The ring length counts samples, not bytes, and must match the memory reserved behind the
    // header.
    put32(e.p() + 0x38, ring);
    memcpy(e.p() + 0x40, &send, 8);
    memcpy(e.p() + 0x50, &ret, 8);
    return e;
}

TEST(AudrenEffects, AuxSendsRoundedSamplesAndItsOffsetsWrap) {
    kt::window();
    Rig rig;
    // 1000 is not a multiple of 240, so the wrap falls inside a frame: the fifth one writes 40
    // samples at the end and 200 at the start.
    Ring send{kt::scratch(0x80 + 4 * 1000), 1000}, ret{kt::scratch(0x80 + 4 * 1000), 1000};
    Record e = aux(send.info, ret.info, 1000, 0, 1);
    audren_effect_update(rig.r, 0, e.b);
    const float values[] = {1.5f, 2.5f, -0.5f, -1.5f, 7.25f};
    for (int f = 0; f < 5; f++) {
        rig.clear();
        for (uint32_t k = 0; k < N; k++)
            rig.buf(0)[k] = values[(f + k) % 5];
        rig.run();
        // The output keeps the fractions; rounding applies to the copy in the ring alone.
        for (uint32_t k = 0; k < N; k++)
            ASSERT_EQ(rig.buf(1)[k], rig.buf(0)[k]);
    }
    EXPECT_EQ(send.word(0x44), (5u * N) % 1000);
    // Halves go to the even neighbour: 1.5 and 2.5 both give 2, -0.5 gives 0 and -1.5 gives -2.
    // Rounding away from zero would give 3 for 2.5.
    const int32_t rounded[] = {2, 2, 0, -2, 7};
    // The fifth frame began at 960 and wrapped to the ring's start.
    for (uint32_t k = 0; k < N; k++)
        ASSERT_EQ(send.samples()[(960 + k) % 1000], rounded[(4 + k) % 5]) << k;
}

TEST(AudrenEffects, AuxReturnReadsTheGamesRingIntoTheOutput) {
    // The child started by with_env runs this test from its beginning, so the guest window is set
    // up there too before the body asks for scratch memory.
    kt::window();
    with_env("VXRECOMP_AUX_RETURN", "1", [] {
        Rig rig;
        Ring send{kt::scratch(0x80 + 4 * 500), 500}, ret{kt::scratch(0x80 + 4 * 500), 500};
        for (uint32_t k = 0; k < 500; k++) ret.samples()[k] = (int32_t)k - 250;
        *reinterpret_cast<uint32_t *>(ret.info + 0x40) = 400;
        Record e = aux(send.info, ret.info, 500, 0, 1);
        audren_effect_update(rig.r, 0, e.b);
        rig.clear();
        rig.run();
        // Reading starts at sample 400, which holds 150. From k = 100 on it continues at the
        // ring's start with -250.
        for (uint32_t k = 0; k < N; k++) ASSERT_EQ(rig.buf(1)[k], (float)((400 + k) % 500) - 250) << k;
        EXPECT_EQ(ret.word(0x40), (400 + N) % 500);
        // The send side goes on while the return is read: its position moves from 0 to 240.
        EXPECT_EQ(send.word(0x44), N);
    });
}

TEST(AudrenEffects, AuxRingsOutsideTheGuestPassTheInputThrough) {
    kt::window();
    Rig rig;
    Ring ret{kt::scratch(0x80 + 4 * 1000), 1000};
    // Just the send address is bad; the return ring is a proper one. One ring out of range is
    // enough to turn the effect into a plain copy.
    Record e = aux(0x1000, ret.info, 1000, 0, 1);
    audren_effect_update(rig.r, 0, e.b);
    rig.clear();
    for (uint32_t k = 0; k < N; k++)
        rig.buf(0)[k] = (float)k;
    rig.run();
    for (uint32_t k = 0; k < N; k++)
        ASSERT_EQ(rig.buf(1)[k], (float)k);
}

bool all_finite(const float *s, uint32_t n) {
    for (uint32_t k = 0; k < n; k++)
        if (!std::isfinite(s[k])) return false;
    return true;
}

TEST(AudrenEffects, I3dl2ValuesThatAreNoNumbersGiveFiniteOutput) {
    for (float bad : {NAN, INFINITY, -INFINITY}) {
        Rig rig;
        Record e = i3dl2(2, 0, 2, 1);
        // Spoils the twelve float fields from 0x18 to 0x44 and leaves the integer rate at 0x14
        // intact.
        for (uint32_t at = 0x18; at <= 0x44; at += 4)
            putf(e.p() + at, bad);
        audren_effect_update(rig.r, 0, e.b);
        // Twenty frames are 100 ms, far more than the 10 ms pre-delay. A bad value inside the
        // feedback lines would have come round to the output by then.
        for (int f = 0; f < 20; f++) {
            for (uint32_t k = 0; k < N; k++)
                rig.buf(0)[k] = rig.buf(1)[k] = (k % 2) ? 1000 : -1000;
            rig.run();
            ASSERT_TRUE(all_finite(rig.buf(2), N) && all_finite(rig.buf(3), N)) << bad;
        }
    }
}

// ---- Reverbs -----------------------------------------------------------------------

TEST(AudrenReverb, DerivedValues) {
    AudrenEffect e = {};
    e.type = AUDREN_FX_REVERB;
    e.active = 2;
    Record r = reverb(2, 0, 2);
    // The effect is filled by hand, without a renderer, so the derived fields can be read directly
    // after setup.
    memcpy(e.reverb.work, r.p(), sizeof e.reverb.work);
    put32(e.reverb.work + 0x14, 3); // early mode 3
    put32(e.reverb.work + 0x20, 7); // late mode 7 acts as 0
    audren_reverb_setup(&e);
    ASSERT_TRUE(e.reverb.initialised);
    // 13.5 ms x 48 is 648, plus one gives 649. The late tap is 60 ms or 2880 samples, and the
    // fourth line's 6269.53 rounds up to 6270.
    EXPECT_EQ(e.reverb.early_delay[1], (uint32_t)lround((3.5 + 10) * 48) + 1);
    EXPECT_EQ(e.reverb.late_tap, (uint32_t)lround((10 + 50) * 48));
    EXPECT_EQ(e.reverb.fdn[3].delay, (uint32_t)lround(130.61529541015625 * 48));
    EXPECT_FLOAT_EQ(e.reverb.early_gain[4], 0.35f);
    EXPECT_FLOAT_EQ(e.reverb.early_gain[6], 0.7f);
    // Decay 0 with ratio 1: every line at 0.1 x 0.7071 without lowpass.
    put32(e.reverb.work + 0x28, 0);
    put32(e.reverb.work + 0x2C, q14(1));
    // Recomputes the derived values on an effect that is already set up, as when a game changes
    // parameters while it plays.
    audren_reverb_params(&e);
    for (int i = 0; i < 4; i++) {
        EXPECT_FLOAT_EQ(e.reverb.gain[i], 0.07071f);
        EXPECT_EQ(e.reverb.lowpass[i], 0.0f);
    }
    audren_effect_free(&e);

    AudrenEffect q = {};
    q.type = AUDREN_FX_I3DL2;
    q.active = 2;
    Record i = i3dl2(2, 0, 2);
    memcpy(q.i3dl2.work, i.p(), sizeof q.i3dl2.work);
    putf(q.i3dl2.work + 0x28, -11000);
    putf(q.i3dl2.work + 0x2C, 0);
    putf(q.i3dl2.work + 0x30, 0);
    putf(q.i3dl2.work + 0x18, 0);
    audren_i3dl2_setup(&q);
    // The room level is in hundredths of a decibel. Plain conversion of -11000 would give about
    // 0.000003, but the gains have to be exactly 0 so that nothing at all reaches the output.
    EXPECT_EQ(q.i3dl2.early_gain, 0.0f);
    EXPECT_EQ(q.i3dl2.late_gain, 0.0f);
    EXPECT_EQ(q.i3dl2.lowpass, 0.0f);
    // The value at 0x18 alone controls this change: 0 means no lowpass, -2000 has to give a
    // positive coefficient.
    putf(q.i3dl2.work + 0x18, -2000);
    audren_i3dl2_params(&q);
    EXPECT_GT(q.i3dl2.lowpass, 0.0f);
    audren_effect_free(&q);
}

TEST(AudrenReverb, RoomAtMinus11000OutputsOnlyTheDryPart) {
    Rig rig;
    Record e = i3dl2(2, 0, 2, 0.25f);
    putf(e.p() + 0x28, -11000);
    // The other two levels stay at 0, so the room level by itself has to silence the effect. What
    // remains is 0.25 x 400 = 100 from the first sample on.
    putf(e.p() + 0x2C, 0);
    putf(e.p() + 0x30, 0);
    audren_effect_update(rig.r, 0, e.b);
    for (int f = 0; f < 10; f++) {
        for (uint32_t k = 0; k < N; k++)
            rig.buf(0)[k] = rig.buf(1)[k] = 400;
        rig.run();
        for (uint32_t k = 0; k < N; k++)
            ASSERT_FLOAT_EQ(rig.buf(2)[k], 100) << f << " " << k;
    }
}

TEST(AudrenReverb, ImpulsesStartAtTheTapAndDecayForEveryChannelCount) {
    for (uint8_t type : {(uint8_t)AUDREN_FX_REVERB, (uint8_t)AUDREN_FX_I3DL2})
        for (uint32_t ch : {1u, 2u, 4u, 6u}) {
            Rig rig;
            Record e = type == AUDREN_FX_REVERB ? reverb(ch, 0, 6) : i3dl2(ch, 0, 6);
            audren_effect_update(rig.r, 0, e.b);
            ASSERT_EQ(rig.r->effects[0].active, ch);
            // The rig's mix has six buffers, but six inputs and six separate outputs need twelve.
            // The count is raised so that buffers 6 to 11 belong to the mix.
            rig.r->mixes[0].buffer_count = 12;
            // Index of the earliest non-zero sample over the channels, counted from the impulse;
            // -1 until one is found.
            int first = -1;
            double early = 0, late = 0;
            const int frames = 2000; // 10 s
            for (int f = 0; f < frames; f++) {
                rig.clear();
                if (f == 0)
                    for (uint32_t c = 0; c < ch; c++)
                        rig.buf((int)c)[0] = 10000;
                rig.run();
                for (uint32_t c = 0; c < ch; c++) {
                    const float *o = rig.buf(6 + (int)c);
                    ASSERT_TRUE(all_finite(o, N)) << ch;
                    for (uint32_t k = 0; k < N; k++) {
                        // Channels are scanned one after another, so a later channel may start
                        // earlier in the same frame. Hence the comparison with the smallest index
                        // so far.
                        if (o[k] != 0 && (first < 0 || f * (int)N + (int)k < first))
                            first = f * (int)N + (int)k;
                        double s = (double)o[k] * o[k];
                        // Compares the energy of the first second with that of the tenth; 200
                        // frames of 5 ms make one second.
                        if (f < 200)
                            early += s;
                        else if (f >= frames - 200)
                            late += s;
                    }
                }
            }
            if (type == AUDREN_FX_REVERB)
                EXPECT_EQ(first, 481) << ch; // pre-delay 10 ms + 1
            else {
                // 0.01 s x 48000 is 480; one or two samples more are allowed for the line's own
                // step.
                EXPECT_GE(first, 480) << ch;
                EXPECT_LE(first, 482) << ch;
            }
            // Without this a silent effect would leave the decay check meaningless.
            EXPECT_GT(early, 0) << ch;
            // A factor of 0.001 in energy is 30 dB, so feedback that keeps circulating at a steady
            // level fails here.
            EXPECT_LT(late, early * 1e-3) << (int)type << " " << ch;
        }
}

} // namespace
