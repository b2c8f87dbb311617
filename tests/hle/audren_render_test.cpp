// The frame step: decoding with loops, the resampler, biquads, ramped mixing directly
// and through splitters, depop, the submix graph and the final mix.
#include "hle/audren.h"

#include "kernel_fixture.h"
#include "audren_wire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

const uint32_t N = 240;

// Puts the bytes into guest scratch memory, whose addresses the host can use directly. The guest
// window has to exist first; the Rig constructor sees to that.
uint64_t guest_copy(const void *bytes, size_t size) {
    uint64_t at = kt::scratch(size + 16);
    memcpy(reinterpret_cast<void *>(at), bytes, size);
    return at;
}

uint64_t guest_pcm(const std::vector<int16_t> &s) { return guest_copy(s.data(), s.size() * 2); }

// One renderer, a started frame step, and mix buffers read back after each frame.
struct Rig {
    AudioRenderer *r;
    wire::Update u;
    // The final output of the last frame, with six channels interleaved, unlike the mix buffers,
    // which hold one channel each.
    float frame6[6 * N];

    explicit Rig(uint32_t submixes = 0, uint32_t splitters = 0, uint32_t destinations = 0) {
        kt::window();
        wire::Params p;
        p.submixes = submixes;
        p.splitters = splitters;
        p.destinations = destinations;
        std::vector<uint8_t> b = p.bytes();
        r = audren_create_tables(b.data());
        // State 0 means started.
        r->state = 0;
        u.voices.resize(1);
        u.voices[0].is_new = 1;
        wire::Channel c;
        c.volume[0] = 1;
        // Voice channel 0 goes to mix buffer 0 and channel 1 to buffer 1, both at full volume.
        for (uint32_t id = 0; id < 2; id++) {
            c.id = id;
            memset(c.volume, 0, sizeof c.volume);
            c.volume[id] = 1;
            u.channels.push_back(c);
        }
        u.mixes.push_back(wire::passing_mix(0, 6, -1));
        u.sinks.resize(1);
    }
    // Voice 0's first wave buffer: all of `in`, played once.
    void play(const std::vector<int16_t> &in) {
        u.voices[0].wave[0] = wire::Wave{guest_pcm(in), in.size() * 2, 0, (int32_t)in.size(), 0, 0, 0};
    }
    // Sends the whole description again, so a test changes `u` between calls and keeps the rest.
    // Afterwards the voice is no longer new and its wave buffers count as sent, so a second update
    // does not start playback over.
    void send() {
        std::vector<uint8_t> in = u.bytes(), out(8192);
        audren_update(r, in.data(), in.size(), out.data(), out.size());
        u.voices[0].is_new = 0;
        for (auto &v : u.voices)
            for (auto &w : v.wave) w.sent = 1;
    }
    // No ramp from silence: the channel resources start at their volumes.
    void steady() {
        // Copies 96 bytes, the 24 volumes of a channel. It belongs between send, which brings the
        // volumes in, and frame, which would otherwise ramp up to them.
        for (uint32_t i = 0; i < r->voice_count; i++) memcpy(r->channels[i].previous, r->channels[i].volume, 96);
    }
    std::vector<float> frame(uint32_t mix = 0, uint32_t buffer = 0) {
        // Renders one whole frame, so each call moves the voices on by 240 output samples. The
        // buffer is copied because the next frame overwrites it.
        audren_frame(r, frame6);
        const float *b = r->mixes[mix].samples + buffer * N;
        return std::vector<float>(b, b + N);
    }
};

// Neighbouring samples differ and the default starts at 1, so an output value tells which input
// sample it came from, and 0 means silence.
std::vector<int16_t> ramp(int count, int first = 1) {
    std::vector<int16_t> s(count);
    for (int i = 0; i < count; i++) s[i] = (int16_t)(first + i);
    return s;
}

