// The effect slots of the audio renderer: set-up from the update's effect records,
// dispatch per mix in processing order with the bypass switches, and the aux, delay
// and biquad kinds with the delay lines every kind shares. The reverbs are in
// audren_reverb.cpp.
#include "hle/audren.h"

#include "bytes.h"
#include "env.h"
#include "kernel.h"
#include "log.h"
#include "settings.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// The environment is read once, on the first call of switches(), so changing a variable while the
// program runs has no effect. The integer switches default to 0, which is off.
struct Switches {
    bool no_reverb;
    int64_t toggle, no_effects, aux_return;
    bool log;
};

const Switches &switches() {
    static const Switches s = {env_defined("VXRECOMP_NO_REVERB"), env_int("VXRECOMP_REVERB_TOGGLE", 0),
                               env_int("VXRECOMP_NO_EFFECTS", 0), env_int("VXRECOMP_AUX_RETURN", 0),
                               env_defined("VXRECOMP_AUDIO_LOG")};
    return s;
}

// Reads a signed 32-bit fixed-point value with 14 fraction bits: 16384 becomes 1.0, 8192 becomes
// 0.5 and negative gains keep their sign.
float q14(const uint8_t *p) {
    return (float)(int32_t)rd_le32(p) * (1.0f / 16384.0f);
}

// run_delay has a feedback matrix for exactly these counts, and 6 is the size of the per-channel
// arrays.
bool supported_channels(uint32_t n) {
    return n == 1 || n == 2 || n == 4 || n == 6;
}

// A mix keeps its buffers one after another, not interleaved: with 240 samples a frame, buffer 2
// starts at float 480. There is no bounds check here, so callers reduce or test j first.
float *buffer_of(AudioRenderer *r, AudrenMix *m, uint32_t j) {
    return m->samples + (size_t)j * r->sample_count;
}

// ---- Set-up ---------------------------------------------------------------------------

void setup_biquad(AudrenEffect *e, const uint8_t *b, bool is_new) {
    // The coefficients are signed 16-bit values with 14 fraction bits, so they span -2 to just
    // under 2.
    AudrenBiquadFx &q = e->biquad;
    const float s = 1.0f / 16384.0f;
    q.b0 = (int16_t)rd_le16(b + 0x0C) * s;
    q.b1 = (int16_t)rd_le16(b + 0x0E) * s;
    q.b2 = (int16_t)rd_le16(b + 0x10) * s;
    q.a1 = (int16_t)rd_le16(b + 0x12) * s;
    q.a2 = (int16_t)rd_le16(b + 0x14) * s;
    // The filter state has six rows, so a larger channel count turns the effect off instead of
    // being cut down.
    e->active = b[0x16] > 6 ? 0 : b[0x16];
    // On an ordinary update the state survives, so new coefficients carry on from the running
    // signal instead of restarting the filter.
    if (is_new) memset(q.state, 0, sizeof q.state);
}

void setup_aux(AudrenEffect *e, const uint8_t *b) {
    AudrenAux &a = e->aux;
    uint32_t channels = rd_le32(b + 0x30), ring = rd_le32(b + 0x38);
    uint64_t send = rd_le64(b + 0x40), ret = rd_le64(b + 0x50);
    // The input and output tables hold 24 entries. A count beyond that becomes 0, which leaves the
    // slot inactive, while an oversized ring becomes 0 and makes run_aux pass the sound through.
    if (channels > 24) channels = 0;
    if (ring > 16777216u) ring = 0;
    bool changed = send != a.send || ret != a.ret || ring != a.ring;
    a.channels = channels;
    a.ring = ring;
    a.send = send;
    a.ret = ret;
    memcpy(a.input, b, 24);
    memcpy(a.output, b + 0x18, 24);
    // For this kind the value is a mere on flag. The real channel count, up to 24, stays in
    // a.channels.
    e->active = a.channels != 0 ? 1 : 0;
    if (changed)
        rt_log("[audren] aux on mix %d: %u channels, ring %u, send %llx return %llx%s\n", e->mix_id,
               a.channels, a.ring, (unsigned long long)send, (unsigned long long)ret,
               send == ret ? " (the same buffer: a tap)" : "");
}

