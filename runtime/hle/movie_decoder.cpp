// movie::Decoder on FFmpeg: decoding inside the game's send call, frames into the six
// output buffers (or a pending queue while none is free), the game's events.
#include "hle/movie_decoder.h"

#include "dispatch.h"
#include "env.h"
#include "log.h"
#include "plat.h"
#include "vk/present.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <cstdlib>
#include <cstring>
#include <emmintrin.h>

// Shared by every decoder in the process and raised without the decoder's lock.
// movie_decoder_acquire_input prints the totals.
MovieCounters g_movie_counters;

namespace {

#if defined(__SANITIZE_THREAD__)
#define MOVIE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MOVIE_TSAN 1
#endif
#endif
#ifdef MOVIE_TSAN
// FFmpeg's worker threads hand frames over with atomics that ThreadSanitizer cannot
// see in the uninstrumented library: such builds decode on the calling thread alone.
constexpr bool kCodecThreads = false;
#else
constexpr bool kCodecThreads = true;
#endif

// One refusal line in 50: the line is printed when the count before the call is 0, 50, 100 and so
// on.
constexpr int kRefusalEvery = 50;
constexpr int kGetLines = 6;
// One budget for the whole process, spent through frame_line(): eight lines shared by odd frames,
// unconvertible formats and bad packet offsets.
constexpr int kFrameLines = 8; // refused frames, full queues
// The 5.1 order of the Vorbis decoder (front-left, front-right, centre, LFE, back-left,
// back-right) as the console's mixer takes it.
constexpr int kVorbis51[6] = {0, 2, 1, 4, 5, 3};

const char *kSignalSymbol = "_ZN2nn2os11SignalEventEPNS0_9EventTypeE";
const char *kClearSymbol = "_ZN2nn2os10ClearEventEPNS0_9EventTypeE";

std::mutex s_vtable_lock;
// Zero until the first decoder is constructed. Read and written under s_vtable_lock, then shared
// by later objects.
uint64_t s_decoder_vtable;
// Guest addresses of the event functions; zero means that the symbol has to be looked up.
std::atomic<uint64_t> s_signal_fn{0}, s_clear_fn{0};
std::atomic<int64_t> s_last_stats_ns{0};
std::atomic<uint64_t> s_refusals{0};
std::atomic<int> s_get_lines{0}, s_frame_lines{0};
// -1 means that the budget of send lines has not been loaded yet. The first timed send replaces it
// with the number from the environment, and later sends count it down to zero.
std::atomic<int64_t> s_timing_left{-1};
std::atomic<int64_t> s_last_send_ns{0};

// Treats a guest address as a host pointer, as the entry points do with the pointers in their
// registers. The index counts 8-byte words, so index 1 is at byte 8.
uint64_t &word(uint64_t object, int index) { return reinterpret_cast<uint64_t *>(object)[index]; }
// Rounds up to the next multiple of 16 and leaves multiples alone: 1080 gives 1088, 1920 stays
// 1920.
int align16(int n) { return (n + 15) & ~15; }

bool timing_on() {
    static const bool on = env_defined("VXRECOMP_MOVIE_TIMING");
    return on;
}

bool frame_line() { return s_frame_lines.fetch_add(1) < kFrameLines; }

// Calls one of the game's event functions on the calling thread's context.
void event_call(GuestCpu *cpu, uint64_t function, uint64_t event) {
    // x0 to x7 are put back after the guest function returns, because entry points may still need
    // their arguments and the event call overwrites x0 with the event's address and then its own
    // result.
    uint64_t saved[8];
    memcpy(saved, cpu->x, sizeof saved);
    cpu->x[0] = event;
    guest_call(cpu, function);
    memcpy(cpu->x, saved, sizeof saved);
}

// An address given through movie_set_event_functions wins over the symbol lookup.
uint64_t signal_function() {
    uint64_t fn = s_signal_fn.load();
    return fn ? fn : guest_sym(kSignalSymbol);
}

uint64_t clear_function() {
    uint64_t fn = s_clear_fn.load();
    if (!fn) {
        fn = guest_sym(kClearSymbol);
        // Kept so that later clears skip the symbol lookup.
        s_clear_fn.store(fn);
    }
    return fn;
}

// Takes the decoder's lock itself. The mutex is not recursive, so a caller must have let go of it
// first, or the thread blocks on itself. That is why send, release and start close their locked
// block before signalling. Index 0 is raised when input may be accepted again, index 1 when output
// was produced. A stopped decoder or an unregistered (zero) event raises nothing.
void signal_event(GuestCpu *cpu, DecoderState *s, int k) {
    std::lock_guard<std::mutex> hold(s->lock);
    if (!s->stopped && s->events[k]) event_call(cpu, signal_function(), s->events[k]);
}

int free_outputs(const DecoderState *s) {
    int n = 0;
    for (int i = 0; i < MOVIE_OUTPUTS; i++) n += !s->output_busy[i];
    return n;
}

// Searches round-robin from where the last search ended, so buffers are reused in turn. With six
// outputs, rotate at 4 and buffer 4 busy, it returns 5 and sets rotate to 0. The buffer is not
// marked busy here: push_ready does that once the contents are written. Returns -1 when none is
// free. The caller holds the lock.
int find_free_output(DecoderState *s) {
    for (int k = 0; k < MOVIE_OUTPUTS; k++) {
        int i = (s->rotate + k) % MOVIE_OUTPUTS;
        if (!s->output_busy[i]) {
            s->rotate = (i + 1) % MOVIE_OUTPUTS;
            return i;
        }
    }
    return -1;
}

// Marks the buffer busy and queues it for movie_decoder_acquire_output. It stays busy after the
// game has taken it from the queue, until movie_decoder_release_output clears the flag. The caller
// holds the lock.
void push_ready(DecoderState *s, int index, int64_t time, int32_t flags, int32_t bytes) {
    s->output_busy[index] = 1;
    s->output_fill[index] = bytes;
    if (s->ready_count < MOVIE_OUTPUTS) s->ready[s->ready_count++] = {index, time, flags};
}

// ---- Conversion into an output buffer -------------------------------------------------

bool audio_frame_fits(const DecoderState *s, const AVFrame *f) {
    // Also keeps a channel count of zero away from audio_to, which divides by it.
    if (f->ch_layout.nb_channels != s->channels || s->channels <= 0) {
        if (frame_line())
            rt_log("[movie] audio frame of %d channels refused (configured %d)\n", f->ch_layout.nb_channels,
                   s->channels);
        return false;
    }
    return true;
}

// Turns planar float samples into interleaved 16-bit ones and returns the bytes written. The
// channel count must have passed audio_frame_fits.
int32_t audio_to(const DecoderState *s, const AVFrame *f, uint8_t *out) {
    int channels = s->channels;
    int samples = f->nb_samples;
    // Samples per channel that fit, at two bytes each: a 4096-byte buffer with 2 channels holds
    // 1024. Samples beyond that are cut off.
    int most = s->output_bytes / (channels * 2);
    if (samples > most) samples = most;
    if (samples < 0) samples = 0;
    auto *to = reinterpret_cast<int16_t *>(out);
    // Other sample formats become silence of the same length, so the buffer still covers the
    // frame's playing time.
    if (f->format != AV_SAMPLE_FMT_FLTP) {
        memset(to, 0, (size_t)samples * channels * 2);
        return samples * channels * 2;
    }
    bool reorder = s->vorbis && channels == 6;
    for (int c = 0; c < channels; c++) {
        // The table is indexed by output channel and names the source plane: output channel 1
        // reads plane 2, the centre. extended_data is used because FFmpeg's data array holds just
        // eight planes, and further channels are reachable here alone.
        const float *from = reinterpret_cast<const float *>(f->extended_data[reorder ? kVorbis51[c] : c]);
        int16_t *o = to + c;
        for (int i = 0; i < samples; i++, o += channels) {
            // Clamped before scaling, since a float outside the 16-bit range has no defined
            // conversion. 1.0 becomes 32767, -1.0 becomes -32767, and 0.5 is cut to 16383.
            float v = from[i];
            v = v > 1.0f ? 1.0f : v < -1.0f ? -1.0f : v;
            *o = (int16_t)(v * 32767.0f);
        }
    }
    return samples * channels * 2;
}

// True when the picture needs no change of range or sampling, so its planes can be copied as they
// are. Full-range pictures go through convert_to_nv12, which brings them to limited range.
bool plain_420(const AVFrame *f) {
    return f->format == AV_PIX_FMT_YUV420P && f->color_range != AVCOL_RANGE_JPEG && f->data[0] && f->data[1] &&
           f->data[2];
}

// Odd sizes round the chroma up: the last row and column pair are the picture's own.
void copy_420(const DecoderState *s, const AVFrame *f, uint8_t *out) {
    // Writes NV12: the luma rows, then interleaved U and V starting after aligned_height rows, not
    // after the visible height. At 1920x1080 the chroma begins at 1088 * 1920 = 2088960. The frame
    // must already have the configured size, which movie_frame_to_slot checks.
    int w = s->width, h = s->height, stride = s->stride;
    for (int y = 0; y < h; y++) memcpy(out + (size_t)y * stride, f->data[0] + (ptrdiff_t)y * f->linesize[0], w);
    uint8_t *uv = out + (size_t)s->aligned_height * stride;
    // A width of 5 gives 3 pairs, so 6 bytes are written per chroma row. This stays inside the row
    // because the stride is rounded up to 16.
    int rows = (h + 1) / 2, pairs = (w + 1) / 2;
    for (int y = 0; y < rows; y++) {
        const uint8_t *u = f->data[1] + (ptrdiff_t)y * f->linesize[1];
        const uint8_t *v = f->data[2] + (ptrdiff_t)y * f->linesize[2];
        uint8_t *o = uv + (size_t)y * stride;
        int x = 0;
        // 16 pairs at a time: the interleave is most of the copy's cost at 1080p.
        for (; x + 16 <= pairs; x += 16) {
            __m128i us = _mm_loadu_si128(reinterpret_cast<const __m128i *>(u + x));
            __m128i vs = _mm_loadu_si128(reinterpret_cast<const __m128i *>(v + x));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(o + 2 * x), _mm_unpacklo_epi8(us, vs));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(o + 2 * x + 16), _mm_unpackhi_epi8(us, vs));
        }
        // The pairs left over from the 16-wide steps: a width of 1000 has 500 pairs, of which 31
        // steps handle 496 and this loop 4. The vector loop stops early so that it does not read
        // or write beyond the row's pairs.
        for (; x < pairs; x++) o[2 * x] = u[x], o[2 * x + 1] = v[x];
    }
}

