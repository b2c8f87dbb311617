/* The console's simple audio output, "audout:u": the game opens an output with a rate
 * and a channel count and appends buffers of 16-bit PCM, which one host thread per
 * output plays in order through the sound device (or paces by the clock without one)
 * and hands back as released, signalling the buffer event. */
#ifndef QUILL_HLE_AUDOUT_H
#define QUILL_HLE_AUDOUT_H

#include "hle/audio_sink.h"
#include "ipc.h"
#include "kernel.h"

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AUDOUT_SLOTS 8
#define AUDOUT_RECORD_BYTES 40

/* The queue and the released list grow as the game appends: no tag is ever dropped,
 * since a game waits for every buffer it gave. */
typedef struct AudioOut {
    uint32_t sample_rate, channels;
    uint32_t state; /* 0 started, 1 stopped */
    uint64_t *tags, *sizes, *addresses;
    int32_t queue_capacity;
    AudioSink *stream;
    FILE *dump;
    uint32_t dump_bytes;
    int32_t queued;
    int32_t released_count, released_capacity;
    uint64_t *released;
    uint32_t event_read, event_write;
    KernelEvent *event;
    uint64_t played;
    pthread_mutex_t lock;
    pthread_t thread;
    uint8_t thread_started;
    uint8_t stop;
} AudioOut;

void audout_open(ServiceObject *object, IpcRequest *request, IpcResponse *response);
void audout_out(ServiceObject *object, IpcRequest *request, IpcResponse *response);
/* The IAudioOut object's close action: ends the output's thread and frees it. */
void audout_close(ServiceObject *object);

/* An output with its thread running (rate 0 gives 48,000; channels other than 1, 2
 * and 6 give 2); stopped until started. */
AudioOut *audout_create(uint32_t rate, uint32_t channels);
/* Ends the output's thread, leaves the table and frees everything. */
void audout_destroy(AudioOut *out);
/* Queues one buffer: `record` is the guest's 40-byte buffer record (0 or a short
 * `record_size` queue a silent 4,096-byte entry). */
void audout_append(AudioOut *out, uint64_t tag, uint64_t record, uint64_t record_size);
/* Moves up to `max` released tags to `tags`; the count. */
int audout_take_released(AudioOut *out, uint64_t *tags, int max);
/* The number of open outputs in the table (tests). */
int audout_open_count(void);

#ifdef __cplusplus
}
#endif
#endif