void setup_delay(AudrenEffect *e) {
    AudrenDelay &d = e->delay;
    const uint8_t *w = d.work;
    uint32_t rate = rd_le32(w + 0x18);
    // The rate is in Hz with 14 fraction bits and is cut to whole kHz: 48000 * 16384 gives 48 and
    // 44100 * 16384 gives 44. Rates below 1000 Hz or from 193000 Hz up are taken as 48.
    uint32_t khz = (rate >= 1000u * 16384u && rate < 193000u * 16384u) ? rate / (1000u * 16384u) : 48;
    uint32_t channels = rd_le16(w + 0x0E);
    uint32_t max_ms = std::min<uint32_t>(rd_le32(w + 0x10), 10000);
    // Lengths are kHz times milliseconds, that is, samples. At 48 kHz a maximum of 100 ms gives a
    // capacity of 4800, and a requested 150 ms (7200) is held to 4800. The cap of 10000 ms limits
    // a line to 480000 samples at 48 kHz.
    uint32_t capacity = (uint32_t)audren_round((double)khz * max_ms);
    int64_t want = audren_round((double)rd_le32(w + 0x14) * khz);
    uint32_t delay = (uint32_t)std::min<int64_t>(want, capacity);
    // All six are freed, not just those about to be used, because the previous set-up may have had
    // more channels.
    for (int c = 0; c < 6; c++)
        audren_line_free(&d.line[c]);
    for (uint32_t c = 0; c < channels && c < 6; c++) {
        if (!audren_line_init(&d.line[c], capacity, delay)) {
            rt_log("[audren] delay on mix %d: no memory for %u samples, passed through\n", e->mix_id,
                   capacity);
            for (int k = 0; k < 6; k++)
                audren_line_free(&d.line[k]);
            // With this at 0 run_one copies input to output, and the next valid update cannot
            // reuse the block, so it tries the allocation again.
            d.initialised = 0;
            return;
        }
        // These come after audren_line_init because it zeroes the whole record. It also leaves the
        // end at 0, which audren_line_set_delay then fills in.
        d.line[c].khz = khz;
        audren_line_set_delay(&d.line[c], delay);
    }
    audren_delay_params(e);
    d.initialised = 1;
    if (switches().log)
        rt_log(
            "[audren] delay init: ch %u %u ms (max %u) in %.2f feedback %.2f out %.2f dry %.2f spread %.2f "
            "lowpass %.2f\n",
            channels, rd_le32(w + 0x14), rd_le32(w + 0x10), q14(w + 0x1C), q14(w + 0x20), q14(w + 0x24),
            q14(w + 0x28), q14(w + 0x2C), q14(w + 0x30));
}

// The outcome of comparing a received block with the kept one: leave everything alone, recompute
// the derived values, or build the lines anew.
enum class Setup { none, derive, rebuild };

// Delay, reverb and I3DL2 keep the block as last received; a changed block on an
// initialised kind whose structure stayed re-derives only its gains and taps.
template <size_t K>
Setup keep_block(uint8_t (&kept)[K], uint8_t (&work)[K], const uint8_t *b, size_t compared, bool reuse) {
    Setup what = Setup::rebuild;
    if (reuse) {
        // An unchanged block must not reach the derive step: audren_delay_params, for one, clears
        // the low-pass memory, so repeating it on every update would disturb a steady sound.
        if (memcmp(b, kept, compared) == 0) return Setup::none;
        what = Setup::derive;
    }
    memcpy(kept, b, K);
    memcpy(work, b, K);
    return what;
}