// The slow path for pictures that plain_420 turns down: swscale writes the same layout as
// copy_420, with the same strides and chroma offset. False means that the output must not be
// queued.
bool convert_to_nv12(DecoderState *s, const AVFrame *f, uint8_t *out) {
    auto format = (AVPixelFormat)f->format;
    if (format == AV_PIX_FMT_NONE || !sws_isSupportedInput(format)) {
        if (frame_line()) rt_log("[movie] picture format %d cannot be converted\n", f->format);
        return false;
    }
    // Reuses the context while size and format stay the same and otherwise frees it and makes a
    // new one. The result must go back into s->scale even when it is null, as the old pointer may
    // be gone.
    s->scale = sws_getCachedContext(s->scale, s->width, s->height, format, s->width, s->height, AV_PIX_FMT_NV12,
                                    SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!s->scale) {
        if (frame_line()) rt_log("[movie] picture format %d cannot be converted\n", f->format);
        return false;
    }
    // The current settings are read first so that the range can be changed while the matrices,
    // brightness, contrast and saturation go back unaltered. A context that does not report them
    // is used as it is.
    int *inv = nullptr, *table = nullptr, src_range = 0, dst_range = 0, brightness = 0, contrast = 0, saturation = 0;
    if (sws_getColorspaceDetails(s->scale, &inv, &src_range, &table, &dst_range, &brightness, &contrast,
                                 &saturation) >= 0) {
        // Source range: full for JPEG-range frames and the YUVJ formats, and below for RGB as
        // well. The destination is set to 0, limited range, so the output matches what copy_420
        // passes through.
        int full = f->color_range == AVCOL_RANGE_JPEG || format == AV_PIX_FMT_YUVJ420P ||
                   format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P;
        const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(format);
        if (d && (d->flags & AV_PIX_FMT_FLAG_RGB)) full = 1;
        sws_setColorspaceDetails(s->scale, inv, full, table, 0, brightness, contrast, saturation);
    }
    uint8_t *planes[4] = {out, out + (size_t)s->aligned_height * s->stride, nullptr, nullptr};
    int strides[4] = {s->stride, s->stride, 0, 0};
    // swscale returns the number of rows written; fewer than the full height counts as failure.
    return sws_scale(s->scale, f->data, f->linesize, 0, s->height, planes, strides) == s->height;
}