// Pitches of 20, -1, 0 and NaN are out of range and have to behave like 1, while 2 skips every
// other input sample.
TEST(AudrenRender, PitchOneDelaysByTheResamplersTapsAndBadPitchesStepByOne) {
    struct Case {
        float pitch;
        int stride; // input samples per output sample
    } cases[] = {{1.0f, 1}, {20.0f, 1}, {-1.0f, 1}, {NAN, 1}, {0.0f, 1}, {2.0f, 2}};
    std::vector<int16_t> in = ramp(2000);
    for (const Case &c : cases) {
        Rig rig;
        rig.u.voices[0].pitch = c.pitch;
        rig.play(in);
        rig.send();
        rig.steady();
        std::vector<float> out = rig.frame();
        for (int k = 0; k < (int)N; k++) {
            // At pitch 1, output 3 is the first input sample. At pitch 2, output 2 is already
            // input 1, since 2 x 2 - 3 = 1.
            int source = c.stride * k - 3; // b[stride k + 1] with four history samples before
            float want = source < 0 ? 0.0f : (float)in[source];
            ASSERT_EQ(out[k], want) << "pitch " << c.pitch << " sample " << k;
        }
    }
}

// The first pass plays all ten samples and ignores the region. Each repeat then plays from the
// loop start up to, but not including, the loop end: 5 to 8 for the region 4 to 8. A loop start of
// 0 selects the whole buffer, whatever the end says.
TEST(AudrenRender, LoopCountsAndLoopStartsGiveTheExactSequence) {
    std::vector<int16_t> in = ramp(10); // 1..10
    struct Case {
        const char *name;
        int32_t loop_count;
        uint32_t loop_start, loop_end;
        std::vector<int> want; // the decoded sequence, then silence
    } cases[] = {
        {"count 2 with a loop region", 2, 4, 8, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 5, 6, 7, 8, 5, 6, 7, 8}},
        {"loop start 0 plays the whole region", 1, 0, 8, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"count 0 plays once", 0, 4, 8, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
    };
    for (const Case &c : cases) {
        Rig rig;
        rig.u.voices[0].wave[0] =
            wire::Wave{guest_pcm(in), 20, 0, 10, 1, 0, 0, c.loop_count, 0, c.loop_start, c.loop_end};
        rig.send();
        rig.steady();
        std::vector<float> out = rig.frame();
        // Sixty samples cover the three of delay, at most twenty decoded ones and the silence that
        // has to follow.
        for (int k = 0; k < 60; k++) {
            int at = k - 3;
            float want = (at >= 0 && at < (int)c.want.size()) ? (float)c.want[at] : 0.0f;
            ASSERT_EQ(out[k], want) << c.name << " sample " << k;
        }
        // A finished buffer is reported once, however many times it looped, and gives up its slot.
        EXPECT_EQ(rig.r->voice_states[0].consumed, 1u) << c.name;
        EXPECT_EQ(rig.r->voice_states[0].valid[0], 0) << c.name;
    }
    // Loop count -1 plays for ever: a frame of 240 from a 10-sample buffer stays valid.
    Rig rig;
    rig.u.voices[0].wave[0] = wire::Wave{guest_pcm(in), 20, 0, 10, 1, 0, 0, -1, 0, 0, 0};
    rig.send();
    rig.steady();
    std::vector<float> out = rig.frame();
    // Output 239 is decoded sample 236, and 236 % 10 = 6 picks the value 7.
    EXPECT_EQ(out[N - 1], (float)in[(N - 1 - 3) % 10]);
    EXPECT_EQ(rig.r->voice_states[0].valid[0], 1);
}

TEST(AudrenRender, ABiquadSwitchedOnFadesInOverOneFrame) {
    std::vector<int16_t> in(4000, 1000);
    Rig rig;
    rig.play(in);
    rig.send();
    rig.steady();
    // One unfiltered frame comes first, so the next update switches the filter on in a voice that
    // is already playing.
    rig.frame();
    rig.u.voices[0].biquad[0].enable = 1;
    // Coefficients have 14 fractional bits, so 8192 is 0.5.
    rig.u.voices[0].biquad[0].b[0] = 8192; // y = 0.5 x
    rig.send();
    // The fade is linear from the dry to the filtered signal: about 997.9 at the first sample, 750
    // in the middle and 500 at the last.
    std::vector<float> fade = rig.frame();
    for (uint32_t k = 0; k < N; k++)
        ASSERT_NEAR(fade[k], 1000.0f - 500.0f * (float)(k + 1) / N, 0.01f) << k;
    std::vector<float> on = rig.frame();
    EXPECT_NEAR(on[0], 500.0f, 0.01f);
    EXPECT_NEAR(on[N - 1], 500.0f, 0.01f);
}

