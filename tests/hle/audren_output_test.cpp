// The renderer's output: downmix, the device queue's target and wait, clock pacing
// without a device or with a stalled one, speakers changes, the gain and the WAV dump;
// over a fake sink and a fake clock.
#include "hle/audren.h"

#include "audren_wire.h"
#include "hle/audio.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// The fake clock counts nanoseconds; this is one millisecond.
const uint64_t kMs = 1000000ull;

// The fake clock: sleeping moves time on, and the fake device drains with it.
uint64_t g_now = 1000 * kMs;
struct FakeSink;
FakeSink *g_draining = nullptr;
void fake_advance(uint64_t to);
uint64_t fake_now() { return g_now; }
// A deadline already past returns at once and does not turn time back. The catch-up after a late
// pass relies on that.
void fake_sleep_until(uint64_t deadline) {
    if (deadline > g_now) fake_advance(deadline);
}

struct FakeSink {
    AudioSink sink{};
    // Bytes waiting in the device, kept as a double so that the fractions drained in short sleeps
    // add up.
    double queued = 0;
    double bytes_per_ns = 0; // drain rate
    // Set to false, the device accepts sound but plays none of it, which is how a test stalls it.
    bool draining = true;
    int device = 2, period = 480, device_rate = 48000;
    int reopens = 0, clears = 0;
    // The samples of the latest put alone; an earlier frame is replaced.
    std::vector<float> last;

    // Fills in the sink's callbacks. They find this object through `state`, so it has to stay at
    // its address while the sink is in use.
    FakeSink(int channels, int rate) {
        sink.put = [](AudioSink *s, const float *f, uint32_t bytes) {
            FakeSink *me = static_cast<FakeSink *>(s->state);
            me->queued += bytes;
            me->last.assign(f, f + bytes / 4);
        };
        // The fraction is cut off, because the renderer compares whole bytes.
        sink.queued = [](AudioSink *s) { return (uint32_t) static_cast<FakeSink *>(s->state)->queued; };
        sink.clear = [](AudioSink *s) {
            static_cast<FakeSink *>(s->state)->queued = 0;
            static_cast<FakeSink *>(s->state)->clears++;
        };
        sink.paused = [](AudioSink *) { return false; };
        sink.resume = [](AudioSink *) {};
        // Takes on the requested channel count and succeeds, so a speakers change can be followed
        // through `channels` and `reopens`.
        sink.reopen = [](AudioSink *s, int channels) {
            s->channels = channels;
            static_cast<FakeSink *>(s->state)->reopens++;
            return true;
        };
        sink.period = [](AudioSink *s, int *rate) {
            *rate = static_cast<FakeSink *>(s->state)->device_rate;
            return static_cast<FakeSink *>(s->state)->period;
        };
        sink.device_channels = [](AudioSink *s) { return static_cast<FakeSink *>(s->state)->device; };
        sink.id = 2;
        sink.channels = channels;
        sink.rate = rate;
        sink.state = this;
        // Four bytes per sample: stereo at 48 kHz drains 384000 bytes per second, or 384 per
        // millisecond.
        bytes_per_ns = channels * 4.0 * rate / 1e9;
        // The sink built last is the one that drains when time moves.
        g_draining = this;
    }
};

// Drains for the time between the old and the new clock value, so the queue has to be updated
// before g_now. An empty queue stays at 0 and does not go negative.
void fake_advance(uint64_t to) {
    if (g_draining && g_draining->draining) {
        g_draining->queued -= (double)(to - g_now) * g_draining->bytes_per_ns;
        if (g_draining->queued < 0) g_draining->queued = 0;
    }
    g_now = to;
}

bool no_skip() { return false; }
bool skipping() { return true; }

struct Out {
    AudioRenderer *r;
    AudrenOutput o;
    explicit Out(AudioSink *sink) {
        // The clock, the skip hook and the settings are global. Each Out sets them again before
        // starting the output, so a test does not inherit them from the one before.
        g_audio_clock = AudioClock{fake_now, fake_sleep_until};
        g_audio_skip = no_skip;
        g_settings.volume = 1.0f;
        g_settings.speakers = 0;
        wire::Params p;
        std::vector<uint8_t> b = p.bytes();
        r = audren_create_tables(b.data());
        r->stream = sink;
        // A null sink means there is no device, and the renderer then keeps its own channel count.
        if (sink) r->output_channels = (uint32_t)sink->channels;
        EXPECT_TRUE(audren_output_start(r, &o));
    }
};