// ---- Guest entry points ---------------------------------------------------------------

DecoderState *state_of(GuestCpu *cpu) { return movie_decoder_state(cpu->x[0]); }

// Entry points take their arguments from x0 upwards, with the object in x0, and leave the result
// there. state_of therefore has to run before x0 is overwritten. Where a call can fail, 0 means
// success and 1 failure.
void decoder_ctor(GuestCpu *cpu) { movie_decoder_new(cpu->x[0]); }

void decoder_dtor(GuestCpu *cpu) {
    DecoderState *s = state_of(cpu);
    if (s) movie_decoder_destroy(cpu, s);
    cpu->x[0] = 0;
}

void decoder_configure(GuestCpu *cpu) {
    DecoderState *s = state_of(cpu);
    const MediaTable *table = movie_media_table(cpu->x[1]);
    cpu->x[0] = s && movie_decoder_configure(s, table) ? 0 : 1;
}

// Copies the event addresses out of the game's structure, so the structure itself is not needed
// later. The lock keeps a signal on another thread from seeing a half-written set.
void decoder_register_events(GuestCpu *cpu) {
    DecoderState *s = state_of(cpu);
    if (s && cpu->x[1]) {
        std::lock_guard<std::mutex> hold(s->lock);
        memcpy(s->events, reinterpret_cast<const void *>(cpu->x[1]), sizeof s->events);
    }
    cpu->x[0] = 0;
}

// Shared by two entry points that differ in the register holding the media object. The result is 0
// even when nothing was filled in.
void output_format_at(GuestCpu *cpu, uint64_t media) {
    DecoderState *s = state_of(cpu);
    MediaTable *table = movie_media_table(media);
    if (s && table) movie_output_format(s, table);
    cpu->x[0] = 0;
}
void decoder_output_format(GuestCpu *cpu) { output_format_at(cpu, cpu->x[1]); }
void decoder_output_format_x2(GuestCpu *cpu) { output_format_at(cpu, cpu->x[2]); }

void decoder_start(GuestCpu *cpu) {
    if (DecoderState *s = state_of(cpu)) movie_decoder_start(cpu, s);
    cpu->x[0] = 0;
}

void decoder_stop(GuestCpu *cpu) {
    if (DecoderState *s = state_of(cpu)) movie_decoder_stop(cpu, s);
    cpu->x[0] = 0;
}

void decoder_nothing(GuestCpu *cpu) { cpu->x[0] = 0; }

// The two results are written on success alone; on refusal the game's variables keep their values.
// Null result pointers are skipped.
void decoder_acquire_input(GuestCpu *cpu) {
    DecoderState *s = state_of(cpu);
    int index = 0, free_after = 0;
    bool ok = s && movie_decoder_acquire_input(s, &index, &free_after);
    if (ok && cpu->x[1]) *reinterpret_cast<int32_t *>(cpu->x[1]) = index;
    if (ok && cpu->x[2]) *reinterpret_cast<int32_t *>(cpu->x[2]) = free_after;
    cpu->x[0] = ok ? 0 : 1;
}

// Describes the input buffer by address and capacity; the game fills it in place and then names it
// by index in decoder_send. The index is sign-extended from 32 bits so that a negative one is
// caught by the range check.
void decoder_input_buffer(GuestCpu *cpu) {
    DecoderState *s = state_of(cpu);
    auto index = (int64_t)(int32_t)cpu->x[1];
    if (!s || !cpu->x[2] || index < 0 || index >= MOVIE_INPUTS) {
        cpu->x[0] = 1;
        return;
    }
    MovieBuffer &b = *reinterpret_cast<MovieBuffer *>(cpu->x[2]);
    std::lock_guard<std::mutex> hold(s->lock);
    b = {};
    b.base = s->inputs[index], b.capacity = (uint64_t)s->input_bytes;
    cpu->x[0] = 0;
}

void decoder_send(GuestCpu *cpu) {
    DecoderState *s = state_of(cpu);
    cpu->x[0] = s && movie_decoder_send(cpu, s, (int32_t)cpu->x[1], (int32_t)cpu->x[2], (int32_t)cpu->x[3],
                                        (int64_t)cpu->x[4], (uint32_t)cpu->x[5])
                    ? 0
                    : 1;
}

// x1 to x4 receive index, time, flags and the number of outputs still queued, and any of them may
// be null. Nothing is written when no output is ready.
void decoder_acquire_output(GuestCpu *cpu) {
    DecoderState *s = state_of(cpu);
    int index = 0, remaining = 0;
    int64_t time = 0;
    uint32_t flags = 0;
    bool ok = s && movie_decoder_acquire_output(s, &index, &time, &flags, &remaining);
    if (ok) {
        if (cpu->x[1]) *reinterpret_cast<int32_t *>(cpu->x[1]) = index;
        if (cpu->x[2]) *reinterpret_cast<int64_t *>(cpu->x[2]) = time;
        if (cpu->x[3]) *reinterpret_cast<uint32_t *>(cpu->x[3]) = flags;
        if (cpu->x[4]) *reinterpret_cast<int32_t *>(cpu->x[4]) = remaining;
        if (timing_on() && s->video)
            rt_log("[movie] take at frame %llu: video time %.1f ms (buffer %d, from %llx)\n",
                   (unsigned long long)renderer_present_count(), (double)time / 1000.0, index,
                   (unsigned long long)cpu->x[30]);
    }
    cpu->x[0] = ok ? 0 : 1;
}