TEST(AudrenRender, AStoppedVoiceDecaysThroughDepopWithRounding) {
    std::vector<int16_t> in(4000, 1000);
    Rig rig;
    rig.play(in);
    rig.send();
    rig.steady();
    rig.frame();
    // The value 1 asks the voice to stop. Its last sample, 1000, is then handed to depop, which
    // lets it decay instead of cutting it off with a click.
    rig.u.voices[0].play = 1;
    rig.send();
    rig.frame(); // the stop request ends here: the voice is not rendered
    std::vector<float> decay = rig.frame();
    // The factor is about 0.9622. It is given as bits so that it matches the renderer's float
    // exactly, since every step is rounded and a tiny difference could change the result.
    uint32_t bits = 0x3F765205u;
    float d;
    memcpy(&d, &bits, 4);
    // The first frame after the stop already carried the decay; follow it on.
    float v = 1000.0f;
    for (uint32_t k = 0; k < N; k++) v = roundf(v * d);
    for (uint32_t k = 0; k < N; k++) {
        v = roundf(v * d);
        ASSERT_EQ(decay[k], v) << k;
    }
    // The decay sticks at 13: 13 x 0.9622 is about 12.51, which rounds back to 13.
    EXPECT_LE(fabsf(decay[N - 1]), 13.0f);
    EXPECT_GT(fabsf(decay[N - 1]), 0.0f) << "small values never die out";
    EXPECT_EQ(rig.frame()[N - 1], decay[N - 1]);
}

TEST(AudrenRender, ASubmixChainArrivesInOnePass) {
    std::vector<int16_t> in(4000, 300);
    Rig rig(3);
    // The voice enters mix 3 and passes through 2 and 1 to the final mix 0. Processing the mixes
    // in rising order of id would make the sound a frame late at each step, so a mix has to run
    // before the one it feeds.
    rig.u.voices[0].mix = 3;
    rig.play(in);
    rig.u.mixes.push_back(wire::passing_mix(1, 2, 0));
    rig.u.mixes.push_back(wire::passing_mix(2, 2, 1));
    rig.u.mixes.push_back(wire::passing_mix(3, 2, 2));
    rig.u.mixes[2].volume = 0.5f;
    rig.send();
    rig.steady();
    std::vector<float> out = rig.frame();
    EXPECT_EQ(out[2], 0.0f);
    // The sole delay is the resampler's three samples. Mix 2 halves the 300 to 150.
    EXPECT_EQ(out[3], 150.0f);
    EXPECT_EQ(out[N - 1], 150.0f);
    EXPECT_NEAR(rig.frame6[6 * (N - 1)], 150.0f / 32768.0f, 1e-7) << "the sink takes final-mix buffer 0";
}

TEST(AudrenRender, AStereoVoiceThroughSixSplitterDestinationsAlternatesChannels) {
    std::vector<int16_t> in(8000);
    for (size_t i = 0; i < in.size(); i += 2) {
        in[i] = 100;
        in[i + 1] = 200;
    }
    Rig rig(0, 1, 6);
    wire::Voice &v = rig.u.voices[0];
    v.channels = 2;
    // Without a mix of its own, the voice can reach the final mix through the splitter alone.
    v.mix = -1;
    v.splitter = 0;
    // Left and right alternate in memory. The end position counts sample pairs, half the number of
    // values, while the size is in bytes.
    v.wave[0] = wire::Wave{guest_pcm(in), in.size() * 2, 0, (int32_t)in.size() / 2, 0, 0, 0};
    rig.u.splitter_section = true;
    rig.u.infos = {{0, {0, 1, 2, 3, 4, 5}}};
    for (uint32_t d = 0; d < 6; d++) {
        wire::Destination dest;
        dest.id = d;
        dest.mix = 0;
        // Destination d feeds nothing but buffer d, so each buffer shows which voice channel that
        // destination took: even ones the left with 100, odd ones the right with 200.
        dest.volume[d] = 1;
        rig.u.destinations.push_back(dest);
    }
    rig.send();
    rig.frame();
    for (uint32_t b = 0; b < 6; b++) {
        // The volumes ramp up from silence here, as steady is not called, so the check uses the
        // frame's last sample, where the ramp has arrived.
        EXPECT_EQ(rig.r->mixes[0].samples[b * N + N - 1], b % 2 ? 200.0f : 100.0f) << "buffer " << b;
    }
}

