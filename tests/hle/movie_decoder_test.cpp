// movie::Decoder: the game's whole send, acquire, get and release loop against
// ffmpeg's own NV12 and S16 output, the buffer numbers, refusals, the end of the
// stream, the events, and frames or packets that do not fit.
#include "hle/movie_decoder.h"

#include "movie_fixture.h"

#include <gmock/gmock.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cmath>
#include <map>
#include <thread>

using namespace movie_test;
using testing::HasSubstr;

namespace {

constexpr const char *kDecoderNew = "_ZN5movie7DecoderC1ENS_11DecoderTypeENS_19DecoderOutputFormatENS_11DecoderModeEi";
constexpr const char *kOutputSize = "_ZN5movie7Decoder19GetOutputBufferSizeEPiS1_";
constexpr const char *kGetOutputRow = "_ZN5movie7Decoder15GetOutputBufferEiPNS_6BufferEPNS_9MediaDataE";
enum Slot {
    kDtor = 0,
    kConfigure = 2,
    kRegister = 3,
    kFormat = 4,
    kStart = 5,
    kStop = 6,
    kAcquireIn = 9,
    kInput = 10,
    kSend = 11,
    kAcquireOut = 12,
    kGetOut = 13,
    kSizeQuery = 14,
    kRelease = 15,
};

// The game's event functions: how often each event was set and cleared.
std::mutex g_events_lock;
std::map<uint64_t, int> g_signals, g_clears;
void test_signal(GuestCpu *c) {
    std::lock_guard<std::mutex> hold(g_events_lock);
    g_signals[c->x[0]]++;
}
void test_clear(GuestCpu *c) {
    std::lock_guard<std::mutex> hold(g_events_lock);
    g_clears[c->x[0]]++;
}

struct Player {
    GuestCpu cpu{};
    uint64_t decoder = 0;
    uint64_t events = 0; // four event objects' addresses, 0x100 apart
    uint64_t out = 0;    // scratch for the out values
    DecoderState *state() { return movie_decoder_state(decoder); }
    int32_t &i32(int n) { return reinterpret_cast<int32_t *>(out)[n]; }
    int64_t &i64(int n) { return reinterpret_cast<int64_t *>(out + 64)[n]; }
};

void make_player(Player &p) {
    reserve_window();
    movie_set_event_functions(hle_register("test SignalEvent", test_signal), hle_register("test ClearEvent", test_clear));
    p.decoder = hle_alloc(16);
    call_row(p.cpu, kDecoderNew, p.decoder);
    p.out = hle_alloc(256);
    p.events = hle_alloc(32);
    for (int k = 0; k < 4; k++) reinterpret_cast<uint64_t *>(p.events)[k] = 0x7012340000ull + 0x100 * k;
    EXPECT_EQ(call_slot(p.cpu, p.decoder, kRegister, p.events), 0u);
}

// Configures the decoder for track `track` of the open extractor.
void configure(Player &p, uint64_t extractor, int track) {
    uint64_t media = new_media(p.cpu);
    ASSERT_EQ(call_row(p.cpu, "_ZN5movie9Extractor21GetTrackConfigurationEiPNS_9MediaDataE", extractor,
                       (uint64_t)track, media),
              0u);
    ASSERT_EQ(call_slot(p.cpu, p.decoder, kConfigure, media), 0u);
}

// A player whose decoder is configured for track `track` of `clip`; the extractor.
uint64_t start(Player &p, GameReader &reader, const char *clip, int track) {
    make_player(p);
    uint64_t extractor = open_clip(p.cpu, reader, clip);
    configure(p, extractor, track);
    return extractor;
}

struct Decoded {
    std::vector<std::string> outputs; // the bytes of each output buffer, in order
    int end_entries = 0;
    int64_t end_time = -1;
    int end_bytes = -1;
};

// The game's loop over one track: input while the decoder takes it, then every ready
// output, until the end-of-stream entry. `packed` hands the decoder a buffer of the
// game's own to copy the picture into.
Decoded play(Player &p, uint64_t extractor, int track, bool packed = false) {
    Decoded d;
    call_row(p.cpu, "_ZN5movie9Extractor11SelectTrackEi", extractor, (uint64_t)track);
    call_slot(p.cpu, p.decoder, kStart);
    uint64_t buffer = hle_alloc(sizeof(MovieBuffer)), time = hle_alloc(8);
    auto *b = reinterpret_cast<MovieBuffer *>(buffer);
    uint64_t own = 0, own_size = 0;
    if (packed) {
        DecoderState *s = p.state();
        own_size = (uint64_t)s->width * (s->height + (s->height + 1) / 2);
        own = hle_alloc(own_size);
    }
    bool end_sent = false;
    for (int rounds = 0; rounds < 100000 && d.end_entries == 0; rounds++) {
        while (call_slot(p.cpu, p.decoder, kAcquireOut, p.out, p.out + 64, p.out + 8, p.out + 12) == 0) {
            int index = p.i32(0);
            if (p.i32(2) & MOVIE_FLAG_END) {
                d.end_entries++;
                d.end_time = p.i64(0);
            }
            *b = {};
            if (packed) b->base = own, b->capacity = own_size;
            EXPECT_EQ(call_slot(p.cpu, p.decoder, kGetOut, (uint64_t)index, buffer), 0u);
            if (p.i32(2) & MOVIE_FLAG_END)
                d.end_bytes = b->size;
            else
                d.outputs.emplace_back(reinterpret_cast<const char *>(b->base) + b->offset, (size_t)b->size);
            call_slot(p.cpu, p.decoder, kRelease, (uint64_t)index);
        }
        if (end_sent || call_slot(p.cpu, p.decoder, kAcquireIn, p.out + 16, p.out + 20) != 0) continue;
        int input = p.i32(4);
        EXPECT_EQ(call_slot(p.cpu, p.decoder, kInput, (uint64_t)input, buffer), 0u);
        if (call_row(p.cpu, "_ZN5movie9Extractor4ReadEPNS_6BufferE", extractor, buffer) == 0) {
            call_row(p.cpu, "_ZN5movie9Extractor13GetSampleTimeEPl", extractor, time);
            call_slot(p.cpu, p.decoder, kSend, (uint64_t)input, (uint64_t)b->offset, (uint64_t)b->size,
                      *reinterpret_cast<uint64_t *>(time), 0);
            call_row(p.cpu, "_ZN5movie9Extractor7AdvanceEv", extractor);
        } else {
            call_slot(p.cpu, p.decoder, kSend, (uint64_t)input, 0, 0, 987654, MOVIE_FLAG_END);
            end_sent = true;
        }
    }
    return d;
}

// ffmpeg's NV12 frames (rows of the width, chroma rows of the even width).
std::vector<std::string> reference_frames(const std::string &name, int w, int h) {
    std::string all = clip(name.substr(0, name.rfind('.')) + ".nv12");
    size_t frame = (size_t)w * h + (size_t)((w + 1) / 2 * 2) * ((h + 1) / 2);
    std::vector<std::string> frames;
    for (size_t at = 0; at + frame <= all.size(); at += frame) frames.push_back(all.substr(at, frame));
    return frames;
}

// The same layout taken out of an output buffer at the decoder's stride.
std::string unstride(const std::string &out, int w, int h, int stride, int aligned) {
    std::string frame;
    for (int y = 0; y < h; y++) frame += out.substr((size_t)y * stride, w);
    int cw = (w + 1) / 2 * 2;
    for (int y = 0; y < (h + 1) / 2; y++) frame += out.substr((size_t)(aligned + y) * stride, cw);
    return frame;
}

int max_difference(const std::string &a, const std::string &b) {
    int most = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); i++) most = std::max(most, std::abs((uint8_t)a[i] - (uint8_t)b[i]));
    return most;
}