// Leaves x0 alone, which decoder_get_output_row relies on when it looks the state up again
// afterwards.
bool get_output(GuestCpu *cpu) {
    DecoderState *s = state_of(cpu);
    if (!s || !cpu->x[2]) return false;
    bool ok = movie_decoder_get_output(s, (int32_t)cpu->x[1], reinterpret_cast<MovieBuffer *>(cpu->x[2]));
    if (ok && timing_on() && s->video && !s->packed)
        rt_log("[movie] get at frame %llu (buffer %d)\n", (unsigned long long)renderer_present_count(),
               (int)(int32_t)cpu->x[1]);
    return ok;
}

// The format is filled in after the buffer, because movie_decoder_get_output may switch the
// decoder to packed layout, and the strides and offsets reported must describe the picture just
// handed out.
void decoder_get_output_row(GuestCpu *cpu) {
    bool ok = get_output(cpu);
    DecoderState *s = state_of(cpu);
    if (ok && cpu->x[3])
        if (MediaTable *table = movie_media_table(cpu->x[3])) movie_output_format(s, table);
    cpu->x[0] = ok ? 0 : 1;
}

void decoder_get_output_slot(GuestCpu *cpu) { cpu->x[0] = get_output(cpu) ? 0 : 1; }

// For video, gives the size without row padding, 1920 * (1080 + 540) = 3110400 bytes at 1080p, and
// marks the decoder packed, so asking for the size changes what movie_output_format reports from
// then on. Audio reports the whole output buffer.
void decoder_size_query(GuestCpu *cpu) {
    DecoderState *s = state_of(cpu);
    int64_t size = 0;
    if (s) {
        std::lock_guard<std::mutex> hold(s->lock);
        if (s->video) {
            size = (int64_t)s->width * (s->height + (s->height + 1) / 2);
            s->packed = 1;
        } else {
            size = s->output_bytes;
        }
    }
    if (cpu->x[1]) *reinterpret_cast<int32_t *>(cpu->x[1]) = (int32_t)size;
    if (cpu->x[2]) *reinterpret_cast<int32_t *>(cpu->x[2]) = 256;
    cpu->x[0] = 0;
}

// Unlike decoder_size_query, this gives the size of the padded output buffer along with the number
// of outputs, and leaves the packed flag as it is.
void decoder_output_size(GuestCpu *cpu) {
    DecoderState *s = state_of(cpu);
    int32_t size = 0;
    if (s) {
        std::lock_guard<std::mutex> hold(s->lock);
        size = s->output_bytes;
    }
    if (cpu->x[1]) *reinterpret_cast<int32_t *>(cpu->x[1]) = size;
    if (cpu->x[2]) *reinterpret_cast<int32_t *>(cpu->x[2]) = MOVIE_OUTPUTS;
    cpu->x[0] = 0;
}

void decoder_release_output(GuestCpu *cpu) {
    DecoderState *s = state_of(cpu);
    if (s) {
        if (timing_on() && s->video) {
            // x29 is the AArch64 frame pointer, and the saved return address lies 8 bytes above
            // the saved frame pointer it points to. It is used for the log line alone and stays 0
            // without a frame.
            uint64_t frame = cpu->x[29], caller = 0;
            if (frame) plat_peek(reinterpret_cast<const void *>(frame + 8), &caller, 8);
            rt_log("[movie] release at frame %llu (buffer %d, from %llx, its caller %llx)\n",
                   (unsigned long long)renderer_present_count(), (int)(int32_t)cpu->x[1],
                   (unsigned long long)cpu->x[30], (unsigned long long)caller);
        }
        movie_decoder_release_output(cpu, s, (int32_t)cpu->x[1]);
    }
    cpu->x[0] = 0;
}

// Order matters: a position here is the virtual function's position in the table that the game
// calls through. The first two entries are the destructor pair of the C++ ABI. Some slots differ
// from the functions bound by symbol at the end: the buffer slot ignores x3, the size slot reports
// the packed size, and the last slot takes its media object from x2.
const GuestFn kDecoderSlots[19] = {
    decoder_dtor,           decoder_dtor,          decoder_configure,       decoder_register_events,
    decoder_output_format,  decoder_start,         decoder_stop,            decoder_nothing,
    decoder_nothing,        decoder_acquire_input, decoder_input_buffer,    decoder_send,
    decoder_acquire_output, decoder_get_output_slot, decoder_size_query,    decoder_release_output,
    decoder_nothing,        movie_unimplemented,   decoder_output_format_x2,
};

} // namespace

// ---- Construction and configuration ---------------------------------------------------

DecoderState *movie_decoder_state(uint64_t object) {
    // The constructor keeps the state's address in the object's second word. Null for a null
    // object, so entry points test the result.
    return object ? reinterpret_cast<DecoderState *>(word(object, 1)) : nullptr;
}

// The object needs room for two 8-byte words: the table address and the state pointer. The table
// is built once under its lock, even if two decoders are constructed at the same time.
void movie_decoder_new(uint64_t object) {
    {
        std::lock_guard<std::mutex> hold(s_vtable_lock);
        if (!s_decoder_vtable) s_decoder_vtable = movie_vtable_build("Decoder", kDecoderSlots, 19);
    }
    word(object, 0) = s_decoder_vtable;
    word(object, 1) = reinterpret_cast<uint64_t>(new DecoderState{});
}

// Giving zero for either function brings back the lookup by symbol.
void movie_set_event_functions(uint64_t signal, uint64_t clear) {
    s_signal_fn.store(signal);
    s_clear_fn.store(clear);
}