// DSP-ADPCM decoded from the format's description: 8-byte frames of 14 samples, a header
// byte with the coefficient pair in bits 4-6 and the scale in bits 0-3, then nibbles
// high first.
std::vector<int16_t> adpcm_reference(const std::vector<uint8_t> &data, const int16_t *coefs, size_t samples) {
    std::vector<int16_t> out;
    int h1 = 0, h2 = 0;
    for (size_t z = 0; z < samples; z++) {
        size_t frame = z / 14, i = z % 14;
        int header = data[frame * 8];
        int pair = header >> 4 & 7, scale = 1 << (header & 15);
        int byte = data[frame * 8 + 1 + i / 2];
        int nibble = i % 2 ? byte & 15 : byte >> 4;
        // Extends the sign of four bits: 15 becomes -1 and 8 becomes -8.
        if (nibble > 7) nibble -= 16;
        // Coefficients have 11 fractional bits, so the nibble is scaled by 2048 to match, and 1024
        // adds the half for rounding.
        long exact = (long)nibble * scale * 2048 + 1024 + (long)coefs[2 * pair] * h1 + (long)coefs[2 * pair + 1] * h2;
        // Division in C++ cuts towards zero, so negative values need their own branch: -1 has to
        // give -1 here, where plain division would give 0.
        long value = exact >= 0 ? exact / 2048 : -((-exact + 2047) / 2048); // rounds down
        value = value < -32768 ? -32768 : value > 32767 ? 32767 : value;
        // The history takes the clamped value, as the next sample is predicted from what was
        // really put out.
        h2 = h1;
        h1 = (int)value;
        out.push_back((int16_t)value);
    }
    return out;
}

TEST(AudrenRender, AdpcmFramesMatchAnIndependentDecoder) {
    // The fixed seed gives the same data in every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::vector<uint8_t> data(8 * 40);
    for (size_t f = 0; f < 40; f++) {
        data[f * 8] = (uint8_t)((rng() % 8) << 4 | (rng() % 12));
        for (int b = 1; b < 8; b++) data[f * 8 + b] = (uint8_t)rng();
    }
    data[0] = 0x23; // coefficient pair 2, scale 3
    int16_t coefs[16];
    // The range of -2048 to 2047 stands for -1 up to just below 1.
    for (int i = 0; i < 16; i++) coefs[i] = (int16_t)((int)(rng() % 4096) - 2048);
    size_t samples = 40 * 14;
    std::vector<int16_t> want = adpcm_reference(data, coefs, samples);
    Rig rig;
    wire::Voice &v = rig.u.voices[0];
    v.format = 6;
    v.coefficients = guest_copy(coefs, sizeof coefs);
    v.wave[0] = wire::Wave{guest_copy(data.data(), data.size()), data.size(), 0, (int32_t)samples, 0, 0, 0};
    rig.send();
    rig.steady();
    // 560 samples plus three of delay need three frames of 240. The decoder state has to carry
    // over between them, since 240 is not a multiple of the 14 samples in an ADPCM frame.
    std::vector<float> a = rig.frame(), b = rig.frame(), c = rig.frame();
    std::vector<float> got;
    for (auto *f : {&a, &b, &c}) got.insert(got.end(), f->begin(), f->end());
    for (size_t z = 0; z < samples; z++) ASSERT_EQ(got[z + 3], (float)want[z]) << "sample " << z;
}

} // namespace