TEST(MovieDecoder, PicturesMatchFfmpegFrameByFrame) {
    const struct {
        const char *clip;
        int w, h;
        int tolerance; // 0: the same bytes; the 4:4:4 clip is converted by libswscale
    } cases[] = {
        {"vp9_vorbis6.webm", 320, 180, 0}, {"vp8_opus.webm", 320, 180, 0}, {"h264_aac_text.mp4", 320, 180, 0},
        {"vp9_odd.webm", 321, 181, 0},     {"vp9_444.webm", 320, 180, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.clip);
        GameReader reader;
        Player p;
        uint64_t extractor = start(p, reader, c.clip, 0);
        DecoderState *s = p.state();
        ASSERT_EQ(s->width, c.w);
        Decoded d = play(p, extractor, 0);
        std::vector<std::string> want = reference_frames(c.clip, c.w, c.h);
        ASSERT_EQ(d.outputs.size(), want.size());
        for (size_t i = 0; i < want.size(); i++) {
            SCOPED_TRACE(i);
            ASSERT_EQ(d.outputs[i].size(),
                      (size_t)s->aligned_height * s->stride + (size_t)((c.h + 1) / 2) * s->stride);
            std::string got = unstride(d.outputs[i], c.w, c.h, s->stride, s->aligned_height);
            if (c.tolerance == 0)
                EXPECT_TRUE(got == want[i]);
            else
                EXPECT_LE(max_difference(got, want[i]), c.tolerance);
        }
        EXPECT_EQ(d.end_entries, 1);
        EXPECT_EQ(d.end_bytes, 0);
        EXPECT_EQ(d.end_time, 987654);
    }
}