// Opens the new codec completely before touching the old one, so a failed call returns 0 and
// leaves the earlier configuration in place. On success it sets the picture or sound layout and
// makes the buffers match it.
int movie_decoder_configure(DecoderState *s, const MediaTable *table) {
    if (!table || !table->codecpar) {
        rt_log("[movie] Configure without codec parameters\n");
        return 0;
    }
    static const int threads = (int)env_int("VXRECOMP_MOVIE_THREADS", 2);
    const AVCodecParameters *par = table->codecpar;
    std::lock_guard<std::mutex> hold(s->lock);
    const AVCodec *codec = avcodec_find_decoder(par->codec_id);
    AVCodecContext *ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    bool ok = ctx && avcodec_parameters_to_context(ctx, par) >= 0;
    if (ok) {
        // A thread setting of zero or less falls back to 2. FFmpeg reads the count while opening,
        // so it has to be set before avcodec_open2.
        ctx->thread_count = !kCodecThreads ? 1 : threads > 0 ? threads : 2;
        ok = avcodec_open2(ctx, codec, nullptr) == 0;
    }
    if (!ok) {
        avcodec_free_context(&ctx);
        rt_log("[movie] cannot open decoder\n");
        return 0;
    }
    avcodec_free_context(&s->codec); // a second Configure replaces the first
    s->codec = ctx;
    if (!s->frame) s->frame = av_frame_alloc();
    if (!s->packet) s->packet = av_packet_alloc();
    s->video = par->codec_type == AVMEDIA_TYPE_VIDEO;
    s->vorbis = par->codec_id == AV_CODEC_ID_VORBIS;
    s->width = par->width, s->height = par->height;
    s->stride = align16(par->width), s->aligned_height = align16(par->height);
    s->sample_rate = par->sample_rate, s->channels = par->ch_layout.nb_channels;
    int input_bytes = s->video ? MOVIE_VIDEO_INPUT_BYTES : MOVIE_AUDIO_INPUT_BYTES;
    // Room for the padded luma plane and half as much chroma: 1920 * 1088 * 3 / 2 = 3133440 bytes
    // at 1080p. The 64-bit step keeps the product from overflowing before the division.
    int output_bytes = s->video ? (int)((int64_t)s->stride * s->aligned_height * 3 / 2) : MOVIE_AUDIO_OUTPUT_BYTES;
    for (int i = 0; i < MOVIE_INPUTS; i++) {
        // A buffer goes back to the pool with the size it was taken with, so input_bytes must
        // still hold the old value here. Buffers of the right size are kept, and empty places are
        // filled below.
        if (s->inputs[i] && s->input_bytes != input_bytes) movie_pool_give(s->inputs[i], s->input_bytes), s->inputs[i] = 0;
        if (!s->inputs[i]) s->inputs[i] = movie_pool_take(input_bytes);
    }
    for (int i = 0; i < MOVIE_OUTPUTS; i++) {
        if (s->outputs[i] && s->output_bytes != output_bytes)
            movie_pool_give(s->outputs[i], s->output_bytes), s->outputs[i] = 0;
        if (!s->outputs[i]) s->outputs[i] = movie_pool_take(output_bytes);
    }
    // Updated after both loops, which need the old sizes to return buffers.
    s->input_bytes = input_bytes, s->output_bytes = output_bytes;
    rt_log("[movie] decoder %s configured: %dx%d %d Hz %d ch\n", codec->name, s->width, s->height, s->sample_rate,
           s->channels);
    return 1;
}

// ---- Input ----------------------------------------------------------------------------

int movie_decoder_acquire_input(DecoderState *s, int *index, int *free_after) {
    MovieCounters &c = g_movie_counters;
    uint64_t before = c.acquire_in.load() + c.sends.load() + c.acquire_out.load() + c.release_out.load();
    c.acquire_in++;
    // True when this call brings the sum to a multiple of 200: 199 / 200 is 0 and 200 / 200 is 1.
    // The clock is read just then, and the compare-exchange below lets a single thread print, at
    // least one second after the last line.
    if ((before + 1) / 200 != before / 200) {
        int64_t now = (int64_t)plat_now_ns(), last = s_last_stats_ns.load();
        if (now - last >= 1000000000 && s_last_stats_ns.compare_exchange_strong(last, now))
            rt_log("[movie] acq_in %llu send %llu frames %llu acq_out %llu get_out %llu rel_out %llu\n",
                   (unsigned long long)c.acquire_in.load(), (unsigned long long)c.sends.load(),
                   (unsigned long long)c.frames.load(), (unsigned long long)c.acquire_out.load(),
                   (unsigned long long)c.get_out.load(), (unsigned long long)c.release_out.load());
    }
    std::lock_guard<std::mutex> hold(s->lock);
    int outputs_free = free_outputs(s);
    // Holds the game back while decoded frames wait in the pending queue or fewer than two outputs
    // are free. Without this, more packets would fill the queue, and movie_receive_frames drops
    // frames once it is full. The game can try again after event 0.
    if (outputs_free >= 2 && s->pending_count == 0) {
        for (int i = 0; i < MOVIE_INPUTS; i++) {
            if (s->input_used[i] || !s->inputs[i]) continue;
            s->input_used[i] = 1;
            int left = 0;
            for (int k = 0; k < MOVIE_INPUTS; k++) left += !s->input_used[k];
            *index = i;
            *free_after = left;
            return 1;
        }
    }
    if (s->video && timing_on()) {
        uint64_t n = s_refusals.fetch_add(1);
        if (n % kRefusalEvery == 0)
            rt_log("[movie] input refused (%llu so far): outputs free %d, pending %d\n", (unsigned long long)(n + 1),
                   outputs_free, s->pending_count);
    }
    return 0;
}