// Centre and rears go into stereo at 0.707, so 0.5 becomes 0.3535, and the LFE goes in at 0.251.
// Clamping comes after the sum: left is 1 + 0.707 and ends at 1, right is -1 + 0.707 = -0.293 and
// stays.
TEST(AudrenOutput, DownmixTable) {
    struct Case {
        const char *name;
        float in[6];
        unsigned channels;
        std::vector<float> want;
    } cases[] = {
        {"centre to stereo", {0, 0, 0.5f, 0, 0, 0}, 2, {0.3535f, 0.3535f}},
        {"LFE to stereo", {0, 0, 0, 1.0f, 0, 0}, 2, {0.251f, 0.251f}},
        {"rears to stereo", {0, 0, 0, 0, 0.5f, -0.5f}, 2, {0.3535f, -0.3535f}},
        {"clamped", {1.0f, -1.0f, 1.0f, 0, 0, 0}, 2, {1.0f, -1.0f + 0.707f}},
        {"5.1 as it is, clamped", {0.1f, 0.2f, 0.3f, 0.4f, 2.0f, -2.0f}, 6, {0.1f, 0.2f, 0.3f, 0.4f, 1.0f, -1.0f}},
        {"7.1 copies the rears at 0.707", {0.1f, 0.2f, 0.3f, 0.4f, 1.0f, 0.5f}, 8,
         {0.1f, 0.2f, 0.3f, 0.4f, 0.707f, 0.3535f, 0.707f, 0.3535f}},
    };
    for (const Case &c : cases) {
        float out[8] = {};
        audio_downmix(c.in, out, c.channels, 1);
        for (size_t i = 0; i < c.want.size(); i++) EXPECT_NEAR(out[i], c.want[i], 1e-4) << c.name << " channel " << i;
    }
}

TEST(AudrenOutput, QueueTargetAndThresholdFollowTheDevicePeriod) {
    FakeSink sink(2, 48000);
    Out out(&sink.sink);
    // One frame of 240 plus two device periods of 480 gives 1200, more than the lower limit of
    // four frames, 960.
    EXPECT_EQ(out.o.target, 1200) << "max(960, 240 + 960)";
    // 1200 frames x 2 channels x 4 bytes is 9600. One less makes the wait go on until the queue is
    // below the target.
    int threshold = 2 * 4 * out.o.target - 1;
    EXPECT_EQ(threshold, 9599);
    uint8_t stop = 0;
    AudioWait wait{};
    sink.queued = 9599;
    uint64_t before = g_now;
    EXPECT_FALSE(audio_device_wait(&sink.sink, threshold, 384000, &stop, &wait, "test"));
    EXPECT_EQ(g_now, before) << "at the threshold the wait returns at once";
    // 13440 bytes are 3841 above the threshold, about 10 ms at 384 bytes per millisecond.
    sink.queued = 9600 + 1920 * 2;
    EXPECT_FALSE(audio_device_wait(&sink.sink, threshold, 384000, &stop, &wait, "test"));
    EXPECT_GT(g_now, before) << "above it the wait lets the device drain";

    FakeSink short_period(2, 48000);
    // Has to be set before Out is built, since starting the output reads the period. 240 + 2 x 64
    // is 368, so the limit of 960 applies.
    short_period.period = 64;
    Out small(&short_period.sink);
    EXPECT_EQ(small.o.target, 960) << "never below four frames";
}

