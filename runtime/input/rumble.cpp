/*
 * Turns the game's vibration values into output for one controller and the Wii Remote.
 * input_set_vibration stores the values and their peaks under s_lock, and rumble_pump, on the main
 * thread, picks an output kind, drains the peaks and sends packets or motor levels at a limited
 * rate. Haptics run the other way: SDL's audio thread pulls the current values through
 * rumble_haptics_fill, and the pump only passes it a strength through an atomic. s_out remembers
 * what was last chosen and sent, so a change of pad or setting leads to a new choice before
 * anything else is sent.
 */
#include "input/rumble.h"

#include <SDL2/SDL.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "env.h"
#include "input/wiimote.h"
#include "log.h"
#include "plat.h"
#include "settings.h"

namespace {

constexpr int kDevices = 4;  // player 1 left, right; handheld left, right
constexpr float kTwoPi = 6.28318530718f;
// One side of an HD packet at rest: what rumble_hd_encode writes when both amplitudes are zero,
// and what send_hd compares with to know that a repeat is pointless.
const uint8_t kNeutral[4] = {0x00, 0x01, 0x40, 0x40};
const char *const kKindNames[4] = {nullptr, "motors", "Switch HD rumble", "DualSense haptics"};

// The highest amplitudes set since the last draining pump, so a burst that starts and ends between
// two pumps is still played.
struct Peak {
    float low, high;
};

std::mutex s_lock;
RumbleValue s_values[kDevices];
Peak s_peaks[kDevices];

std::atomic<int> s_kind{RUMBLE_NONE};
// Written by the pump and read by the audio thread, which is why it is atomic; 0 makes the haptics
// fade to silence.
std::atomic<float> s_haptic_strength{0};
uint64_t (*s_clock)(void) = nullptr;

// Main thread only.
struct Output {
    SDL_GameController *pad;
    int64_t id;  // instance id + 1; 0 none
    bool hd_setting;
    // False until the first choice, so the first pump chooses even without a pad, when the id is 0
    // as in a fresh Output.
    bool chosen;
    uint64_t last_pump_ns;
    uint8_t last_hd[8];
    bool hd_sent;
    uint16_t last_motors[2];
    bool motors_sent;
    uint64_t last_send_ns;
    int slow_count;
} s_out;

// Main thread only: the DualSense's audio device while haptics play (0 none).
SDL_AudioDeviceID s_stream = 0;
int (*s_channels)(int index) = nullptr;

// Audio thread only (set before the stream starts).
struct Haptics {
    // Per side, the amplitude now reached on the way to its target, and below it the sine phases
    // in radians. Both carry over from one callback to the next, so the wave goes on without a
    // jump.
    float e_low[2], e_high[2];
    float ph_low[2], ph_high[2];
} s_haptics;

uint64_t now_ns() { return s_clock ? s_clock() : plat_now_ns(); }

bool logging() {
    static const bool on = env_defined("VXRECOMP_LOG_RUMBLE");
    return on;
}

// Must run before clamp01, which lets a NaN through because both of its comparisons are false. An
// infinity becomes 0 as well, not 1.
float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }
float clamp01(float v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }
float larger(const RumbleValue &v) { return std::fmax(v.low_amplitude, v.high_amplitude); }
// The nearest integer, halves away from zero.
int nearest(float v) { return (int)std::lround(v); }
float clamp(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Maps an amplitude to a code from 0 to 100 on a logarithmic scale in three pieces, each with its
// own factor k and steps per octave m. For 0.5, log2(8.7 * 0.5) * 32 is 67.9, so 68; for 0.05,
// log2(110 * 0.05) * 4 is 9.8, so 10. A nonzero amplitude gets at least 1 and so stays apart from
// silence.
int amplitude_code(float a) {
    if (a <= 0) return 0;
    if (a >= 1) return 100;
    if (a < 0.012f) return 1;
    float k = a < 0.112f ? 110.0f : (a < 0.225f ? 17.0f : 8.7f);
    float m = a < 0.112f ? 4.0f : (a < 0.225f ? 16.0f : 32.0f);
    int code = nearest(std::log2(k * a) * m);
    return code < 1 ? 1 : (code > 100 ? 100 : code);
}

bool contains_nocase(const char *text, const char *part) {
    size_t n = std::strlen(part);
    for (; *text; text++)
        if (SDL_strncasecmp(text, part, n) == 0) return true;
    return false;
}

int device_channels(int index) {
    if (s_channels) return s_channels(index);
    SDL_AudioSpec spec;
    // A device whose spec can't be read counts as 0 channels and so fails the test for 4.
    return SDL_GetAudioDeviceSpec(index, 0, &spec) == 0 ? spec.channels : 0;
}

void haptics_callback(void *, Uint8 *stream, int length) {
    std::memset(stream, 0, (size_t)length);
    // A frame is 4 channels of 4-byte floats, 16 bytes, so a buffer of 7680 bytes holds 480
    // frames.
    rumble_haptics_fill(reinterpret_cast<float *>(stream), length / 16);
}

// Once SDL has closed the device the callback no longer runs, so s_haptics may then be reset from
// the main thread.
void close_haptics() {
    if (!s_stream) return;
    SDL_CloseAudioDevice(s_stream);
    s_stream = 0;
    rt_log("[rumble] DualSense haptics closed\n");
}

// The DualSense plays haptics through the 4-channel audio device it brings on USB.
int try_haptics() {
    // A stream that is already open is kept, so choosing again for another setting or pad doesn't
    // interrupt it. Each failure below falls back to the motors.
    if (s_stream) return RUMBLE_HAPTICS;
    const char *no_audio = env_text("VXRECOMP_NO_AUDIO");
    if (no_audio && std::strcmp(no_audio, "0") != 0) return RUMBLE_MOTORS;
    if (!SDL_WasInit(SDL_INIT_AUDIO) && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return RUMBLE_MOTORS;
    const char *wanted = env_text("VXRECOMP_RUMBLE_DEVICE");
    char taken[256] = "";
    // Stops at the first matching name with 4 channels; a match with another count is logged and
    // the search goes on.
    for (int i = 0, n = SDL_GetNumAudioDevices(0); i < n && !taken[0]; i++) {
        const char *name = SDL_GetAudioDeviceName(i, 0);
        if (!name) continue;
        bool match = wanted ? contains_nocase(name, wanted)
                            : contains_nocase(name, "DualSense") || contains_nocase(name, "Wireless Controller");
        if (!match) continue;
        int channels = device_channels(i);
        rt_log("[rumble] audio device \"%s\": %d channels%s\n", name, channels,
               channels == 4 ? "" : " (not 4: not its haptics)");
        // The name is copied because SDL may invalidate its own string in later audio calls.
        if (channels == 4) snprintf(taken, sizeof taken, "%s", name);
    }
    if (!taken[0]) {
        rt_log("[rumble] no DualSense audio device (USB only): motors\n");
        return RUMBLE_MOTORS;
    }
    // Reset while no stream is open, so the audio thread can't be reading it.
    s_haptics = Haptics{};
    SDL_AudioSpec want{}, have{};
    want.freq = 48000;
    want.format = AUDIO_F32LSB;
    want.channels = 4;
    want.samples = 480;
    want.callback = haptics_callback;
    // Allowing no changes makes SDL convert where the hardware differs, so the callback gets the
    // 48000 Hz, 4-channel floats that its frame size and phase steps are computed for.
    s_stream = SDL_OpenAudioDevice(taken, 0, &want, &have, 0);
    if (!s_stream) {
        rt_log("[rumble] DualSense haptics: can't open its audio device: %s\n", SDL_GetError());
        return RUMBLE_MOTORS;
    }
    // SDL opens a device paused; the callback starts here.
    SDL_PauseAudioDevice(s_stream, 0);
    rt_log("[rumble] DualSense haptics on its audio device\n");
    return RUMBLE_HAPTICS;
}

// Picks the kind for this pad, quiets the old output if it is being left, then records the choice
// that rumble_pump compares with on later calls.
void choose_output(SDL_GameController *pad, int64_t id) {
    bool hd = g_settings.hd_rumble;
    int kind = RUMBLE_MOTORS;
    if (!pad) {
        kind = RUMBLE_NONE;
    } else if (hd) {
        SDL_GameControllerType type = SDL_GameControllerGetType(pad);
        // A Joy-Con pair gets motors: SDL takes no HD packets for the two at once.
        if (type == SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO || type == SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_LEFT ||
            type == SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_RIGHT)
            kind = RUMBLE_HD;
        // SDL2 does not tell a wired pad from a wireless one: every DualSense looks for
        // its audio device, which only a wired one has.
        else if (type == SDL_CONTROLLER_TYPE_PS5)
            kind = try_haptics();
    }
    int previous = s_kind.load();
    if (previous == RUMBLE_HAPTICS && kind != RUMBLE_HAPTICS) close_haptics();
    // Silences the old kind only when the pad is the same one. The pointer of a pad that was
    // swapped out is not used, since it may be closed by now.
    if (s_out.chosen && pad && pad == s_out.pad) {
        if (previous == RUMBLE_MOTORS && kind != RUMBLE_MOTORS) SDL_GameControllerRumble(pad, 0, 0, 0);
        if (previous == RUMBLE_HD && kind != RUMBLE_HD) {
            const uint8_t neutral[10] = {0x10, 0x00, 0x00, 0x01, 0x40, 0x40, 0x00, 0x01, 0x40, 0x40};
            SDL_GameControllerSendEffect(pad, neutral, sizeof neutral);
        }
    }
    // Forgetting what was sent makes the first value after a choice go out even if it equals the
    // last one.
    s_out.hd_sent = false;
    s_out.motors_sent = false;
    s_out.last_send_ns = 0;
    s_kind.exchange(kind);
    if (pad) rt_log("[rumble] %s: %s\n", SDL_GameControllerName(pad) ? SDL_GameControllerName(pad) : "", kKindNames[kind]);
    s_out.pad = pad;
    s_out.id = id;
    s_out.hd_setting = hd;
    s_out.chosen = true;
}

// Sends both sides in one packet. An unchanged packet is repeated after 50 ms, except a neutral
// one, which is sent once.
void send_hd(SDL_GameController *pad, const RumbleValue &left, const RumbleValue &right, float s, uint64_t now) {
    uint8_t packet[10] = {0x10, 0x00};
    rumble_hd_encode(&left, s, packet + 2);
    rumble_hd_encode(&right, s, packet + 6);
    if (s_out.hd_sent && std::memcmp(packet + 2, s_out.last_hd, 8) == 0) {
        bool neutral = std::memcmp(packet + 2, kNeutral, 4) == 0 && std::memcmp(packet + 6, kNeutral, 4) == 0;
        if (neutral || now - s_out.last_send_ns < 50000000) return;
    } else if (logging()) {
        const uint8_t *b = packet + 2;
        rt_log("[rumble] HD %02x %02x %02x %02x  %02x %02x %02x %02x\n", b[0], b[1], b[2], b[3], b[4], b[5], b[6],
               b[7]);
    }
    if (SDL_GameControllerSendEffect(pad, packet, sizeof packet) == 0) {
        std::memcpy(s_out.last_hd, packet + 2, 8);
        s_out.hd_sent = true;
        s_out.last_send_ns = now;
        return;
    }
    // A refusal switches to motors until the next choice. rumble_pump reads the kind again after
    // this call, so the same pump already drives the motors.
    rt_log("[rumble] %s refused an HD rumble packet (%s): motors\n",
           SDL_GameControllerName(pad) ? SDL_GameControllerName(pad) : "", SDL_GetError());
    s_kind.exchange(RUMBLE_MOTORS);
}

// Unchanged levels are sent again after 100 ms, well before the 200 ms each rumble lasts, so a
// steady vibration has no gaps. Repeated zeros are skipped.
void send_motors(SDL_GameController *pad, uint16_t low, uint16_t high, uint64_t now) {
    if (s_out.motors_sent && low == s_out.last_motors[0] && high == s_out.last_motors[1]) {
        if ((low == 0 && high == 0) || now - s_out.last_send_ns < 100000000) return;
    } else if (logging()) {
        rt_log("[rumble] motors %u %u\n", low, high);
    }
    SDL_GameControllerRumble(pad, low, high, 200);
    uint64_t took = (plat_now_ns() - now) / 1000000;
    // With a test clock set, `now` doesn't come from plat_now_ns and the difference means nothing.
    // The count stops the log after 40 lines.
    if (!s_clock && took > 50 && s_out.slow_count < 40) {
        s_out.slow_count++;
        rt_log("[slow] rumble: the controller took %llu ms to take a rumble (motors %u %u)\n",
               (unsigned long long)took, low, high);
    }
    s_out.last_motors[0] = low;
    s_out.last_motors[1] = high;
    s_out.motors_sent = true;
    s_out.last_send_ns = now;
}

void fill_side(float *samples, int frames, int side, const RumbleValue &v, float s) {
    Haptics &h = s_haptics;
    // The square root lifts weak vibration: amplitude 0.25 at strength 1 becomes 0.5.
    float t_low = (s > 0 && v.low_amplitude > 0) ? std::fmin(std::sqrt(v.low_amplitude) * s, 1.0f) : 0;
    float t_high = (s > 0 && v.high_amplitude > 0) ? std::fmin(std::sqrt(v.high_amplitude) * s, 1.0f) : 0;
    // Scales the two tones so that they add up to at most 1: 0.8 and 0.6 become about 0.57 and
    // 0.43. With the factor 0.8 below, the wave stays within 0.8.
    if (t_low + t_high > 1) {
        float sum = t_low + t_high;
        t_low /= sum;
        t_high /= sum;
    }
    // Radians per frame: 160 Hz gives about 0.021, a cycle of 300 frames.
    float step_low = clamp(v.low_frequency, 40.875885f, 626.28613f) * kTwoPi / 48000;
    float step_high = clamp(v.high_frequency, 81.75177f, 1252.5723f) * kTwoPi / 48000;
    for (int f = 0; f < frames; f++) {
        // Moves about 1% of the remaining way each frame, reaching 63% of a change after 96 frames
        // (2 ms), so a sudden new amplitude doesn't click.
        h.e_low[side] += 0.010362625f * (t_low - h.e_low[side]);
        h.e_high[side] += 0.010362625f * (t_high - h.e_high[side]);
        samples[f * 4 + 2 + side] =
            0.8f * (std::sin(h.ph_low[side]) * h.e_low[side] + std::sin(h.ph_high[side]) * h.e_high[side]);
        h.ph_low[side] += step_low;
        // One subtraction is enough, as the clamped frequencies keep a step far below a full turn.
        if (h.ph_low[side] > kTwoPi) h.ph_low[side] -= kTwoPi;
        h.ph_high[side] += step_high;
        if (h.ph_high[side] > kTwoPi) h.ph_high[side] -= kTwoPi;
    }
}

}  // namespace

void input_set_vibration(uint32_t handle, const RumbleValue *value) {
    // The second byte of the handle is the player (0, or 0x20 for handheld) and its lowest bit the
    // side: 0x2001 is handheld right, device 3. Other players are ignored.
    uint32_t npad = (handle >> 8) & 0xFF;
    if ((npad != 0 && npad != 0x20) || !value) return;
    int device = (npad == 0x20 ? 2 : 0) + (int)(handle & 1);
    RumbleValue v = {clamp01(finite_or_zero(value->low_amplitude)), finite_or_zero(value->low_frequency),
                     clamp01(finite_or_zero(value->high_amplitude)), finite_or_zero(value->high_frequency)};
    bool differed;
    {
        std::lock_guard<std::mutex> hold(s_lock);
        differed = std::memcmp(&v, &s_values[device], sizeof v) != 0;
        s_values[device] = v;
        s_peaks[device].low = std::fmax(s_peaks[device].low, v.low_amplitude);
        s_peaks[device].high = std::fmax(s_peaks[device].high, v.high_amplitude);
    }
    // Logged after the lock is released, so the audio thread, which takes the same lock, doesn't
    // wait for the log.
    if (differed && logging())
        rt_log("[rumble] game: %s %s low %.3f @ %.0f Hz, high %.3f @ %.0f Hz\n", npad ? "handheld" : "player 1",
               (handle & 1) ? "right" : "left", v.low_amplitude, v.low_frequency, v.high_amplitude,
               v.high_frequency);
}

void rumble_mix(RumbleValue *left, RumbleValue *right, bool peaks) {
    std::lock_guard<std::mutex> hold(s_lock);
    for (int side = 0; side < 2; side++) {
        const RumbleValue &player = s_values[side], &handheld = s_values[2 + side];
        // The louder device is taken whole, frequencies included; on a tie player 1 wins.
        RumbleValue v = larger(handheld) > larger(player) ? handheld : player;
        // Peaks raise the amplitudes but leave the frequencies. If the game set 0.8 and then 0
        // since the last pump, the result is 0.8.
        if (peaks) {
            v.low_amplitude = std::fmax(v.low_amplitude, std::fmax(s_peaks[side].low, s_peaks[2 + side].low));
            v.high_amplitude = std::fmax(v.high_amplitude, std::fmax(s_peaks[side].high, s_peaks[2 + side].high));
        }
        *(side ? right : left) = v;
    }
    // Cleared under the same lock as the read, so a value set meanwhile isn't lost. The haptics
    // callback passes false, or it would take the peaks from the pump.
    if (peaks)
        for (Peak &p : s_peaks) p = Peak{};
}

uint16_t rumble_motor_level(const RumbleValue *v, float s) {
    float m = larger(*v);
    // Written as negated comparisons so that a NaN gives 0 too.
    if (!(m > 0) || !(s > 0)) return 0;
    return (uint16_t)(std::fmin(std::sqrt(m) * s, 1.0f) * 65535);
}

// Packs one side into 4 bytes. With both amplitudes 0.5 at strength 1, 160 Hz low and 320 Hz high,
// low_code is 68, high_code 136, lf 64 and hf 256, giving 00 89 40 62. Amplitudes are scaled
// without the square root used for motors.
void rumble_hd_encode(const RumbleValue *v, float s, uint8_t out[4]) {
    float a_low = std::fmin(v->low_amplitude * s, 1.0f), a_high = std::fmin(v->high_amplitude * s, 1.0f);
    if (!(a_low > 0) && !(a_high > 0)) {
        std::memcpy(out, kNeutral, 4);
        return;
    }
    int low_code = amplitude_code(a_low), high_code = amplitude_code(a_high) * 2;
    int nl = nearest(32 * std::log2(clamp(v->low_frequency, 40.875885f, 626.28613f) / 10));
    int nh = nearest(32 * std::log2(clamp(v->high_frequency, 81.75177f, 1252.5723f) / 10));
    int lf = nl < 65 ? 1 : (nl < 191 ? nl : 191) - 64;
    int hf = nh < 96 ? 0 : ((nh < 223 ? nh : 223) - 96) * 4;
    out[0] = (uint8_t)(hf & 0xFF);
    // high_code is even and at most 200, which leaves bit 0 free for the ninth bit of hf (at most
    // 508).
    out[1] = (uint8_t)(((hf >> 8) & 1) | high_code);
    // lf is at most 127, so bit 7 is free for the odd bit of low_code; the rest of it, at most 50,
    // fits below 0x40 in the next byte.
    out[2] = (uint8_t)(lf | (low_code & 1) << 7);
    out[3] = (uint8_t)((low_code >> 1) | 0x40);
}

void rumble_pump(SDL_GameController *pad, bool muted) {
    int64_t id = pad ? (int64_t)SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(pad)) + 1 : 0;
    // Comes before the rate limit, so a new pad or setting takes effect at once.
    if (!s_out.chosen || id != s_out.id || g_settings.hd_rumble != s_out.hd_setting) choose_output(pad, id);
    uint64_t now = now_ns();
    int kind = s_kind.load();
    uint64_t gap = kind == RUMBLE_HD ? 15000000 : 8000000;
    // Returning before rumble_mix leaves the peaks in place for the next pump.
    if (s_out.last_pump_ns != 0 && now - s_out.last_pump_ns < gap) return;
    s_out.last_pump_ns = now;
    RumbleValue left, right;
    // Drained even when nothing may play, so old peaks don't burst out once rumble is active
    // again.
    rumble_mix(&left, &right, true);
    bool active = !muted && g_settings.rumble && !input_keys_in_use();
    float s = active ? g_settings.rumble_strength : 0;
    uint16_t low = active ? rumble_motor_level(&left, s) : 0;
    uint16_t high = active ? rumble_motor_level(&right, s) : 0;
    // The Wii Remote gets on or off only. At strength 1 the threshold is passed at an amplitude of
    // about 0.06. This precedes the pad check, so it works without a pad and is switched off when
    // muted.
    wiimote_rumble(active && (low > 16000 || high > 16000));
    s_haptic_strength.exchange(kind == RUMBLE_HAPTICS ? s : 0);
    if (!pad || muted) return;
    if (kind == RUMBLE_HD) {
        send_hd(pad, left, right, s, now);
        // send_hd may just have fallen back to the motors.
        kind = s_kind.load();
    }
    if (kind == RUMBLE_MOTORS) send_motors(pad, low, high, now);
}

