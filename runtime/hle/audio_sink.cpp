// SDL2 has no audio streams with their own format and gain: a device opened at the
// wanted channel count stands for one, and a channel change opens it again. SDL's own
// queue mode runs its device thread on a 64 KiB stack, less than this program's
// thread-local storage, so that thread never starts; the queue here is the program's
// own ring, drained by a callback on a thread of the default size.
#include "hle/audio_sink.h"

#include "log.h"

#include <SDL.h>

#include <cstdlib>
#include <cstring>

namespace {

// Two seconds of 7.1 at 48 kHz; a producer that outruns the device loses the excess.
const uint32_t kRingFloats = 2 * 8 * 48000;

struct SdlSink {
    AudioSink sink;
    SDL_AudioDeviceID device;
    int period;
    float ring[kRingFloats]; // guarded by the device's lock
    uint32_t head, count;    // in floats
    bool overflow_logged;
};

void drain(void *user, Uint8 *stream, int len) {
    SdlSink *s = static_cast<SdlSink *>(user);
    uint32_t want = (uint32_t)len / 4, take = want < s->count ? want : s->count;
    float *out = reinterpret_cast<float *>(stream);
    for (uint32_t i = 0; i < take; i++) out[i] = s->ring[(s->head + i) % kRingFloats];
    s->head = (s->head + take) % kRingFloats;
    s->count -= take;
    memset(out + take, 0, (size_t)(want - take) * 4);
}

SdlSink *sdl(AudioSink *s) { return static_cast<SdlSink *>(s->state); }

SDL_AudioDeviceID sdl_open_device(SdlSink *s, int channels, int rate, int *period) {
    SDL_AudioSpec want{}, have{};
    want.callback = drain;
    want.userdata = s;
    want.freq = rate;
    want.format = AUDIO_F32SYS;
    want.channels = (Uint8)channels;
    want.samples = 512;
    SDL_AudioDeviceID id = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (id != 0) *period = have.samples;
    return id;
}

void sdl_put(AudioSink *sink, const float *samples, uint32_t bytes) {
    SdlSink *s = sdl(sink);
    SDL_LockAudioDevice(s->device);
    uint32_t n = bytes / 4, room = kRingFloats - s->count;
    if (n > room) {
        if (!s->overflow_logged) rt_log("[audren] the sound queue is full; %u samples dropped\n", n - room);
        s->overflow_logged = true;
        n = room;
    }
    for (uint32_t i = 0; i < n; i++) s->ring[(s->head + s->count + i) % kRingFloats] = samples[i];
    s->count += n;
    SDL_UnlockAudioDevice(s->device);
}
uint32_t sdl_queued(AudioSink *sink) {
    SdlSink *s = sdl(sink);
    SDL_LockAudioDevice(s->device);
    uint32_t bytes = s->count * 4;
    SDL_UnlockAudioDevice(s->device);
    return bytes;
}
void sdl_clear(AudioSink *sink) {
    SdlSink *s = sdl(sink);
    SDL_LockAudioDevice(s->device);
    s->count = 0;
    SDL_UnlockAudioDevice(s->device);
}
bool sdl_paused(AudioSink *s) { return SDL_GetAudioDeviceStatus(sdl(s)->device) == SDL_AUDIO_PAUSED; }
void sdl_resume(AudioSink *s) { SDL_PauseAudioDevice(sdl(s)->device, 0); }
int sdl_period(AudioSink *s, int *device_rate) {
    *device_rate = s->rate;
    return sdl(s)->period;
}
int sdl_device_channels(AudioSink *) { return audio_sink_sdl_default_channels(); }

bool sdl_reopen(AudioSink *s, int channels) {
    int period = 0;
    // The old device goes first: both would drain the one ring.
    SDL_CloseAudioDevice(sdl(s)->device);
    sdl(s)->count = 0;
    SDL_AudioDeviceID id = sdl_open_device(sdl(s), channels, s->rate, &period);
    if (id == 0) {
        s->error = SDL_GetError();
        id = sdl_open_device(sdl(s), s->channels, s->rate, &period);
        sdl(s)->device = id;
        if (id) SDL_PauseAudioDevice(id, 0);
        return false;
    }
    sdl(s)->device = id;
    sdl(s)->period = period;
    s->id = id;
    s->channels = channels;
    SDL_PauseAudioDevice(id, 0);
    return true;
}

} // namespace

bool audio_sink_sdl_init(void) {
    if (SDL_WasInit(SDL_INIT_AUDIO)) return true;
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        rt_log("[audren] SDL audio init failed: %s\n", SDL_GetError());
        return false;
    }
    return true;
}

int audio_sink_sdl_default_channels(void) {
    char *name = nullptr;
    SDL_AudioSpec format{};
    if (SDL_GetDefaultAudioInfo(&name, &format, 0) != 0) return 0;
    SDL_free(name);
    return format.channels;
}

AudioSink *audio_sink_sdl_open(int channels, int rate, const char **error) {
    int period = 0;
    // A renderer's lives to the end of the process; an audio output's until its close.
    SdlSink *s = static_cast<SdlSink *>(calloc(1, sizeof(SdlSink)));
    if (!s) {
        *error = "out of memory";
        return nullptr;
    }
    SDL_AudioDeviceID id = sdl_open_device(s, channels, rate, &period);
    if (id == 0) {
        *error = SDL_GetError();
        free(s);
        return nullptr;
    }
    s->device = id;
    s->period = period;
    s->sink = AudioSink{sdl_put, sdl_queued, sdl_clear, sdl_paused, sdl_resume, sdl_reopen, sdl_period,
                        sdl_device_channels, id, channels, rate, nullptr, s};
    return &s->sink;
}

void audio_sink_sdl_close(AudioSink *sink) {
    if (!sink) return;
    SdlSink *s = sdl(sink);
    SDL_CloseAudioDevice(s->device);
    free(s);
}