// A buffer of the game's own gets the picture packed: rows of the width, and every
// chroma row of an odd height written.
TEST(MovieDecoder, PackedCopyOfAnOddSize) {
    GameReader reader;
    Player p;
    uint64_t extractor = start(p, reader, "vp9_odd.webm", 0);
    Decoded d = play(p, extractor, 0, true);
    std::vector<std::string> want = reference_frames("vp9_odd.webm", 321, 181);
    ASSERT_EQ(d.outputs.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        ASSERT_EQ(d.outputs[i].size(), 321u * (181 + 91));
        // Packed chroma rows hold the width's bytes: the odd column's V is cut.
        std::string got;
        for (int y = 0; y < 181; y++) got += want[i].substr((size_t)y * 321, 321);
        for (int y = 0; y < 91; y++) got += want[i].substr(321u * 181 + (size_t)y * 322, 321);
        EXPECT_TRUE(d.outputs[i] == got) << i;
    }
    uint64_t media = new_media(p.cpu);
    call_slot(p.cpu, p.decoder, kFormat, media);
    int64_t value = 0;
    EXPECT_TRUE(movie_media_find_number(movie_media_table(media), "nv12-y-stride", &value));
    EXPECT_EQ(value, 321);
    EXPECT_TRUE(movie_media_find_number(movie_media_table(media), "nv12-uv-offset", &value));
    EXPECT_EQ(value, 321 * 181);
}

std::vector<int16_t> samples_of(const std::vector<std::string> &outputs) {
    std::vector<int16_t> all;
    for (const std::string &o : outputs) {
        size_t n = o.size() / 2;
        size_t at = all.size();
        all.resize(at + n);
        memcpy(all.data() + at, o.data(), n * 2);
    }
    return all;
}

TEST(MovieDecoder, SamplesMatchFfmpegWithinOneStep) {
    const struct {
        const char *clip;
        int channels;
        std::vector<int> order; // output channel i holds ffmpeg's channel order[i]
        int priming;
    } cases[] = {
        {"vp9_vorbis6.webm", 6, {0, 2, 1, 4, 5, 3}, 0},
        {"h264_aac_text.mp4", 6, {0, 1, 2, 3, 4, 5}, 1024},
        {"vp8_opus.webm", 2, {0, 1}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.clip);
        GameReader reader;
        Player p;
        uint64_t extractor = start(p, reader, c.clip, 1);
        Decoded d = play(p, extractor, 1);
        std::vector<int16_t> got = samples_of(d.outputs);
        std::string ref = clip(std::string(c.clip).substr(0, std::string(c.clip).rfind('.')) + ".s16");
        std::vector<int16_t> want(ref.size() / 2);
        memcpy(want.data(), ref.data(), want.size() * 2);
        // The MP4's edit list has ffmpeg drop the AAC encoder's 1,024 priming samples;
        // the game decodes the packets as they are and gets them.
        // WebM's discard padding trims Opus's last packet for ffmpeg alone, for the same
        // reason: it travels beside the packets.
        size_t skip = (size_t)c.priming * c.channels;
        ASSERT_GE(got.size(), want.size() + skip);
        EXPECT_LT(got.size() - want.size() - skip, 1024u * c.channels);
        int worst = 0;
        for (size_t f = 0; f + c.channels <= want.size(); f += c.channels)
            for (int ch = 0; ch < c.channels; ch++)
                worst = std::max(worst, std::abs(got[skip + f + ch] - want[f + c.order[ch]]));
        EXPECT_LE(worst, 1);
        EXPECT_EQ(d.end_entries, 1);
    }
}

