/* movie::Decoder on FFmpeg's decoders: the game's buffer exchange (four input buffers,
 * six output buffers in guest memory, a ready queue), decoding inside the game's own
 * send call, audio as interleaved signed 16-bit samples and video as NV12, and the
 * game's two events set through its own event functions. Configured from a track
 * description of movie_extractor.h. */
#ifndef QUILL_MOVIE_DECODER_H
#define QUILL_MOVIE_DECODER_H

#include "cpu.h"
#include "hle/movie_extractor.h"

#include <atomic>
#include <mutex>
#include <stdint.h>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

#define MOVIE_INPUTS 4
#define MOVIE_OUTPUTS 6
#define MOVIE_PENDING 16
#define MOVIE_AUDIO_INPUT_BYTES 262144
#define MOVIE_VIDEO_INPUT_BYTES 4194304
#define MOVIE_AUDIO_OUTPUT_BYTES 65536
#define MOVIE_FLAG_END 4

typedef struct MovieReady {
    int32_t index;
    int64_t time;
    int32_t flags;
} MovieReady;

typedef struct MoviePending {
    struct AVFrame *frame;
    int64_t time;
} MoviePending;

typedef struct DecoderState {
    struct AVCodecContext *codec;
    struct AVFrame *frame;
    struct AVPacket *packet;
    struct SwsContext *scale; /* for pictures that are not 8-bit limited-range 4:2:0 */
    int video;
    int vorbis;
    uint64_t events[4];
    uint64_t inputs[MOVIE_INPUTS];
    uint8_t input_used[MOVIE_INPUTS];
    int32_t input_bytes;
    uint64_t outputs[MOVIE_OUTPUTS];
    uint8_t output_busy[MOVIE_OUTPUTS];
    int32_t output_fill[MOVIE_OUTPUTS];
    int32_t output_bytes;
    MovieReady ready[MOVIE_OUTPUTS];
    int ready_count;
    MoviePending pending[MOVIE_PENDING];
    int pending_count;
    int width, height, stride, aligned_height;
    int sample_rate, channels;
    int packed;
    int end_of_stream;
    int64_t end_time;
    int rotate;
    int stopped;
    std::mutex lock;
} DecoderState;

/* Process-wide statistics. */
typedef struct MovieCounters {
    std::atomic<uint64_t> acquire_in, sends, frames, acquire_out, get_out, release_out;
} MovieCounters;
extern MovieCounters g_movie_counters;

/* The state behind a guest movie::Decoder (word 1), or null. */
DecoderState *movie_decoder_state(uint64_t object);
/* Builds the class's virtual table at first use and gives `object` a new state. */
void movie_decoder_new(uint64_t object);
/* The guest addresses of the game's event functions; tests give stubs (0: look the
 * symbols up in the game's modules). */
void movie_set_event_functions(uint64_t signal, uint64_t clear);

/* The decoder's steps, each on the state's own lock; the guest entry points wrap them.
 * cpu is the calling guest thread, used to call the game's event functions. */
int movie_decoder_configure(DecoderState *state, const MediaTable *table);
int movie_decoder_acquire_input(DecoderState *state, int *index, int *free_after);
int movie_decoder_send(GuestCpu *cpu, DecoderState *state, int index, int offset, int size, int64_t time,
                       uint32_t flags);
int movie_decoder_acquire_output(DecoderState *state, int *index, int64_t *time, uint32_t *flags, int *remaining);
int movie_decoder_get_output(DecoderState *state, int index, MovieBuffer *buffer);
void movie_decoder_release_output(GuestCpu *cpu, DecoderState *state, int index);
void movie_decoder_start(GuestCpu *cpu, DecoderState *state);
void movie_decoder_stop(GuestCpu *cpu, DecoderState *state);
void movie_output_format(DecoderState *state, MediaTable *table);
void movie_decoder_destroy(GuestCpu *cpu, DecoderState *state);

/* Under the state's lock: frames from FFmpeg into output buffers or the pending
 * queue; pending frames into free output buffers; one frame into one. */
int movie_receive_frames(DecoderState *state, int64_t time);
int movie_flush_pending(DecoderState *state);
int movie_frame_to_slot(DecoderState *state, const struct AVFrame *frame, int64_t time);
/* Copies the NV12 picture of output buffer `index` packed (rows of width bytes) to `to`. */
void movie_copy_packed(const DecoderState *state, int index, uint8_t *to);

#endif
