/* The sound device as the audio renderer's output sees it: a queue of interleaved
 * 32-bit float frames that the device drains at its own pace. One SDL2 implementation
 * (a queue-mode device); tests supply their own sinks through the same record. */
#ifndef QUILL_HLE_AUDIO_SINK_H
#define QUILL_HLE_AUDIO_SINK_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AudioSink AudioSink;

struct AudioSink {
    /* Appends bytes of interleaved floats at the sink's channel count. */
    void (*put)(AudioSink *sink, const float *samples, uint32_t bytes);
    uint32_t (*queued)(AudioSink *sink);
    void (*clear)(AudioSink *sink);
    bool (*paused)(AudioSink *sink);
    void (*resume)(AudioSink *sink);
    /* The same device with another channel count; false (with `error` set) keeps the
     * old one. */
    bool (*reopen)(AudioSink *sink, int channels);
    /* Sample frames per device buffer (0 when unknown) and the device's rate. */
    int (*period)(AudioSink *sink, int *device_rate);
    /* The playback device's own channel count; 0 when it does not say. */
    int (*device_channels)(AudioSink *sink);
    uint32_t id;     /* the device's number, for log lines */
    int channels;    /* what put() takes */
    int rate;
    const char *error;
    void *state;
};

/* Starts SDL's audio subsystem once; false after the "[audren] SDL audio init failed"
 * line. */
bool audio_sink_sdl_init(void);
/* The default playback device's channel count, 0 when SDL cannot say (the dummy and
 * disk drivers do not). */
int audio_sink_sdl_default_channels(void);
/* A queue-mode device at `channels` and `rate`; null with the SDL error in `error`. */
AudioSink *audio_sink_sdl_open(int channels, int rate, const char **error);
/* Closes the device and frees a sink that audio_sink_sdl_open made. */
void audio_sink_sdl_close(AudioSink *sink);

#ifdef __cplusplus
}
#endif
#endif