// The slot's active count is set before any set-up runs, because audren_delay_params picks its
// cross-feed scale by it. An unsupported count returns before the block is kept, so the lines and
// the last accepted block stay as they were.
void setup_lined(AudrenEffect *e, const uint8_t *b, bool is_new) {
    uint32_t channels = rd_le16(b + 0x0E), max = rd_le16(b + 0x0C);
    if (!supported_channels(channels) || !supported_channels(max)) {
        e->active = 0;
        return;
    }
    e->active = (uint8_t)channels;
    if (e->type == AUDREN_FX_DELAY) {
        AudrenDelay &d = e->delay;
        // Channel count, maximum time, sample rate and delay time decide the size and length of
        // the lines, so a change to one of them rebuilds and drops the echoes in flight. A changed
        // feedback gain alone takes the derive path and keeps them.
        bool same =
            rd_le16(b + 0x0E) == rd_le16(d.kept + 0x0E) && rd_le32(b + 0x10) == rd_le32(d.kept + 0x10) &&
            rd_le32(b + 0x18) == rd_le32(d.kept + 0x18) && rd_le32(b + 0x14) == rd_le32(d.kept + 0x14);
        Setup what = keep_block(d.kept, d.work, b, 0x34, !is_new && d.initialised && same);
        if (what == Setup::derive)
            audren_delay_params(e);
        else if (what == Setup::rebuild)
            setup_delay(e);
    } else if (e->type == AUDREN_FX_REVERB) {
        AudrenReverb &v = e->reverb;
        Setup what = keep_block(v.kept, v.work, b, 0x40, !is_new && v.initialised);
        if (what == Setup::derive)
            audren_reverb_params(e);
        else if (what == Setup::rebuild)
            audren_reverb_setup(e);
    } else if (e->type == AUDREN_FX_I3DL2) {
        AudrenI3dl2 &v = e->i3dl2;
        // For I3DL2 the channel count alone forces a rebuild; other changes are re-derived.
        bool same = rd_le16(b + 0x0E) == rd_le16(v.kept + 0x0E);
        Setup what = keep_block(v.kept, v.work, b, 0x48, !is_new && v.initialised && same);
        if (what == Setup::derive)
            audren_i3dl2_params(e);
        else if (what == Setup::rebuild)
            audren_i3dl2_setup(e);
    }
}

// ---- Processing -----------------------------------------------------------------------

void pass_through(AudioRenderer *r, AudrenMix *m, const uint8_t *in, const uint8_t *out, uint32_t n,
                  bool check) {
    // Copies the input buffers to the outputs when an effect does no processing. Callers set check
    // when the indices have not yet been compared with the mix's buffer count, as for aux; run_one
    // has already done so for the other kinds.
    for (uint32_t c = 0; c < n; c++) {
        if (in[c] == out[c]) continue;
        uint32_t i = in[c] % AUDREN_MIX_BUFFERS, o = out[c] % AUDREN_MIX_BUFFERS;
        if (check && (in[c] >= m->buffer_count || out[c] >= m->buffer_count)) continue;
        // Different raw indices can meet after the reduction, such as 1 and 25, and memcpy must
        // not be given the same buffer twice.
        if (i == o) continue;
        memcpy(buffer_of(r, m, o), buffer_of(r, m, i), sizeof(float) * r->sample_count);
    }
}

// A ring info and its samples, or null when any of it lies outside the guest window.
uint8_t *ring_info(uint64_t address, uint32_t ring) {
    if (address == 0) return nullptr;
    // A ring is a 0x80-byte info block followed by 32-bit samples. Once the range check succeeds,
    // the guest address is used directly as a host pointer.
    uint64_t bytes = 0x80 + (uint64_t)ring * 4;
    if (!kernel_guest_range(address, bytes)) return nullptr;
    return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(address));
}