// Copies the packet, decodes, moves finished frames to the outputs and frees the input buffer, all
// under the lock; the events follow once it is released. Returns 1 even when the packet was
// refused, so the game's input loop goes on.
int movie_decoder_send(GuestCpu *cpu, DecoderState *s, int index, int offset, int size, int64_t time,
                       uint32_t flags) {
    g_movie_counters.sends++;
    uint64_t start = plat_now_ns();
    bool received = false, delivered = false;
    {
        std::lock_guard<std::mutex> hold(s->lock);
        bool valid_index = index >= 0 && index < MOVIE_INPUTS;
        if (s->codec && size > 0 && valid_index && s->inputs[index]) {
            // The game's offset and size are its own word: kept inside the input buffer.
            if (offset < 0 || offset >= s->input_bytes) {
                if (frame_line())
                    rt_log("[movie] packet at offset %d outside the input buffer of %d bytes\n", offset,
                           s->input_bytes);
            } else {
                // Cuts the packet at the buffer's end: offset 900 and size 200 in a 1000-byte
                // buffer leave 100 bytes. The offset was checked first, so the difference is at
                // least 1.
                if (size > s->input_bytes - offset) size = s->input_bytes - offset;
                // A packet of its own, so that FFmpeg's readers find zeroed padding past its end.
                if (av_new_packet(s->packet, size) == 0) {
                    memcpy(s->packet->data, reinterpret_cast<const uint8_t *>(s->inputs[index]) + offset, (size_t)size);
                    s->packet->pts = time;
                    avcodec_send_packet(s->codec, s->packet);
                    av_packet_unref(s->packet);
                }
            }
        }
        // The null packet tells FFmpeg to drain, which releases frames it held back for reordering
        // or threading. A packet carrying both data and this flag has had its data sent above. The
        // end mark is only noted here; movie_flush_pending queues it behind the last frame.
        if (s->codec && (flags & MOVIE_FLAG_END)) {
            avcodec_send_packet(s->codec, nullptr);
            received = movie_receive_frames(s, time);
            s->end_of_stream = 1;
            s->end_time = time;
        } else if (s->codec) {
            received = movie_receive_frames(s, time);
        }
        // Runs after receiving, so frames that had to wait, and the end mark, go out in this same
        // call if outputs are free.
        delivered = movie_flush_pending(s);
        // Freed even when the packet was refused, as the game would otherwise lose this input
        // buffer for good. The contents are no longer needed, since the packet holds a copy.
        if (valid_index) s->input_used[index] = 0;
        static const int64_t timing = env_int("VXRECOMP_MOVIE_TIMING", 0);
        if (s->video && timing > 0) {
            int64_t left = s_timing_left.load();
            // The first timed send loads the budget; if another thread was faster, its value is
            // read back instead. With a setting of 100, about the first hundred video sends are
            // printed. The fetch_sub test keeps threads racing for the last line from both
            // printing.
            if (left < 0) s_timing_left.compare_exchange_strong(left, timing), left = s_timing_left.load();
            if (left > 0 && s_timing_left.fetch_sub(1) > 0) {
                uint64_t now = plat_now_ns();
                int64_t last = s_last_send_ns.exchange((int64_t)now);
                rt_log("[movie] send at frame %llu (+%.1f ms): decode %.2f ms, outputs free %d, ready %d, pending %d\n",
                       (unsigned long long)renderer_present_count(), last ? (double)(now - last) / 1e6 : 0.0,
                       (double)(now - start) / 1e6, free_outputs(s), s->ready_count, s->pending_count);
            }
        }
    }
    signal_event(cpu, s, 0);
    if (received || delivered) signal_event(cpu, s, 1);
    return 1;
}

// ---- Frames ---------------------------------------------------------------------------

int movie_receive_frames(DecoderState *s, int64_t time) {
    // The caller holds the lock. Takes frames until FFmpeg has no more to give, placing each in an
    // output or the pending queue. The result says that something was decoded, not that it reached
    // an output: a refused or dropped frame counts too.
    if (!s->codec || !s->frame) return 0;
    int got = 0;
    while (avcodec_receive_frame(s->codec, s->frame) == 0) {
        got = 1;
        g_movie_counters.frames++;
        // Frames without a timestamp of their own take the caller's time, which is the packet's
        // time from send and 0 from movie_decoder_acquire_output.
        int64_t t = s->frame->pts != AV_NOPTS_VALUE ? s->frame->pts : time;
        // Goes straight to an output only while nothing is pending; otherwise it would overtake
        // older frames that are still waiting.
        if (s->pending_count == 0 && free_outputs(s) > 0) {
            movie_frame_to_slot(s, s->frame, t);
        } else if (s->pending_count < MOVIE_PENDING) {
            // The clone shares the picture data by reference count, so it stays valid after
            // s->frame is unreferenced for the next round. The queue owns it until
            // movie_flush_pending or destroy frees it.
            AVFrame *clone = av_frame_clone(s->frame);
            if (clone)
                s->pending[s->pending_count++] = {clone, t};
            else
                rt_log("[movie] output queue full, dropping frame\n");
        } else {
            rt_log("[movie] output queue full, dropping frame\n");
        }
        av_frame_unref(s->frame);
    }
    return got;
}

// The caller holds the lock. Moves waiting frames to free outputs, oldest first: with three
// pending and two outputs free, two move and one stays. Returns 1 if the game has something new to
// take, which tells the caller to raise event 1.
int movie_flush_pending(DecoderState *s) {
    int delivered = 0;
    while (s->pending_count > 0 && free_outputs(s) > 0) {
        MoviePending first = s->pending[0];
        memmove(s->pending, s->pending + 1, sizeof(MoviePending) * (size_t)(s->pending_count - 1));
        s->pending_count--;
        // A refused frame is gone as well: it would be refused again.
        if (movie_frame_to_slot(s, first.frame, first.time) > 0) delivered = 1;
        av_frame_free(&first.frame);
    }
    // The end of the stream uses an output of its own, with the end flag and zero bytes, and is
    // queued after the last pending frame. If no output is free, the mark stays set and a later
    // flush, such as the one on release, tries again.
    if (s->end_of_stream && s->pending_count == 0) {
        int i = find_free_output(s);
        if (i < 0) return delivered;
        push_ready(s, i, s->end_time, MOVIE_FLAG_END, 0);
        s->end_of_stream = 0;
        delivered = 1;
    }
    return delivered;
}

