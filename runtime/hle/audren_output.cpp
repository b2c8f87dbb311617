// One thread per audio renderer: renders a frame, hands it to the sound device and
// signals the game's event. The device sets the pace while it drains its queue; a
// missing or stalled device leaves the pace to the clock, so the game never waits on
// sound.
#include "hle/audren.h"

#include "env.h"
#include "hle/audio.h"
#include "input/skip.h"
#include "log.h"
#include "plat.h"
#include "settings.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

// Finished passes of the output threads, counted together. Those threads share it, so it is raised
// with an atomic add, after the game's event is signalled.
uint64_t g_audio_ticks = 0;

// clock_pace and audio_device_wait take time and sleep only through this pair, so replacing it
// moves pacing and stall detection together.
AudioClock g_audio_clock = {plat_now_ns, plat_sleep_until_ns};
bool (*g_audio_skip)(void) = skip_running;

namespace {

const uint64_t kMs = 1000000ull;

// The variable is read on the first call only; later changes to the environment have no effect.
float env_gain() {
    static const float gain = (float)env_number("VXRECOMP_AUDIO_GAIN", 1.0);
    return gain;
}

// Looks at the device at once when the setting changes, otherwise on every 200th pass: the counter
// climbs from 0 to 199 and the next pass does the check.
void speakers_check(AudioRenderer *r, AudrenOutput *o) {
    AudioSink *s = r->stream;
    int32_t setting = g_settings.speakers;
    if (setting == o->speakers && o->speakers_check < 199) {
        o->speakers_check++;
        return;
    }
    int device = s->device_channels(s);
    int want = audren_layout(setting, device);
    int output = (int)r->output_channels;
    if (want != s->channels) {
        if (s->reopen(s, want)) {
            rt_log("[audren] speakers now %s (device: %d channels)\n", audren_layout_name(want), device);
            r->output_channels = (uint32_t)want;
            output = want;
        } else {
            rt_log("[audren] speakers %s: %s\n", audren_layout_name(want), s->error ? s->error : "?");
        }
    }
    audren_note_channels(output, device);
    // Stored even when the reopen failed, so a refused layout is tried again 200 passes later and
    // not on each frame.
    o->speakers_check = 0;
    o->speakers = setting;
}

// Sleeps until an absolute deadline, then moves it by one frame: 240 samples at 48,000 Hz add
// 5,000,000 ns. A late pass does not sleep, and since the deadline moves from its old value, the
// following passes catch up. Zero means that no deadline is set and the count starts from now.
void clock_pace(AudioRenderer *r, AudrenOutput *o) {
    uint64_t now = g_audio_clock.now();
    if (o->deadline == 0) o->deadline = now;
    if (now < o->deadline) g_audio_clock.sleep_until(o->deadline);
    o->deadline += (uint64_t)r->sample_count * 1000000000ull / r->sample_rate;
}

void wav_append(AudioRenderer *r, AudrenOutput *o) {
    uint32_t bytes = r->wav_channels * r->sample_count * 4;
    // The RIFF sizes are 32-bit: the dump ends before they would wrap.
    if ((uint64_t)r->wav_bytes + bytes + 36 > 0xFFFFFFFFull) {
        rt_log("[audren] the WAV dump reached 4 GiB and ends (%u bytes of samples)\n", r->wav_bytes);
        fclose(r->wav);
        r->wav = nullptr;
        return;
    }
    audio_downmix(o->frame6, o->wav_frame, r->wav_channels, (int)r->sample_count);
    fwrite(o->wav_frame, 1, bytes, r->wav);
    r->wav_bytes += bytes;
    // The header is rewritten every 256 frames with the size so far, so a dump cut off without a
    // close still reads up to that point. The seek back to the end is needed before the next
    // append.
    if (r->frame % 256 == 0) {
        uint8_t header[44];
        audren_wav_header(header, r->wav_channels, r->sample_rate, r->wav_bytes);
        fseek(r->wav, 0, SEEK_SET);
        fwrite(header, 1, sizeof header, r->wav);
        fseek(r->wav, 0, SEEK_END);
        fflush(r->wav);
    }
}

} // namespace

