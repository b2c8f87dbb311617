/* The console's audio renderer: the "audren:u" service with IAudioRenderer and
 * IAudioDevice, the renderer's tables filled by the guest's update requests, the frame
 * step that mixes them (voices, mixes, splitters, the final mix) and the output thread
 * that paces one renderer by its sound device or the clock. */
#ifndef QUILL_HLE_AUDREN_H
#define QUILL_HLE_AUDREN_H

#include "hle/audio_sink.h"
#include "hle/audren_effects.h"
#include "ipc.h"
#include "kernel.h"

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AUDREN_MAX_VOICES 1024
#define AUDREN_MAX_SPLITTERS 4096
#define AUDREN_MAX_DESTINATIONS 65536
#define AUDREN_MAX_SUBMIXES 255 /* mixes 256 and above are never mixed */
#define AUDREN_MAX_EFFECTS 256
#define AUDREN_MAX_SAMPLES 1024 /* per frame */
#define AUDREN_MIX_BUFFERS 24
#define AUDREN_DECODE_MAX 4096

/* ---- Wire formats ------------------------------------------------------------- */

#define AUDREN_PARAMS_BYTES 0x34
#define AUDREN_IN_HEADER 64
#define AUDREN_POOL_IN 32
#define AUDREN_CHANNEL_IN 112
#define AUDREN_VOICE_IN 368
#define AUDREN_WAVE_IN 56
#define AUDREN_EFFECT_IN 192
#define AUDREN_MIX_IN 2352
#define AUDREN_SINK_IN 320
#define AUDREN_DEST_IN 112
#define AUDREN_MIX_MAGIC 0xCAFEBABEu

/* ---- Host records --------------------------------------------------------------- */

typedef struct AudrenWaveBuffer {
    uint64_t address, size, context;
    int32_t start, end;
    uint32_t loop_start, loop_end;
    int32_t loop_count; /* -1 loops for ever */
    uint8_t loop, end_of_stream, sent;
} AudrenWaveBuffer;

typedef struct AudrenBiquad {
    uint8_t enabled, just_enabled, enabled_last;
    float b0, b1, b2, a1, a2;
} AudrenBiquad;

typedef struct AudrenVoice {
    uint8_t in_use, fresh, play_state, format, channels, rendered_last;
    uint32_t sample_rate, wave_buffer_count, pending_flush;
    float pitch, volume, previous_volume;
    int32_t mix_id;
    uint32_t splitter_id;
    uint32_t resource[6];
    uint64_t coefficients;
    uint16_t flags;
    AudrenBiquad biquad[2];
    AudrenWaveBuffer wave[4];
} AudrenVoice;

enum { AUDREN_PLAYING = 0, AUDREN_STOPPED = 1, AUDREN_STOP_REQUESTED = 2, AUDREN_PAUSED = 3 };
enum { AUDREN_PCM16 = 2, AUDREN_FLOAT = 3, AUDREN_ADPCM = 6 };

typedef struct AudrenChannel {
    float volume[AUDREN_MIX_BUFFERS], previous[AUDREN_MIX_BUFFERS];
    uint8_t in_use;
} AudrenChannel;

typedef struct AudrenVoiceState {
    uint8_t valid[4];
    uint32_t slot, consumed;
    uint64_t played;
    int32_t offset, loops;
    float fraction;
    int16_t history[4];
    uint16_t adpcm_ps;
    int16_t adpcm_h1, adpcm_h2;
    float biquad_state[2][2];
    float last[4][AUDREN_MIX_BUFFERS];
    uint8_t last_mix[4], last_count;
} AudrenVoiceState;

typedef struct AudrenMix {
    uint8_t in_use;
    float volume;
    uint32_t buffer_count;
    int32_t destination_mix, destination_splitter;
    float gain[AUDREN_MIX_BUFFERS][AUDREN_MIX_BUFFERS];
    float *samples; /* 24 x sample count */
    float depop[AUDREN_MIX_BUFFERS];
} AudrenMix;

typedef struct AudrenSplitter {
    uint32_t count, capacity;
    uint32_t *ids;
} AudrenSplitter;

typedef struct AudrenDestination {
    int32_t mix_id;
    uint8_t in_use, used;
    float volume[AUDREN_MIX_BUFFERS], previous[AUDREN_MIX_BUFFERS];
} AudrenDestination;