// Returns 1 when the frame was queued, 0 when no output is free and -1 when it was refused. The
// size test protects the copies, which use the configured width and height for both the frame and
// the buffer. The caller holds the lock.
int movie_frame_to_slot(DecoderState *s, const AVFrame *f, int64_t time) {
    if (s->video) {
        if (f->width != s->width || f->height != s->height) {
            if (frame_line())
                rt_log("[movie] picture of %dx%d refused (configured %dx%d)\n", f->width, f->height, s->width,
                       s->height);
            return -1;
        }
    } else if (!audio_frame_fits(s, f)) {
        return -1;
    }
    // Put back if the conversion fails, so the unused buffer is still next in turn. It was not
    // marked busy, as that happens in push_ready.
    int saved_rotate = s->rotate;
    int index = find_free_output(s);
    if (index < 0) return 0;
    auto *out = reinterpret_cast<uint8_t *>(s->outputs[index]);
    int32_t bytes;
    if (s->video) {
        if (plain_420(f)) {
            copy_420(s, f, out);
        } else if (!convert_to_nv12(s, f, out)) {
            s->rotate = saved_rotate;
            return -1;
        }
        // Padded luma plus the chroma rows in use: 2088960 + 540 * 1920 = 3125760 bytes at 1080p,
        // slightly less than the buffer's size.
        bytes = s->aligned_height * s->stride + ((s->height + 1) / 2) * s->stride;
    } else {
        bytes = audio_to(s, f, out);
    }
    push_ready(s, index, time, 0, bytes);
    return 1;
}

// Removes the padding: rows become exactly width bytes and the chroma follows the visible height.
// At 1080p it moves from offset 2088960 to 1920 * 1080 = 2073600. The target needs room for the
// packed size, which movie_decoder_get_output checks.
void movie_copy_packed(const DecoderState *s, int index, uint8_t *to) {
    const auto *from = reinterpret_cast<const uint8_t *>(s->outputs[index]);
    int w = s->width, h = s->height;
    for (int y = 0; y < h; y++) memcpy(to + (size_t)y * w, from + (size_t)y * s->stride, (size_t)w);
    const uint8_t *uv = from + (size_t)s->aligned_height * s->stride;
    uint8_t *uv_to = to + (size_t)w * h;
    for (int y = 0; y < (h + 1) / 2; y++) memcpy(uv_to + (size_t)y * w, uv + (size_t)y * s->stride, (size_t)w);
}

// ---- Output ---------------------------------------------------------------------------

int movie_decoder_acquire_output(DecoderState *s, int *index, int64_t *time, uint32_t *flags, int *remaining) {
    g_movie_counters.acquire_out++;
    std::lock_guard<std::mutex> hold(s->lock);
    // With nothing queued, a running video decoder is asked once more for frames that the codec
    // has finished since the last send.
    if (s->video && s->ready_count == 0 && s->codec && !s->stopped) movie_receive_frames(s, 0);
    if (s->ready_count == 0) return 0;
    MovieReady first = s->ready[0];
    // Removes the entry from the queue but leaves the buffer busy, so decoding cannot overwrite it
    // while the game uses it. The remaining count excludes the entry just taken.
    memmove(s->ready, s->ready + 1, sizeof(MovieReady) * (size_t)(s->ready_count - 1));
    s->ready_count--;
    *index = first.index, *time = first.time, *flags = (uint32_t)first.flags, *remaining = s->ready_count;
    return 1;
}

// Either copies the picture into memory the game brought or points the game's Buffer at the
// decoder's own output. Neither way changes the ready queue or the busy flag, so the index still
// has to be released.
int movie_decoder_get_output(DecoderState *s, int index, MovieBuffer *b) {
    g_movie_counters.get_out++;
    if (index < 0 || index >= MOVIE_OUTPUTS) return 0;
    std::lock_guard<std::mutex> hold(s->lock);
    if (timing_on() && s->video && s_get_lines.fetch_add(1) < kGetLines)
        rt_log("[movie] GetOutputBuffer %d: the game's Buffer base %llx capacity %d size %d offset %d\n", index,
               (unsigned long long)b->base, (int)b->capacity, b->size, b->offset);
    uint64_t packed = (uint64_t)s->width * (uint64_t)(s->height + (s->height + 1) / 2);
    // A Buffer still describing one of the output buffers is described again, never
    // copied onto itself.
    bool own = b->base != 0;
    for (uint64_t out : s->outputs)
        if (out && b->base >= out && b->base < out + (uint64_t)s->output_bytes) own = false;
    // A copy needs video, memory outside the decoder's outputs and room for the whole unpadded
    // picture. It also sets the packed flag, so that movie_output_format reports the matching
    // stride and chroma offset.
    if (s->video && own && b->capacity >= packed && s->width && s->height && s->outputs[index]) {
        movie_copy_packed(s, index, reinterpret_cast<uint8_t *>(b->base));
        b->offset = 0;
        b->size = (int32_t)packed;
        s->packed = 1;
        return 1;
    }
    *b = {};
    // No copy: the game reads the output buffer itself, with its padding, and must be done with it
    // before releasing the index. The size is what push_ready recorded, which is 0 for the end
    // mark.
    b->base = s->outputs[index], b->capacity = (uint64_t)s->output_bytes, b->size = s->output_fill[index];
    return 1;
}

// Gives the buffer back and at once tries to fill it from the pending queue, which may also let a
// waiting end mark through. An index out of range frees nothing, but the queue is still flushed.
void movie_decoder_release_output(GuestCpu *cpu, DecoderState *s, int index) {
    g_movie_counters.release_out++;
    signal_event(cpu, s, 0);
    bool delivered;
    {
        std::lock_guard<std::mutex> hold(s->lock);
        if (index >= 0 && index < MOVIE_OUTPUTS) s->output_busy[index] = 0;
        delivered = movie_flush_pending(s);
    }
    if (delivered) signal_event(cpu, s, 1);
}