TEST(AudrenOutput, AStalledDeviceHandsThePaceToTheClockAndComesBack) {
    FakeSink sink(2, 48000);
    Out out(&sink.sink);
    // Twenty passes against a draining device show that normal waiting is not mistaken for a
    // stall.
    for (int i = 0; i < 20; i++) audren_output_pass(out.r, &out.o);
    EXPECT_FALSE(out.o.wait.stalled);
    sink.draining = false;
    testing::internal::CaptureStderr();
    uint64_t stall_start = g_now;
    while (!out.o.wait.stalled && g_now - stall_start < 2000 * kMs) audren_output_pass(out.r, &out.o);
    ASSERT_TRUE(out.o.wait.stalled);
    // The time is measured on the fake clock, so the wait itself has to sleep for it to advance.
    // The stall has to be declared after 120 to 130 ms.
    EXPECT_GE(g_now - stall_start, 120 * kMs);
    EXPECT_LE(g_now - stall_start, 130 * kMs);
    // Clock-paced now: one frame every 5 ms.
    uint64_t t0 = g_now;
    for (int i = 0; i < 10; i++) audren_output_pass(out.r, &out.o);
    // Ten passes have nine gaps of 5 ms between them. One frame of tolerance covers whether the
    // first pass sleeps.
    EXPECT_NEAR((double)(g_now - t0), 9 * 5.0 * kMs, 5.0 * kMs);
    // More than a second queued while stalled is thrown away.
    sink.queued = 400000;
    // One second of stereo is 384000 bytes, so 400000 is over the limit and the pass has to clear
    // the queue.
    audren_output_pass(out.r, &out.o);
    EXPECT_GE(sink.clears, 1);
    sink.draining = true;
    // The count of passes bounds the loop, so a device that is not recognised as playing again
    // fails the test instead of hanging it.
    for (int i = 0; i < 400 && out.o.wait.stalled; i++) audren_output_pass(out.r, &out.o);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(out.o.wait.stalled);
    EXPECT_NE(log.find("[audren] the audio device stopped taking sound ("), std::string::npos) << log;
    EXPECT_NE(log.find("bytes queued, device 2): the game goes on without waiting for it\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[audren] the audio device plays again\n"), std::string::npos) << log;
}

TEST(AudrenOutput, WithoutADeviceFramesComeEveryFiveMillisecondsWithoutDrift) {
    Out out(nullptr);
    // The tick counter is shared by the whole process, so its growth is what gets compared.
    uint64_t start = g_now, ticks = __atomic_load_n(&g_audio_ticks, __ATOMIC_SEQ_CST);
    std::vector<uint64_t> times;
    for (int i = 0; i < 2000; i++) {
        audren_output_pass(out.r, &out.o);
        times.push_back(g_now);
    }
    EXPECT_EQ(__atomic_load_n(&g_audio_ticks, __ATOMIC_SEQ_CST) - ticks, 2000u);
    for (size_t i = 1; i < times.size(); i++) ASSERT_EQ(times[i] - times[i - 1], 5 * kMs) << i;
    // The first pass runs without a sleep, so 2000 passes span 1999 gaps, or 9995 ms. Deadlines
    // that crept by even a nanosecond would show here.
    EXPECT_EQ(times.back() - start, 1999 * 5 * kMs) << "no drift";
    // A late pass: the next ones run back to back until they are on time again.
    g_now += 22 * kMs;
    uint64_t late = g_now;
    // After 22 ms the passes due at 5, 10, 15 and 20 ms are late and run at once. The fifth is due
    // at 25 ms and sleeps for the remaining 3.
    for (int i = 0; i < 4; i++) audren_output_pass(out.r, &out.o);
    EXPECT_EQ(g_now, late) << "four frames caught up without sleeping";
    audren_output_pass(out.r, &out.o);
    EXPECT_GT(g_now, late);
}

TEST(AudrenOutput, SkippingMutesAndVolumeScales) {
    FakeSink sink(2, 48000);
    Out out(&sink.sink);
    wire::Update u;
    u.mixes.push_back(wire::passing_mix(0, 6, -1));
    u.sinks.resize(1);
    std::vector<uint8_t> in = u.bytes(), status(4096);
    audren_update(out.r, in.data(), in.size(), status.data(), status.size());
    // State 0 is the started state, in which the passes render frames and count them.
    out.r->state = 0;
    g_settings.volume = 0.5f;
    audren_output_pass(out.r, &out.o);
    EXPECT_FLOAT_EQ(out.o.gain, 0.5f);
    g_audio_skip = skipping;
    audren_output_pass(out.r, &out.o);
    // Skipping overrides the volume, which is still set to 0.5.
    EXPECT_EQ(out.o.gain, 0.0f);
    uint64_t frame = out.r->frame;
    audren_output_pass(out.r, &out.o);
    EXPECT_EQ(out.r->frame, frame + 1) << "the renderer goes on rendering while muted";
    // Looks at the latest put, from the second pass with skipping on, when the gain had already
    // reached 0.
    for (float f : sink.last) ASSERT_EQ(f, 0.0f);
}