// A decoder of a 1080p H.264 track, made from parameters alone.
struct Video1080 {
    Player p;
    AVCodecParameters *par = avcodec_parameters_alloc();
    Video1080() {
        make_player(p);
        par->codec_type = AVMEDIA_TYPE_VIDEO, par->codec_id = AV_CODEC_ID_H264;
        par->width = 1920, par->height = 1080;
        MediaTable table{};
        table.codecpar = par;
        EXPECT_TRUE(movie_decoder_configure(p.state(), &table));
    }
    ~Video1080() { avcodec_parameters_free(&par); }
    // A grey 4:2:0 picture of the configured size into the next free output buffer.
    int frame(int w = 1920, int h = 1080, AVPixelFormat format = AV_PIX_FMT_YUV420P) {
        AVFrame *f = av_frame_alloc();
        f->width = w, f->height = h, f->format = format;
        av_frame_get_buffer(f, 0);
        for (int i = 0; i < 4 && f->buf[i]; i++) memset(f->buf[i]->data, 0x80, f->buf[i]->size);
        std::lock_guard<std::mutex> hold(p.state()->lock);
        int r = movie_frame_to_slot(p.state(), f, 40);
        av_frame_free(&f);
        return r;
    }
};

TEST(MovieDecoder, The1080pBufferNumbers) {
    Video1080 v;
    DecoderState *s = v.p.state();
    EXPECT_EQ(s->stride, 1920);
    EXPECT_EQ(s->aligned_height, 1088);
    EXPECT_EQ(call_row(v.p.cpu, kOutputSize, v.p.decoder, v.p.out, v.p.out + 4), 0u);
    EXPECT_EQ(v.p.i32(0), 3133440);
    EXPECT_EQ(v.p.i32(1), 6);
    EXPECT_EQ(v.frame(), 1);
    EXPECT_EQ(s->output_fill[0], 3125760);
    // The chroma plane at 2,088,960: the grey picture's bytes are there, and not before it.
    auto *out = reinterpret_cast<const uint8_t *>(s->outputs[0]);
    EXPECT_EQ(out[2088960], 0x80);
    EXPECT_EQ(out[1920 * 1080], 0); // the padding rows between the planes

    uint64_t media = new_media(v.p.cpu);
    call_slot(v.p.cpu, v.p.decoder, kFormat, media);
    int64_t value = 0;
    movie_media_find_number(movie_media_table(media), "nv12-uv-offset", &value);
    EXPECT_EQ(value, 2088960);
    EXPECT_EQ(call_slot(v.p.cpu, v.p.decoder, kSizeQuery, v.p.out, 0), 0u);
    EXPECT_EQ(v.p.i32(0), 3110400);
    call_slot(v.p.cpu, v.p.decoder, kSizeQuery, 0, v.p.out + 4);
    EXPECT_EQ(v.p.i32(1), 256);
    call_slot(v.p.cpu, v.p.decoder, kFormat, media);
    movie_media_find_number(movie_media_table(media), "nv12-uv-offset", &value);
    EXPECT_EQ(value, 1920 * 1080);
    movie_media_find_number(movie_media_table(media), "nv12-y-stride", &value);
    EXPECT_EQ(value, 1920);
}