// The flag has to be cleared before the signal, because signal_event stays silent while the
// decoder is stopped. Event 0 then invites the game to send its first input.
void movie_decoder_start(GuestCpu *cpu, DecoderState *s) {
    {
        std::lock_guard<std::mutex> hold(s->lock);
        s->stopped = 0;
    }
    signal_event(cpu, s, 0);
}

// Does nothing on a second call. The codec, the buffers and the queued frames stay as they are;
// only signals are held back until the next start.
void movie_decoder_stop(GuestCpu *cpu, DecoderState *s) {
    std::lock_guard<std::mutex> hold(s->lock);
    if (s->stopped) return;
    s->stopped = 1;
    rt_log("[movie] decoder %s stopped\n", s->video ? "video" : "audio");
    // Calls event_call directly because the lock is already held here. The clears run under it, so
    // a signal from another thread cannot slip in after them.
    for (uint64_t event : s->events)
        if (event) event_call(cpu, clear_function(), event);
}

// Clears the table first, so entries from an earlier use do not survive. The values come from the
// configuration and the packed flag, not from the last frame.
void movie_output_format(DecoderState *s, MediaTable *table) {
    std::lock_guard<std::mutex> hold(s->lock);
    movie_media_clear(table);
    if (s->video) {
        movie_media_set_text(table, "mime", "video/raw");
        movie_media_set_number(table, "width", s->width);
        movie_media_set_number(table, "height", s->height);
        // Stride and chroma offset have to agree with the layout handed out: at 1080p the chroma
        // offset is 2073600 when packed and 2088960 when padded.
        movie_media_set_number(table, "nv12-y-stride", s->packed ? s->width : s->stride);
        movie_media_set_number(table, "nv12-y-offset", 0);
        movie_media_set_number(table, "nv12-uv-offset",
                               s->packed ? (int64_t)s->height * s->width : (int64_t)s->aligned_height * s->stride);
        movie_media_set_number(table, "nv12-colorspace", 0);
    } else {
        movie_media_set_text(table, "mime", "audio/raw");
        movie_media_set_number(table, "sample-rate", s->sample_rate);
        movie_media_set_number(table, "channel-count", s->channels);
    }
}

// Stops first, in a call that takes and releases the lock itself, and then frees what the state
// owns. Pointers and counts are cleared along the way, so a later acquire or send on this state
// finds no codec, buffers or frames.
void movie_decoder_destroy(GuestCpu *cpu, DecoderState *s) {
    movie_decoder_stop(cpu, s);
    std::lock_guard<std::mutex> hold(s->lock);
    avcodec_free_context(&s->codec);
    // The sizes recorded by configure go back with the buffers, so input_bytes and output_bytes
    // must not change before this point.
    for (uint64_t &in : s->inputs) movie_pool_give(in, s->input_bytes), in = 0;
    for (uint64_t &out : s->outputs) movie_pool_give(out, s->output_bytes), out = 0;
    for (int i = 0; i < s->pending_count; i++) av_frame_free(&s->pending[i].frame);
    s->pending_count = 0, s->ready_count = 0;
    memset(s->input_used, 0, sizeof s->input_used);
    memset(s->output_busy, 0, sizeof s->output_busy);
    av_frame_free(&s->frame);
    av_packet_free(&s->packet);
    // Unlike the FFmpeg free functions above, this one takes the pointer by value and accepts
    // null, so the field is cleared by hand.
    sws_freeContext(s->scale);
    s->scale = nullptr;
}

// ---- Host-replacement rows ------------------------------------------------------------

HLE_IMPL("_ZN5movie7DecoderC1ENS_11DecoderTypeENS_19DecoderOutputFormatENS_11DecoderModeEi", decoder_ctor);
// The C++ ABI has separate symbols for constructing a complete object and a base part. Both need
// the same work here, as do the two destructor symbols below.
HLE_IMPL("_ZN5movie7DecoderC2ENS_11DecoderTypeENS_19DecoderOutputFormatENS_11DecoderModeEi", decoder_ctor);
HLE_IMPL("_ZN5movie7DecoderD1Ev", decoder_dtor);
HLE_IMPL("_ZN5movie7DecoderD2Ev", decoder_dtor);
HLE_IMPL("_ZN5movie7Decoder9ConfigureEPNS_9MediaDataE", decoder_configure);
HLE_IMPL("_ZN5movie7Decoder20RegisterClientEventsEPNS_13DecoderEventsE", decoder_register_events);
HLE_IMPL("_ZN5movie7Decoder15GetOutputFormatEPNS_9MediaDataE", decoder_output_format);
HLE_IMPL("_ZN5movie7Decoder5StartEv", decoder_start);
HLE_IMPL("_ZN5movie7Decoder4StopEv", decoder_stop);
HLE_IMPL("_ZN5movie7Decoder23AcquireInputBufferIndexEPiS1_", decoder_acquire_input);
HLE_IMPL("_ZN5movie7Decoder14GetInputBufferEiPNS_6BufferE", decoder_input_buffer);
HLE_IMPL("_ZN5movie7Decoder24SendInputBufferForDecodeEiiilj", decoder_send);
HLE_IMPL("_ZN5movie7Decoder24AcquireOutputBufferIndexEPiPlPjS1_", decoder_acquire_output);
// Calls by symbol also pass a media object in x3 and get the format filled in, which the table
// slot for the same job does not do.
HLE_IMPL("_ZN5movie7Decoder15GetOutputBufferEiPNS_6BufferEPNS_9MediaDataE", decoder_get_output_row);
HLE_IMPL("_ZN5movie7Decoder19GetOutputBufferSizeEPiS1_", decoder_output_size);
HLE_IMPL("_ZN5movie7Decoder24ReleaseOutputBufferIndexEi", decoder_release_output);
