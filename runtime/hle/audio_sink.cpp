// SDL2 has no audio streams with their own format and gain: a queue-mode device opened
// at the wanted channel count stands for one, and a channel change opens it again.
#include "hle/audio_sink.h"

#include "log.h"

#include <SDL.h>

#include <cstdlib>

namespace {

struct SdlSink {
    AudioSink sink;
    SDL_AudioDeviceID device;
    int period;
};

SdlSink *sdl(AudioSink *s) { return static_cast<SdlSink *>(s->state); }

SDL_AudioDeviceID sdl_open_device(int channels, int rate, int *period) {
    SDL_AudioSpec want{}, have{};
    want.freq = rate;
    want.format = AUDIO_F32SYS;
    want.channels = (Uint8)channels;
    want.samples = 512;
    SDL_AudioDeviceID id = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (id != 0) *period = have.samples;
    return id;
}

void sdl_put(AudioSink *s, const float *samples, uint32_t bytes) { SDL_QueueAudio(sdl(s)->device, samples, bytes); }
uint32_t sdl_queued(AudioSink *s) { return SDL_GetQueuedAudioSize(sdl(s)->device); }
void sdl_clear(AudioSink *s) { SDL_ClearQueuedAudio(sdl(s)->device); }
bool sdl_paused(AudioSink *s) { return SDL_GetAudioDeviceStatus(sdl(s)->device) == SDL_AUDIO_PAUSED; }
void sdl_resume(AudioSink *s) { SDL_PauseAudioDevice(sdl(s)->device, 0); }
int sdl_period(AudioSink *s, int *device_rate) {
    *device_rate = s->rate;
    return sdl(s)->period;
}
int sdl_device_channels(AudioSink *) { return audio_sink_sdl_default_channels(); }

bool sdl_reopen(AudioSink *s, int channels) {
    int period = 0;
    SDL_AudioDeviceID id = sdl_open_device(channels, s->rate, &period);
    if (id == 0) {
        s->error = SDL_GetError();
        return false;
    }
    SDL_CloseAudioDevice(sdl(s)->device);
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
    SDL_AudioSpec spec{};
    if (SDL_GetDefaultAudioInfo(&name, &spec, 0) != 0) return 0;
    SDL_free(name);
    return spec.channels;
}

AudioSink *audio_sink_sdl_open(int channels, int rate, const char **error) {
    int period = 0;
    SDL_AudioDeviceID id = sdl_open_device(channels, rate, &period);
    if (id == 0) {
        *error = SDL_GetError();
        return nullptr;
    }
    // Lives as long as its renderer: to the end of the process.
    SdlSink *s = static_cast<SdlSink *>(calloc(1, sizeof(SdlSink)));
    s->device = id;
    s->period = period;
    s->sink = AudioSink{sdl_put, sdl_queued, sdl_clear, sdl_paused, sdl_resume, sdl_reopen, sdl_period,
                        sdl_device_channels, id, channels, rate, nullptr, s};
    return &s->sink;
}