TEST(MovieDecoder, InputWaitsForTwoFreeOutputs) {
    Video1080 v;
    for (int busy = 0; busy < 6; busy++) {
        SCOPED_TRACE(busy);
        uint64_t r = call_slot(v.p.cpu, v.p.decoder, kAcquireIn, v.p.out, v.p.out + 4);
        EXPECT_EQ(r, busy <= 4 ? 0u : 1u);
        if (r == 0) {
            v.p.state()->input_used[v.p.i32(0)] = 0;
            EXPECT_EQ(v.p.i32(1), 3); // free inputs after this one
        }
        v.frame();
    }
    // Four inputs at most.
    for (int i = 0; i < 6; i++) v.p.state()->output_busy[i] = 0;
    for (int i = 0; i < 4; i++) EXPECT_EQ(call_slot(v.p.cpu, v.p.decoder, kAcquireIn, v.p.out, 0), 0u);
    EXPECT_EQ(call_slot(v.p.cpu, v.p.decoder, kAcquireIn, v.p.out, 0), 1u);
}

// A picture that is not the configured size, or in a form with no converter, is
// refused with a line; the other forms come out as NV12.
TEST(MovieDecoder, FramesThatDoNotFitAreRefused) {
    Video1080 v;
    testing::internal::CaptureStderr();
    EXPECT_EQ(v.frame(1280, 720), -1);
    EXPECT_EQ(v.frame(1920, 1080, AV_PIX_FMT_GRAY8), 1);
    EXPECT_EQ(v.frame(1920, 1080, AV_PIX_FMT_YUV420P10LE), 1);
    EXPECT_EQ(v.frame(1920, 1080, AV_PIX_FMT_GBRP), 1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("[movie] picture of 1280x720 refused (configured 1920x1080)\n"));
    auto *grey = reinterpret_cast<const uint8_t *>(v.p.state()->outputs[0]);
    EXPECT_EQ(grey[2088960], 128); // grey has no chroma planes: neutral chroma

    Player p;
    make_player(p);
    AVCodecParameters *par = avcodec_parameters_alloc();
    par->codec_type = AVMEDIA_TYPE_AUDIO, par->codec_id = AV_CODEC_ID_VORBIS;
    par->sample_rate = 48000;
    av_channel_layout_default(&par->ch_layout, 2);
    DecoderState *s = p.state();
    s->channels = 2, s->output_bytes = MOVIE_AUDIO_OUTPUT_BYTES;
    for (int i = 0; i < 6; i++) s->outputs[i] = hle_alloc(MOVIE_AUDIO_OUTPUT_BYTES);
    AVFrame *f = av_frame_alloc();
    f->format = AV_SAMPLE_FMT_FLTP, f->nb_samples = 4;
    av_channel_layout_default(&f->ch_layout, 6);
    av_frame_get_buffer(f, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(movie_frame_to_slot(s, f, 0), -1);
    av_channel_layout_uninit(&f->ch_layout);
    f->ch_layout.nb_channels = 0;
    EXPECT_EQ(movie_frame_to_slot(s, f, 0), -1);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("[movie] audio frame of 6 channels refused (configured 2)\n"));
    av_frame_free(&f);
    avcodec_parameters_free(&par);
}

// The packet is copied from inside the input buffer only.
TEST(MovieDecoder, PacketsStayInsideTheInputBuffer) {
    Video1080 v;
    testing::internal::CaptureStderr();
    EXPECT_EQ(call_slot(v.p.cpu, v.p.decoder, kSend, 0, MOVIE_VIDEO_INPUT_BYTES, 100, 0, 0), 0u);
    EXPECT_EQ(call_slot(v.p.cpu, v.p.decoder, kSend, 0, (uint64_t)-8, 100, 0, 0), 0u);
    EXPECT_EQ(call_slot(v.p.cpu, v.p.decoder, kSend, 0, MOVIE_VIDEO_INPUT_BYTES - 10, 0x7FFFFFFF, 0, 0), 0u);
    EXPECT_EQ(call_slot(v.p.cpu, v.p.decoder, kSend, 9, 0, 100, 0, 0), 0u);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("[movie] packet at offset 4194304 outside the input buffer of 4194304 bytes\n"));
    EXPECT_THAT(log, HasSubstr("[movie] packet at offset -8 outside"));
}