// Writes the mix's input channels into the send ring in guest memory and, if the return switch is
// on, replaces the outputs with the return ring's samples. With the switch off, its default, the
// guest still gets its samples but the mix hears the plain input.
void run_aux(AudioRenderer *r, AudrenMix *m, AudrenEffect *e) {
    AudrenAux &a = e->aux;
    uint32_t N = r->sample_count, n = a.channels, R = a.ring;
    uint8_t *send = ring_info(a.send, R), *ret = ring_info(a.ret, R);
    if (!e->enabled) {
        // While the effect is off, the ring positions are set back to zero every frame, so
        // switching it on starts from the beginning of the ring.
        for (uint8_t *info : {send, ret}) {
            if (!info) continue;
            wr_le32(info + 0x40, 0);
            wr_le32(info + 0x44, 0);
            wr_le32(info + 0x4C, 0);
        }
        if (n > 0) pass_through(r, m, a.input, a.output, n, true);
        return;
    }
    bool outside = (a.send && !send) || (a.ret && !ret);
    if (outside) {
        static std::atomic<int> logged{0};
        // The counter is shared by all aux effects, so the line appears once per run of the
        // program and not every frame.
        if (logged.fetch_add(1) == 0)
            rt_log("[audren] aux on mix %d: its rings lie outside guest memory, passed through\n", e->mix_id);
    }
    bool return_on = switches().aux_return != 0;
    if (send && ret && R != 0 && N <= 4096 && n > 0) {
        int32_t *send_ring = reinterpret_cast<int32_t *>(send + 0x80);
        int32_t *ret_ring = reinterpret_cast<int32_t *>(ret + 0x80);
        // Both positions come from guest memory and can hold anything, so every index below is
        // taken modulo the ring size.
        uint32_t write = rd_le32(send + 0x44), read = rd_le32(ret + 0x40);
        for (uint32_t c = 0; c < n; c++) {
            const float *src = buffer_of(r, m, a.input[c] % AUDREN_MIX_BUFFERS);
            // Channels lie in the ring as consecutive blocks of N. With N = 240, two channels and
            // a write position of 0, they fill 0 to 239 and 240 to 479, and the position moves to
            // 480, or to 0 in a ring of 480. The sums are 64-bit so a huge position cannot wrap
            // round.
            uint64_t start = (uint64_t)write + (uint64_t)c * N;
            if (start <= R)
                for (uint32_t k = 0; k < N; k++)
                    send_ring[(start + k) % R] = (int32_t)lrintf(src[k]);
            if (!return_on) continue;
            float *dst = buffer_of(r, m, a.output[c] % AUDREN_MIX_BUFFERS);
            start = (uint64_t)read + (uint64_t)c * N;
            // A start past the end of the ring has no samples to give, so the output is silenced
            // rather than left with old sound; the send side skips such a channel.
            if (start > R)
                memset(dst, 0, sizeof(float) * N);
            else
                for (uint32_t k = 0; k < N; k++)
                    dst[k] = (float)ret_ring[(start + k) % R];
        }
        wr_le32(send + 0x44, (uint32_t)(((uint64_t)write + (uint64_t)n * N) % R));
        if (return_on) {
            wr_le32(ret + 0x40, (uint32_t)(((uint64_t)read + (uint64_t)n * N) % R));
            // Returning here keeps pass_through from overwriting the outputs just read from the
            // ring.
            return;
        }
    }
    if (n > 0) pass_through(r, m, a.input, a.output, n, true);
}

// Two state values per channel carry the filter over frame borders. The feedback terms are added,
// so a1 and a2 already carry their sign: with b0 = 0.5, a1 = 0.5 and the rest 0, an input of 1, 0,
// 0 gives 0.5, 0.25, 0.125. Each input is read before its output is stored, so both may be one
// buffer.
void run_biquad(AudrenEffect *e, float *const *in, float *const *out, uint32_t n) {
    AudrenBiquadFx &q = e->biquad;
    for (uint32_t c = 0; c < e->active; c++) {
        float s1 = q.state[c][0], s2 = q.state[c][1];
        const float *x = in[c];
        float *o = out[c];
        for (uint32_t k = 0; k < n; k++) {
            float v = x[k];
            float y = q.b0 * v + s1;
            s1 = q.a1 * y + q.b1 * v + s2;
            s2 = q.a2 * y + q.b2 * v;
            o[k] = y;
        }
        q.state[c][0] = s1;
        q.state[c][1] = s2;
    }
}