// Turns interleaved six-channel frames into 2, 6 or 8 channels; for another count nothing is
// written. Clamping follows the sum: with 0.5 in every input, the stereo result 1.3325 becomes
// 1.0.
void audio_downmix(const float *in, float *out, unsigned channels, int frames) {
    auto clamp = [](float v) { return v < -1.0f ? -1.0f : v > 1.0f ? 1.0f : v; };
    for (int f = 0; f < frames; f++) {
        const float *s = in + f * 6;
        if (channels == 2) {
            out[f * 2 + 0] = clamp(s[0] + 0.707f * s[2] + 0.251f * s[3] + 0.707f * s[4]);
            out[f * 2 + 1] = clamp(s[1] + 0.707f * s[2] + 0.251f * s[3] + 0.707f * s[5]);
        } else if (channels == 6) {
            for (int c = 0; c < 6; c++) out[f * 6 + c] = clamp(s[c]);
        } else if (channels == 8) {
            // Channels 4 and 5 are each shared between two outputs at 0.707, which keeps their
            // power about equal (2 x 0.707² is about 1). These writes replace what the loop put in
            // d[4] and d[5].
            float *d = out + f * 8;
            for (int c = 0; c < 6; c++) d[c] = clamp(s[c]);
            d[4] = d[6] = clamp(0.707f * s[4]);
            d[5] = d[7] = clamp(0.707f * s[5]);
        }
    }
}

void audren_wav_header(uint8_t *h, uint32_t channels, uint32_t rate, uint32_t bytes) {
    auto u32 = [](uint8_t *p, uint32_t v) { memcpy(p, &v, 4); };
    auto u16 = [](uint8_t *p, uint16_t v) { memcpy(p, &v, 2); };
    memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 bytes of header plus the
    // samples. Format 3 below is 32-bit float.
    u32(h + 4, bytes + 36);
    memcpy(h + 8, "WAVEfmt ", 8);
    u32(h + 16, 16);
    u16(h + 20, 3);
    u16(h + 22, (uint16_t)channels);
    u32(h + 24, rate);
    u32(h + 28, rate * channels * 4);
    u16(h + 32, (uint16_t)(channels * 4));
    u16(h + 34, 32);
    memcpy(h + 36, "data", 4);
    u32(h + 40, bytes);
}

bool audio_device_wait(AudioSink *sink, int threshold, int limit, const uint8_t *stop, AudioWait *wait,
                       const char *tag) {
    int queued = (int)sink->queued(sink);
    // While stalled, the call returns at once and costs the game no time. The stall ends when the
    // queue is at or under the threshold, or smaller than at the last look.
    if (wait->stalled) {
        if (queued > threshold && queued >= wait->queued_at_stall) {
            // Frames are still put during a stall, so the queue is emptied once it passes the
            // limit.
            if (queued > limit) {
                sink->clear(sink);
                queued = 0;
            }
            wait->queued_at_stall = queued;
            return true;
        }
        wait->stalled = 0;
        rt_log("[%s] the audio device plays again\n", tag);
    }
    if (queued <= threshold) return false;
    // A paused device would not drain, and the loop below would run into its timeout.
    if (sink->paused(sink)) sink->resume(sink);
    uint64_t start = g_audio_clock.now(), progress = start;
    int lowest = queued;
    if (__atomic_load_n(stop, __ATOMIC_RELAXED)) return false;
    for (;;) {
        queued = (int)sink->queued(sink);
        if (queued <= threshold) return false;
        uint64_t now = g_audio_clock.now();
        if (queued < lowest) {
            lowest = queued;
            progress = now;
        }
        // Two limits: 120 ms without a new lowest fill, or 400 ms in total, which also catches a
        // device that drains too slowly.
        if (now - progress >= 120 * kMs || now - start >= 400 * kMs) {
            wait->stalls++;
            if (wait->stalls <= 8)
                rt_log("[%s] the audio device stopped taking sound (%d bytes queued, device %u%s): the game goes on "
                       "without waiting for it\n",
                       tag, queued, sink->id, sink->paused(sink) ? ", paused" : "");
            wait->stalled = 1;
            wait->queued_at_stall = queued;
            return true;
        }
        g_audio_clock.sleep_until(now + kMs);
        if (__atomic_load_n(stop, __ATOMIC_RELAXED)) return false;
    }
}