TEST(MovieDecoder, StopClearsTheEventsOnce) {
    Player p;
    make_player(p);
    g_signals.clear(), g_clears.clear();
    testing::internal::CaptureStderr();
    call_slot(p.cpu, p.decoder, kStop);
    call_slot(p.cpu, p.decoder, kStop);
    EXPECT_EQ(count_of(testing::internal::GetCapturedStderr(), "[movie] decoder audio stopped\n"), 1);
    EXPECT_EQ(g_clears.size(), 4u);
    for (auto &[event, n] : g_clears) EXPECT_EQ(n, 1) << std::hex << event;
    EXPECT_TRUE(g_signals.empty()); // nothing is set while stopped
    call_slot(p.cpu, p.decoder, kStart);
    EXPECT_EQ(g_signals[0x7012340000ull], 1);
    call_slot(p.cpu, p.decoder, kRelease, 0);
    EXPECT_EQ(g_signals[0x7012340000ull], 2);
    EXPECT_EQ(g_signals.count(0x7012340100ull), 0u);
}

TEST(MovieDecoder, ConfigureWithoutATrackFails) {
    Player p;
    make_player(p);
    uint64_t media = new_media(p.cpu);
    testing::internal::CaptureStderr();
    EXPECT_EQ(call_slot(p.cpu, p.decoder, kConfigure, media), 1u);
    MediaTable table{};
    AVCodecParameters *par = avcodec_parameters_alloc();
    par->codec_type = AVMEDIA_TYPE_VIDEO, par->codec_id = AV_CODEC_ID_NONE;
    table.codecpar = par;
    EXPECT_FALSE(movie_decoder_configure(p.state(), &table));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("[movie] Configure without codec parameters\n"));
    EXPECT_THAT(log, HasSubstr("[movie] cannot open decoder\n"));
    avcodec_parameters_free(&par);
    // Destruction gives the buffers back to the pool; a second one finds nothing to do.
    Video1080 v;
    int before = movie_pool_count();
    call_slot(v.p.cpu, v.p.decoder, kDtor);
    EXPECT_EQ(movie_pool_count(), std::min(before + 10, MOVIE_POOL_BLOCKS));
    call_slot(v.p.cpu, v.p.decoder, kDtor);
    EXPECT_EQ(movie_pool_count(), std::min(before + 10, MOVIE_POOL_BLOCKS));
}

// The row describes the output into its MediaData as well; slot 13 does not.
TEST(MovieDecoder, GetOutputRowDescribesTheOutput) {
    Video1080 v;
    v.frame();
    uint64_t buffer = hle_alloc(sizeof(MovieBuffer)), media = new_media(v.p.cpu);
    EXPECT_EQ(call_slot(v.p.cpu, v.p.decoder, kGetOut, 0, buffer, media), 0u);
    EXPECT_EQ(movie_media_table(media)->count, 0);
    EXPECT_EQ(call_row(v.p.cpu, kGetOutputRow, v.p.decoder, 0, buffer, media), 0u);
    const char *mime = nullptr;
    EXPECT_TRUE(movie_media_find_text(movie_media_table(media), "mime", &mime));
    EXPECT_STREQ(mime, "video/raw");
    EXPECT_EQ(reinterpret_cast<MovieBuffer *>(buffer)->size, 3125760);
    EXPECT_EQ(call_row(v.p.cpu, kGetOutputRow, v.p.decoder, 6, buffer, media), 1u);
}

// Movies played on several threads at once share the extractor lock, the guest block
// pool and the counters; each still comes out whole.
TEST(MovieDecoder, SeveralMoviesAtOnce) {
    reserve_window();
    const char *clips[] = {"vp9_vorbis6.webm", "vp8_opus.webm", "h264_aac_text.mp4", "vp9_odd.webm"};
    uint64_t frames_before = g_movie_counters.frames.load();
    size_t got[4] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            GameReader reader;
            Player p;
            uint64_t extractor = start(p, reader, clips[t], 0);
            got[t] = play(p, extractor, 0).outputs.size();
            call_slot(p.cpu, p.decoder, kDtor);
            call_row(p.cpu, "_ZN5movie9ExtractorD1Ev", extractor);
        });
    }
    for (std::thread &t : threads) t.join();
    for (int t = 0; t < 4; t++) EXPECT_EQ(got[t], 10u) << clips[t];
    EXPECT_GE(g_movie_counters.frames.load() - frames_before, 40u);
}

} // namespace