// Each channel's line is fed by its own input plus the delayed outputs of several channels,
// smoothed by a one-pole low-pass. The output is the dry input plus the delayed signal.
void run_delay(AudrenEffect *e, float *const *in, float *const *out, uint32_t n) {
    AudrenDelay &d = e->delay;
    const uint32_t ch = e->active;
    const float in_gain = q14(d.work + 0x1C), f = q14(d.work + 0x20), wet = q14(d.work + 0x24),
                dry = q14(d.work + 0x28);
    const float dd = d.direct, ee = d.cross, l = d.weight, l1 = d.weight_rest;
    // Row j is the line the echo comes from and column c the line it goes to. In the 2, 4 and 6
    // channel layouts a row sums to d.feedback, except channel 3 of six, which feeds only itself
    // with the unscaled gain. For a gain of 0.5, a spread of 0.4 and four channels, that is 0.294
    // + 2 * 0.098 = 0.49.
    float M[6][6] = {};
    switch (ch) {
    case 1:
        M[0][0] = f;
        break;
    case 2:
        M[0][0] = dd, M[0][1] = ee, M[1][0] = ee, M[1][1] = dd;
        break;
    case 4: {
        const float m4[4][4] = {{dd, ee, ee, 0}, {ee, dd, 0, ee}, {ee, 0, dd, ee}, {0, ee, ee, dd}};
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++)
                M[i][j] = m4[i][j];
        break;
    }
    case 6: {
        const float m6[6][6] = {{dd, 0, ee, 0, ee, 0}, {0, dd, ee, 0, 0, ee}, {ee, ee, dd, 0, 0, 0},
                                {0, 0, 0, f, 0, 0},    {ee, 0, 0, 0, dd, ee}, {0, ee, 0, 0, ee, dd}};
        memcpy(M, m6, sizeof M);
        break;
    }
    default:
        return;
    }
    for (uint32_t k = 0; k < n; k++) {
        float x[6], t[6];
        // Inputs and line outputs of all channels are collected before anything is written.
        // Otherwise a later channel would mix in lines that had already moved on, or read an input
        // buffer that an earlier output had overwritten.
        for (uint32_t c = 0; c < ch; c++) {
            x[c] = in[c][k];
            AudrenDelayLine &line = d.line[c];
            t[c] = line.buffer[line.position];
        }
        for (uint32_t c = 0; c < ch; c++) {
            float v = in_gain * x[c];
            for (uint32_t j = 0; j < ch; j++)
                v += t[j] * M[j][c];
            float y = l * d.lowpass[c] + l1 * v;
            d.lowpass[c] = y;
            // The returned value is dropped because t[c] already holds it.
            audren_line_step(&d.line[c], y);
            out[c][k] = x[c] * dry + t[c] * wet;
        }
    }
}

// Applies to the two reverbs only. With a toggle of 200, frames 0 to 199 play the reverb, 200 to
// 399 bypass it, and so on; the environment switch and the user setting take precedence.
bool bypassed(const AudioRenderer *r) {
    const Switches &s = switches();
    if (s.no_reverb) return true;
    if (!g_settings.reverb) return true;
    if (s.toggle > 0) return ((r->frame / (uint64_t)s.toggle) & 1) != 0;
    return false;
}

void run_one(AudioRenderer *r, AudrenMix *m, AudrenEffect *e) {
    // Aux goes first because it has its own tables of up to 24 channels, and its active value is
    // not a channel count.
    if (e->type == AUDREN_FX_AUX) {
        run_aux(r, m, e);
        return;
    }
    float *in[6], *out[6];
    for (uint32_t c = 0; c < e->active; c++) {
        // One index beyond the mix's buffers stops the whole effect, even the plain copy. The
        // set-up keeps active at 6 or below, so the pointer arrays cannot overflow.
        if (e->input[c] % AUDREN_MIX_BUFFERS >= m->buffer_count ||
            e->output[c] % AUDREN_MIX_BUFFERS >= m->buffer_count)
            return;
        in[c] = buffer_of(r, m, e->input[c] % AUDREN_MIX_BUFFERS);
        out[c] = buffer_of(r, m, e->output[c] % AUDREN_MIX_BUFFERS);
    }
    uint32_t n = r->sample_count;
    bool b = bypassed(r);
    if (!e->enabled) {
        pass_through(r, m, e->input, e->output, e->active, false);
        return;
    }
    switch (e->type) {
    case AUDREN_FX_REVERB:
        if (b || !e->reverb.initialised)
            pass_through(r, m, e->input, e->output, e->active, false);
        else
            audren_reverb_run(e, in, out, n);
        break;
    case AUDREN_FX_DELAY:
        if (!e->delay.initialised)
            pass_through(r, m, e->input, e->output, e->active, false);
        else
            run_delay(e, in, out, n);
        break;
    case AUDREN_FX_BIQUAD:
        run_biquad(e, in, out, n);
        break;
    case AUDREN_FX_I3DL2:
        if (!e->i3dl2.initialised)
            pass_through(r, m, e->input, e->output, e->active, false);
        else
            audren_i3dl2_run(e, in, out, n, b ? 0.0f : 1.0f);
        // A bypassed I3DL2 still runs, with a wet level of 0, while the bypassed reverb above is
        // replaced by a copy and not run.
        break;
    default:
        pass_through(r, m, e->input, e->output, e->active, false);
        break;
    }
}

} // namespace

