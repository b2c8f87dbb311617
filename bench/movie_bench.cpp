// The movie player's costs: the decoder's whole send, acquire, get and release loop
// over 1080p H.264 and VP9 clips (frames per second, beside
// `ffmpeg -threads 2 -benchmark -i CLIP -f null -`), and the packed NV12 copy of one
// 1080p picture into a buffer of the game's. The clips (2 s at 30 fps) are made with
// ffmpeg into /tmp at the first run.
#include "hle/movie_decoder.h"
#include "hle/movie_extractor.h"
#include "layout.h"
#include "log.h"
#include "plat.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// The static initialiser silences the log and reserves the guest window once. Later calls return
// that first result, so a failed reservation is not tried again.
bool ready() {
    static bool reserved = (log_quiet(true), plat_reserve_guest(GUEST_WINDOW_LO, GUEST_WINDOW_HI));
    return reserved;
}

// Returns the clip's path, or an empty string if ffmpeg fails. A file that exists and is not empty
// is reused by name alone, so after changing the codec options the old clip must be deleted for
// them to take effect.
std::string make_clip(const char *name, const char *codec) {
    std::string path = std::string("/tmp/quill_movie_bench_") + name;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return path;
    std::string command = std::string("ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                                      "testsrc2=size=1920x1080:rate=30:duration=2 -pix_fmt yuv420p ") +
                          codec + " " + path;
    if (system(command.c_str()) != 0) return "";
    return path;
}

// The whole clip is held in memory, so that disk reads stay out of the timed loop. A file that
// cannot be opened gives an empty string, which loop_over treats as a failure.
std::string read_all(const std::string &path) {
    std::string bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return bytes;
    char chunk[65536];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.append(chunk, n);
    fclose(f);
    return bytes;
}

// The extractor's read callback, with the clip's string as opaque. A position outside the clip
// reads 0 bytes, and a read across the end is shortened: 20 bytes asked for at position 90 of 100
// give 10.
int64_t read_bytes(void *opaque, int64_t position, uint8_t *to, int64_t count) {
    const auto *bytes = static_cast<const std::string *>(opaque);
    if (position < 0 || (uint64_t)position >= bytes->size()) return 0;
    int64_t n = std::min<int64_t>(count, (int64_t)bytes->size() - position);
    memcpy(to, bytes->data() + position, (size_t)n);
    return n;
}

// Every ready output taken, described and given back; the pictures counted.
void drain(GuestCpu *cpu, DecoderState *d, int64_t *frames, bool *ended) {
    int index, remaining;
    int64_t time;
    uint32_t flags;
    MovieBuffer buffer;
    while (movie_decoder_acquire_output(d, &index, &time, &flags, &remaining)) {
        buffer = {};
        movie_decoder_get_output(d, index, &buffer);
        if (flags & MOVIE_FLAG_END)
            *ended = true;
        else
            ++*frames;
        movie_decoder_release_output(cpu, d, index);
    }
}

// One pass over the clip's video track, as the game drives the decoder.
int64_t play(const std::string &bytes) {
    GuestCpu cpu{};
    auto *ex = static_cast<ExtractorState *>(calloc(1, sizeof(ExtractorState)));
    // The reader points into bytes and lives on this stack frame, so both outlast the extractor,
    // which is closed before the return. The const_cast only fits the field's type: read_bytes
    // treats the string as const.
    MovieHostReader reader{const_cast<std::string *>(&bytes), (int64_t)bytes.size(), read_bytes};
    int64_t frames = 0;
    if (movie_open_host(ex, &reader, "bench")) {
        MediaTable table{};
        // make_clip feeds ffmpeg a single video source, so track 0 is the picture track.
        movie_track_config(ex, 0, &table);
        movie_select_track(ex, 0);
        // Stands in for the decoder object in the game's memory. Its address, passed as an
        // integer, is also the key by which the state is found again.
        uint64_t object[2] = {};
        movie_decoder_new(reinterpret_cast<uint64_t>(object));
        DecoderState *d = movie_decoder_state(reinterpret_cast<uint64_t>(object));
        movie_decoder_configure(d, &table);
        bool ended = false;
        uint64_t track;
        while (movie_packet_track(&cpu, ex, &track)) {
            // While no input buffer is free, the finished outputs are taken and given back, since
            // nothing else in this loop does so.
            int index, free_after;
            while (!movie_decoder_acquire_input(d, &index, &free_after)) drain(&cpu, d, &frames, &ended);
            MovieBuffer in{};
            // The packet is read straight into the decoder's own input buffer; movie_packet_read
            // fills in the offset and size that are then sent.
            in.base = d->inputs[index], in.capacity = (uint64_t)d->input_bytes;
            int64_t time = 0;
            movie_packet_time(&cpu, ex, &time);
            movie_packet_read(&cpu, ex, &in);
            movie_decoder_send(&cpu, d, index, in.offset, in.size, time, 0);
            // Time and data are those of the current packet, so the advance has to come after
            // both.
            movie_packet_advance(ex);
            drain(&cpu, d, &frames, &ended);
        }
        int index, free_after;
        while (!movie_decoder_acquire_input(d, &index, &free_after)) drain(&cpu, d, &frames, &ended);
        // An empty input with the end flag closes the stream. The flag comes back on an output,
        // where drain sets ended.
        movie_decoder_send(&cpu, d, index, 0, 0, 0, MOVIE_FLAG_END);
        // The number of tries is limited, so an end that never arrives cannot hold this loop
        // forever; the pictures counted so far are still returned.
        for (int i = 0; i < 1000 && !ended; i++) drain(&cpu, d, &frames, &ended);
        movie_decoder_destroy(&cpu, d);
        movie_media_clear(&table);
    }
    // Reached also when the clip could not be opened, in which case the frame count is 0.
    movie_extractor_close(&cpu, ex);
    free(ex);
    return frames;
}

void loop_over(benchmark::State &state, const char *name, const char *codec) {
    if (!ready()) {
        state.SkipWithError("the guest window cannot be reserved");
        return;
    }
    std::string path = make_clip(name, codec);
    std::string bytes = path.empty() ? "" : read_all(path);
    if (bytes.empty()) {
        state.SkipWithError("ffmpeg could not make the clip");
        return;
    }
    int64_t frames = 0;
    // Frames add up over all passes and kIsRate divides them by the elapsed time: ten passes of 60
    // frames in 2 s show as 300 fps.
    for (auto _ : state) frames += play(bytes);
    state.counters["fps"] = benchmark::Counter((double)frames, benchmark::Counter::kIsRate);
    state.SetLabel(path);
}

void BM_DecoderLoopH264(benchmark::State &state) { loop_over(state, "h264.mp4", "-c:v libx264 -preset veryfast"); }
void BM_DecoderLoopVp9(benchmark::State &state) {
    loop_over(state, "vp9.webm", "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -row-mt 1");
}
// Wall time is used because the main thread's CPU time would leave out decoding done on other
// threads.
BENCHMARK(BM_DecoderLoopH264)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_DecoderLoopVp9)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The picture copied packed (rows of the width) out of a 1080p output buffer.
void BM_PackedCopy1080p(benchmark::State &state) {
    if (!ready()) {
        state.SkipWithError("the guest window cannot be reserved");
        return;
    }
    // The parameters are written by hand, so no clip is needed. The decoder is configured but
    // never sent a packet: the copy takes whatever output buffer 0 holds, as only its size matters
    // here.
    AVCodecParameters *par = avcodec_parameters_alloc();
    par->codec_type = AVMEDIA_TYPE_VIDEO, par->codec_id = AV_CODEC_ID_H264, par->width = 1920, par->height = 1080;
    MediaTable table{};
    table.codecpar = par;
    uint64_t object[2] = {};
    movie_decoder_new(reinterpret_cast<uint64_t>(object));
    DecoderState *d = movie_decoder_state(reinterpret_cast<uint64_t>(object));
    movie_decoder_configure(d, &table);
    // NV12 has a full-size luma plane and a half-height plane of interleaved chroma: 1920 * 1620 =
    // 3,110,400 bytes.
    std::vector<uint8_t> game(1920 * (1080 + 540));
    for (auto _ : state) {
        movie_copy_packed(d, 0, game.data());
        benchmark::DoNotOptimize(game.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)game.size());
    avcodec_parameters_free(&par);
}
BENCHMARK(BM_PackedCopy1080p)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