TEST(AudrenOutput, SpeakersFollowTheSetting) {
    FakeSink sink(2, 48000);
    Out out(&sink.sink);
    testing::internal::CaptureStderr();
    // Setting 2 asks for 5.1 and 0 for stereo. The change takes effect in the next pass, which
    // reopens the sink before it puts a frame: six channels x 240 samples.
    g_settings.speakers = 2;
    audren_output_pass(out.r, &out.o);
    EXPECT_EQ(sink.sink.channels, 6);
    EXPECT_EQ(out.r->output_channels, 6u);
    EXPECT_EQ(sink.last.size(), 6u * 240);
    g_settings.speakers = 0;
    audren_output_pass(out.r, &out.o);
    EXPECT_EQ(sink.sink.channels, 2);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[audren] speakers now 5.1 (device: 2 channels)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[audren] speakers now stereo (device: 2 channels)\n"), std::string::npos) << log;
    int device = 0;
    // Tells apart the channels the renderer puts out, as the return value, and those the device
    // has, through the pointer.
    EXPECT_EQ(audio_output_channels(&device), 2);
    EXPECT_EQ(device, 2);
}

TEST(AudrenOutput, WavHeaderCarriesTheRealRateAndTheDumpStopsBeforeItsSizesWrap) {
    uint8_t h[44];
    audren_wav_header(h, 2, 32000, 1000);
    EXPECT_EQ(memcmp(h, "RIFF", 4), 0);
    // The copies avoid unaligned reads and rely on the little-endian order that WAV uses.
    auto u32 = [&](int at) { uint32_t v; memcpy(&v, h + at, 4); return v; };
    auto u16 = [&](int at) { uint16_t v; memcpy(&v, h + at, 2); return v; };
    // The RIFF size leaves out its own 8 bytes: 36 bytes of header follow, plus 1000 of data.
    // Format 3 is IEEE float, and 32000 x 2 channels x 4 bytes is 256000 bytes per second.
    EXPECT_EQ(u32(4), 1036u);
    EXPECT_EQ(memcmp(h + 8, "WAVEfmt ", 8), 0);
    EXPECT_EQ(u32(16), 16u);
    EXPECT_EQ(u16(20), 3);
    EXPECT_EQ(u16(22), 2);
    EXPECT_EQ(u32(24), 32000u);
    EXPECT_EQ(u32(28), 256000u);
    EXPECT_EQ(u16(32), 8);
    EXPECT_EQ(u16(34), 32);
    EXPECT_EQ(memcmp(h + 36, "data", 4), 0);
    EXPECT_EQ(u32(40), 1000u);

    Out out(nullptr);
    out.r->state = 0;
    out.r->wav = tmpfile();
    out.r->wav_channels = 2;
    audren_output_pass(out.r, &out.o);
    EXPECT_EQ(out.r->wav_bytes, 240u * 2 * 4);
    // Leaves room for 1000 more bytes before the RIFF size, data plus 36, passes 32 bits. The next
    // frame needs 1920, so the dump has to end before writing it.
    out.r->wav_bytes = 0xFFFFFFFFu - 36 - 1000;
    testing::internal::CaptureStderr();
    audren_output_pass(out.r, &out.o);
    std::string log = testing::internal::GetCapturedStderr();
    // Clearing the pointer is what ends the dump: later passes have no file to write to.
    EXPECT_EQ(out.r->wav, nullptr);
    EXPECT_NE(log.find("[audren] the WAV dump reached 4 GiB and ends"), std::string::npos) << log;
}

} // namespace