// ---- Delay lines ----------------------------------------------------------------------

int64_t audren_round(double x) {
    if (!std::isfinite(x)) return 0;
    // The bounds stay inside the 64-bit range, outside which the result of llround is unspecified.
    if (x > 4e18) x = 4e18;
    if (x < -4e18) x = -4e18;
    return (int64_t)llround(x);
}

// The old buffer is freed first, so the record must be zeroed or hold an earlier line. After a
// failure it is all zero and may be freed again.
bool audren_line_init(AudrenDelayLine *line, uint32_t capacity, uint32_t delay) {
    free(line->buffer);
    memset(line, 0, sizeof *line);
    // The extra value makes index capacity valid and gives a line of capacity 0 one slot to work
    // with.
    line->buffer = static_cast<float *>(calloc((size_t)capacity + 1, sizeof(float)));
    if (!line->buffer) return false;
    line->capacity = capacity;
    line->delay = std::min(delay, capacity);
    return true;
}

void audren_line_free(AudrenDelayLine *line) {
    free(line->buffer);
    memset(line, 0, sizeof *line);
}

void audren_line_set_delay(AudrenDelayLine *line, uint32_t delay) {
    line->delay = std::min(delay, line->capacity);
    line->end = line->delay ? line->delay - 1 : 0;
    // A position that is past the new end but still in the buffer is left alone; the next
    // audren_line_step wraps it.
    if (line->position > line->capacity) line->position = 0;
}

// The end is delay - 1 (0 for delays of 0 and 1); the wrap fires at or past it so a
// short line never runs past its buffer.
float audren_line_step(AudrenDelayLine *line, float value) {
    float y = line->buffer[line->position];
    // The old value has to be read before this store, since both use the same slot. With a delay
    // of 4 the end is 3, the slots used are 0 to 2, and a value comes back three steps later.
    line->buffer[line->position] = value;
    line->position++;
    if (line->position >= line->end) line->position = 0;
    return y;
}

float audren_line_tap(const AudrenDelayLine *line, int64_t d) {
    int64_t at = (int64_t)line->position - d;
    // Wraps by the delay, not the capacity: position 10, d = 30 and a delay of 100 read slot 80. A
    // tap that still falls outside gives silence.
    if (at < 0) at += line->delay;
    if (at < 0 || at > (int64_t)line->capacity) return 0;
    return line->buffer[at];
}

void audren_line2_set_delay(AudrenDelayLine *line, uint32_t delay) {
    // An oversized delay is refused and the previous one stays, unlike audren_line_set_delay,
    // which clamps it.
    if (delay > line->capacity) return;
    line->delay = delay;
    // Places the write pointer delay slots ahead of the read pointer: read 10 and delay 20 give
    // 30. On a fresh line a delay equal to the capacity lands on the extra last slot, which is why
    // the modulus is capacity + 1.
    line->write = (uint32_t)((line->read + (uint64_t)delay) % ((uint64_t)line->capacity + 1));
}

float audren_line2_step(AudrenDelayLine *line, float value) {
    float y = line->buffer[line->read];
    line->buffer[line->write] = value;
    if (++line->read >= line->capacity) line->read = 0;
    if (++line->write >= line->capacity) line->write = 0;
    return y;
}

float audren_line2_tap(const AudrenDelayLine *line, int64_t d) {
    // The write pointer stands on the next free slot, so d = 0 is the newest value: write 5 reads
    // slot 4, and write 0 with a capacity of 100 reads slot 99.
    int64_t at = (int64_t)line->write - d - 1;
    if (at < 0) at += line->capacity;
    if (at < 0 || at > (int64_t)line->capacity) return 0;
    return line->buffer[at];
}

// ---- Slots ----------------------------------------------------------------------------