const char *rumble_output_name(void) { return kKindNames[s_kind.load()]; }

void rumble_haptics_fill(float *samples, int frames) {
    float s = s_haptic_strength.load();
    RumbleValue left, right;
    // Takes the current values without draining the peaks, once for the whole buffer.
    rumble_mix(&left, &right, false);
    std::memset(samples, 0, sizeof(float) * 4 * (size_t)(frames > 0 ? frames : 0));
    // Works in pieces of 48 frames (1 ms): 100 frames are filled as 48, 48 and 4.
    for (int done = 0; done < frames; done += 48) {
        int chunk = frames - done < 48 ? frames - done : 48;
        fill_side(samples + done * 4, chunk, 0, left, s);
        fill_side(samples + done * 4, chunk, 1, right, s);
    }
}

void rumble_set_haptic_strength(float s) { s_haptic_strength.exchange(s); }

void rumble_set_device_channels(int (*channels)(int index)) { s_channels = channels; }

void rumble_reset(void) {
    // Must come before the lock is taken: closing waits for the callback, which itself takes
    // s_lock. The test clock and channel hook are left as they are.
    close_haptics();
    {
        std::lock_guard<std::mutex> hold(s_lock);
        std::memset(s_values, 0, sizeof s_values);
        std::memset(s_peaks, 0, sizeof s_peaks);
    }
    s_out = Output{};
    s_haptics = Haptics{};
    s_kind.exchange(RUMBLE_NONE);
    s_haptic_strength.exchange(0);
}

void rumble_set_clock(uint64_t (*clock)(void)) { s_clock = clock; }
uint64_t rumble_last_send_ns(void) { return s_out.last_send_ns; }