// Returns true with three buffers that the caller must free. On a failed allocation or an early
// stop it frees them itself and returns false.
bool audren_output_start(AudioRenderer *r, AudrenOutput *o) {
    memset(o, 0, sizeof *o);
    size_t n = r->sample_count;
    o->frame6 = static_cast<float *>(calloc(6 * n, sizeof(float)));
    o->out = static_cast<float *>(calloc(8 * n, sizeof(float)));
    o->wav_frame = static_cast<float *>(calloc(8 * n, sizeof(float)));
    o->target = (int32_t)(4 * n);
    o->gain = 1.0f;
    if (r->stream) {
        int device_rate = 0;
        int period = r->stream->period(r->stream, &device_rate);
        if (period > 0) {
            if (device_rate == 0) device_rate = 48000;
            // One frame plus two device periods, converted to the renderer's rate and at least
            // four frames. With 240 samples, both rates 48,000 and a period of 1,024: 240 + 2,048
            // = 2,288, above the floor of 960.
            int64_t t = (int64_t)n + (int64_t)r->sample_rate * period * 2 / device_rate;
            o->target = (int32_t)(t > (int64_t)(4 * n) ? t : (int64_t)(4 * n));
            rt_log("[audren] device %d Hz, %d channels, %d frames/period; queue target %d samples\n", device_rate,
                   r->stream->channels, period, o->target);
        }
    }
    o->speakers = g_settings.speakers;
    if (__atomic_load_n(&r->stop, __ATOMIC_RELAXED) || !o->frame6 || !o->out || !o->wav_frame) {
        free(o->frame6);
        free(o->out);
        free(o->wav_frame);
        o->frame6 = o->out = o->wav_frame = nullptr;
        return false;
    }
    return true;
}

void audren_output_pass(AudioRenderer *r, AudrenOutput *o) {
    AudioSink *s = r->stream;
    bool device_paces = false;
    if (s) {
        speakers_check(r, o);
        int ch = s->channels;
        // Threshold and limit are bytes of float samples. The -1 makes the wait end only when less
        // than the target is queued; the limit is one second of sound.
        device_paces = !audio_device_wait(s, ch * 4 * o->target - 1, ch * 4 * (int)r->sample_rate, &r->stop,
                                          &o->wait, "audren");
    }
    // Clearing the deadline lets the clock start afresh when it takes over, instead of catching up
    // on time the device had paced.
    if (device_paces) o->deadline = 0;
    else clock_pace(r, o);

    pthread_mutex_lock(&r->lock);
    bool started = __atomic_load_n(&r->state, __ATOMIC_RELAXED) == 0;
    if (started) audren_frame(r, o->frame6);
    else memset(o->frame6, 0, sizeof(float) * 6 * r->sample_count);
    pthread_mutex_unlock(&r->lock);

    if (s) {
        int ch = s->channels;
        audio_downmix(o->frame6, o->out, (unsigned)ch, (int)r->sample_count);
        // Skipping mutes the samples but still queues them, so the device can go on setting the
        // pace. The WAV dump is made from frame6 and does not carry this gain.
        float gain = g_audio_skip() ? 0.0f : g_settings.volume * env_gain();
        o->gain = gain;
        if (gain != 1.0f)
            for (uint32_t i = 0; i < (uint32_t)ch * r->sample_count; i++) o->out[i] *= gain;
        s->put(s, o->out, (uint32_t)ch * r->sample_count * 4);
    }
    if (started && r->wav) wav_append(r, o);

    if (r->event) {
        pthread_mutex_lock(&g_klock);
        kernel_signal(&r->event->header);
        pthread_mutex_unlock(&g_klock);
    }
    __atomic_fetch_add(&g_audio_ticks, 1, __ATOMIC_SEQ_CST);
}

void *audren_thread(void *renderer) {
    AudioRenderer *r = static_cast<AudioRenderer *>(renderer);
    plat_thread_realtime();
    AudrenOutput o;
    if (!audren_output_start(r, &o)) return nullptr;
    while (!__atomic_load_n(&r->stop, __ATOMIC_RELAXED)) audren_output_pass(r, &o);
    free(o.frame6);
    free(o.out);
    free(o.wav_frame);
    return nullptr;
}