void audren_effect_free(AudrenEffect *e) {
    // The kinds sit side by side in the record, so every line is freed whatever the type; unused
    // ones hold null. The initialised flags are not cleared, so the slot must be zeroed or set up
    // anew before it runs again.
    for (auto &l : e->delay.line)
        audren_line_free(&l);
    AudrenReverb &v = e->reverb;
    for (int i = 0; i < 4; i++) {
        audren_line_free(&v.fdn[i]);
        audren_line_free(&v.decay[i]);
    }
    audren_line_free(&v.pre);
    audren_line_free(&v.centre);
    AudrenI3dl2 &q = e->i3dl2;
    for (int i = 0; i < 4; i++) {
        audren_line_free(&q.fdn[i]);
        audren_line_free(&q.first[i]);
        audren_line_free(&q.second[i]);
    }
    audren_line_free(&q.early);
    audren_line_free(&q.centre);
}

void audren_delay_params(AudrenEffect *e) {
    AudrenDelay &d = e->delay;
    const uint8_t *w = d.work;
    float spread = q14(w + 0x2C);
    // The factor makes a full gain of 1.0 into 0.98, so echoes still die away.
    d.feedback = q14(w + 0x20) * 0.98f;
    d.direct = (1.0f - spread) * d.feedback;
    // With four or six channels a line spreads to two neighbours, so each gets half.
    float s = (e->active == 4 || e->active == 6) ? 0.5f : 1.0f;
    d.cross = spread * s * d.feedback;
    // A value of 1.0 becomes 0.95, leaving 0.05 for new input; a weight of exactly 1 would let
    // nothing new into the line.
    d.weight = q14(w + 0x30) * 0.95f;
    d.weight_rest = 1.0f - d.weight;
    memset(d.lowpass, 0, sizeof d.lowpass);
}

void audren_effect_update(AudioRenderer *r, uint32_t index, const uint8_t *g) {
    if (index >= r->effect_count) return;
    AudrenEffect *e = &r->effects[index];
    uint8_t type = g[0x00];
    bool is_new = g[0x01] != 0;
    // The lines must be freed before the record is zeroed, or their buffers would leak. Zeroing
    // also clears the initialised flags, so the new kind is built in full even if the record is
    // not marked new.
    if (e->type != type) {
        // Another kind in the slot: every kind starts again from nothing.
        audren_effect_free(e);
        memset(e, 0, sizeof *e);
    }
    const uint8_t *b = g + 0x20;
    e->type = type;
    e->enabled = g[0x02];
    e->mix_id = (int32_t)rd_le32(g + 0x04);
    e->order = rd_le32(g + 0x18);
    // The parameter block opens with six input and six output indices for the kinds of up to six
    // channels; setup_aux copies its own longer tables.
    memcpy(e->input, b, 6);
    memcpy(e->output, b + 6, 6);
    if (type == AUDREN_FX_BIQUAD)
        setup_biquad(e, b, is_new);
    else if (type == AUDREN_FX_AUX)
        setup_aux(e, b);
    else
        setup_lined(e, b, is_new);
}

// Collects the active slots that belong to this mix, sorts them by their order value and runs them
// one after another on the same buffers, so each hears the result of those before it.
void audren_effects(AudioRenderer *r, uint32_t index, AudrenMix *mix) {
    if (r->effect_count == 0 || !mix->samples) return;
    uint32_t order[AUDREN_MAX_EFFECTS];
    uint32_t count = 0;
    for (uint32_t i = 0; i < r->effect_count; i++) {
        const AudrenEffect *e = &r->effects[i];
        if (e->type == 0 || e->mix_id != (int32_t)index || e->order >= r->effect_count || e->active == 0)
            continue;
        order[count++] = i;
    }
    if (count == 0) return;
    // The sort is stable, so slots with equal order run by slot number: orders 2, 0, 0 in slots 0,
    // 1, 2 run as 1, 2, 0.
    std::stable_sort(order, order + count,
                     [r](uint32_t a, uint32_t b) { return r->effects[a].order < r->effects[b].order; });
    bool no_effects = switches().no_effects != 0;
    for (uint32_t k = 0; k < count; k++) {
        AudrenEffect *e = &r->effects[order[k]];
        // Skipped effects do not even copy input to output, and a skipped aux leaves its guest
        // rings untouched.
        if (no_effects && e->type != AUDREN_FX_REVERB) continue;
        run_one(r, mix, e);
    }
}