typedef struct AudioRenderer {
    uint32_t sample_rate, sample_count, mix_buffer_count, submix_count, voice_count, sink_count, effect_count,
        perf_frames, splitter_count, destination_count, revision;
    AudrenSplitter *splitters;
    AudrenDestination *destinations;
    uint64_t frame;
    uint32_t event_read, event_write;
    KernelEvent *event;
    uint32_t state; /* 0 started, 1 stopped */
    pthread_mutex_t lock;
    AudrenVoice *voices;
    AudrenChannel *channels;
    AudrenVoiceState *voice_states;
    AudrenMix *mixes;
    uint32_t mix_count;
    uint8_t sink_in_use, sink_channels, sink_input[6];
    AudrenEffect *effects;
    AudioSink *stream;
    uint32_t output_channels; /* 2, 6 or 8 */
    FILE *wav;
    uint32_t wav_channels;
    uint32_t wav_bytes;
    pthread_t thread;
    uint8_t stop;
} AudioRenderer;

/* ---- The service ------------------------------------------------------------------ */

void audren_open(ServiceObject *object, IpcRequest *request, IpcResponse *response);
void audren_renderer(ServiceObject *object, IpcRequest *request, IpcResponse *response);
void audren_device(ServiceObject *object, IpcRequest *request, IpcResponse *response);

/* The work-buffer size for a parameter block of AUDREN_PARAMS_BYTES bytes. */
uint64_t audren_work_buffer_size(const uint8_t *params);
/* A renderer from a parameter block, with its thread running; null (after one log
 * line) when the parameters are outside what the console accepts. */
AudioRenderer *audren_create(const uint8_t *params);
/* The same without sound or thread: the tables only (tests and benchmarks). */
AudioRenderer *audren_create_tables(const uint8_t *params);
/* One update: `in` bytes of request, `out` bytes of status; both host-readable. */
void audren_update(AudioRenderer *r, const uint8_t *in, uint64_t in_size, uint8_t *out, uint64_t out_size);

/* The output channel count of the renderer stream last opened or changed (0 before
 * any); stores the device's channel count through `device_channels` when not null. */
int audio_output_channels(int *device_channels);

/* The output channel count for the `speakers` setting (1 stereo, 2 5.1, 3 7.1, else
 * by the device's channel count) and its name in log lines. */
int audren_layout(int32_t speakers, int device);
const char *audren_layout_name(int channels);
/* Called by the output thread when it changes the speaker layout. */
void audren_note_channels(int output, int device);

/* ---- Rendering --------------------------------------------------------------------- */

/* One frame of the started renderer, under its lock: writes `frame6` (6 x sample count
 * floats, interleaved FL FR C LFE RL RR, in -1..1 before clamping) and raises the frame
 * counter. */
void audren_frame(AudioRenderer *r, float *frame6);
/* Copies one guest mix record (AUDREN_MIX_IN bytes) into mix `index`. */
void audren_mix_update(AudioRenderer *r, const uint8_t *record, int index);
/* Keeps a voice that is not rendered this pass from clicking. */
void audren_depop(AudioRenderer *r, AudrenVoice *voice);

/* ---- Output ------------------------------------------------------------------------ */

/* Where the output reads the time and sleeps; tests put a clock of their own here. */
typedef struct AudioClock {
    uint64_t (*now)(void);
    void (*sleep_until)(uint64_t deadline_ns);
} AudioClock;
extern AudioClock g_audio_clock;
/* Whether a scene is being skipped (the output mutes); tests put their own here. */
extern bool (*g_audio_skip)(void);

typedef struct AudioWait {
    uint8_t stalled;
    int32_t queued_at_stall;
    int32_t stalls;
} AudioWait;

/* True when the device is stalled and the caller paces itself by the clock; false when
 * the queue is at or below `threshold` bytes. */
bool audio_device_wait(AudioSink *sink, int threshold, int limit, const uint8_t *stop, AudioWait *wait,
                       const char *tag);
/* Converts `frames` 6-channel frames to 2, 6 or 8 channels, clamped to -1..1. */
void audio_downmix(const float *in6, float *out, unsigned channels, int frames);

/* The output thread's own state; one per renderer. */
typedef struct AudrenOutput {
    float *frame6, *out, *wav_frame;
    int32_t target; /* sample frames */
    int32_t speakers, speakers_check;
    uint64_t deadline;
    AudioWait wait;
    float gain;
} AudrenOutput;

/* The thread's start (false when the stop flag is set already) and one pass. */
bool audren_output_start(AudioRenderer *r, AudrenOutput *o);
void audren_output_pass(AudioRenderer *r, AudrenOutput *o);
/* The thread body: passes until the stop flag is 1. */
void *audren_thread(void *renderer);
/* The 44-byte WAV header for `bytes` of float samples. */
void audren_wav_header(uint8_t *header, uint32_t channels, uint32_t rate, uint32_t bytes);

#ifdef __cplusplus
}
#endif
#endif
