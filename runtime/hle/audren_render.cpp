// The frame step of an audio renderer: voices decoded, resampled, filtered and mixed
// with ramps into their mixes (directly or through splitters), the submix graph walked
// from its deepest level down, and the final mix put into the device sink's frame.
//
// Samples are floats on the scale of signed 16-bit PCM until the sink divides by 32,768.
// Every guest address read here was checked by the update parser when it was copied.
#include "hle/audren.h"

#include "bytes.h"
#include "crash.h"
#include "env.h"
#include "log.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Diagnostic settings. solo is the index of the one voice to be mixed, or negative for no
// restriction; the other voices are still decoded, so their positions move on as usual.
struct Switches {
    bool hf;
    int64_t no_splitters, no_depop, solo;
    bool log;
};

// Filled on the first call and fixed from then on.
const Switches &switches() {
    static const Switches s = {env_defined("VXRECOMP_AUDIO_HF"), env_int("VXRECOMP_NO_SPLITTERS", 0),
                               env_int("VXRECOMP_NO_DEPOP", 0), env_int("VXRECOMP_AUDIO_SOLO", -1),
                               env_defined("VXRECOMP_AUDIO_LOG")};
    return s;
}

// The high-frequency diagnostic's accumulators, one per voice index; only the renderer
// threads touch it and only with the switch on.
double g_hf[AUDREN_MAX_VOICES];

bool mix_ok(const AudioRenderer *r, int64_t id) { return id >= 0 && id < r->mix_count && r->mixes[id].in_use; }

// Each channel of a voice has its own state, found through its resource number. The modulo keeps
// the index inside the table, so voice_count must not be zero.
AudrenVoiceState *state_of(AudioRenderer *r, const AudrenVoice *v, int c) {
    return &r->voice_states[v->resource[c] % r->voice_count];
}

// A mix holds its buffers one after another, each sample_count floats long, not interleaved.
float *mix_buffer(AudioRenderer *r, AudrenMix *m, uint32_t j) { return m->samples + (size_t)j * r->sample_count; }

// The guest address is used directly as a host pointer; memcpy allows it to be unaligned.
template <typename T> T guest_read(uint64_t address) {
    T v;
    memcpy(&v, reinterpret_cast<const void *>(static_cast<uintptr_t>(address)), sizeof v);
    return v;
}

int16_t clamp16(int64_t v) { return (int16_t)(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

// Decodes up to `count` samples of channel `c` from `position`; the samples decoded.
int decode(AudrenVoice *v, AudrenVoiceState *st, const AudrenWaveBuffer &w, int c, int64_t position, int count,
           int16_t *out) {
    // A result of 0 tells decode_channel that this buffer has nothing more to give.
    if (w.address == 0 || w.size == 0 || count <= 0) return 0;
    uint32_t ch = v->channels ? v->channels : 1;
    int n = 0;
    switch (v->format) {
    case AUDREN_PCM16: {
        uint64_t frames = w.size / 2 / ch;
        for (; n < count && (uint64_t)(position + n) < frames; n++)
            out[n] = guest_read<int16_t>(w.address + ((uint64_t)(position + n) * ch + c) * 2);
        return n;
    }
    case AUDREN_FLOAT: {
        uint64_t frames = w.size / 4 / ch;
        for (; n < count && (uint64_t)(position + n) < frames; n++) {
            float f = guest_read<float>(w.address + ((uint64_t)(position + n) * ch + c) * 4) * 32767.0f;
            // Clamped before the cast, because converting a float outside the int16_t range is
            // undefined.
            out[n] = (int16_t)(f < -32768.0f ? -32768.0f : f > 32767.0f ? 32767.0f : f);
        }
        return n;
    }
    case AUDREN_ADPCM: {
        if (!v->coefficients) return 0;
        int16_t coef[16];
        memcpy(coef, reinterpret_cast<const void *>(static_cast<uintptr_t>(v->coefficients)), sizeof coef);
        for (; n < count; n++) {
            // A frame is 8 bytes: one header byte and 7 bytes holding 14 samples, high nibble
            // first. Sample 17 is in frame 1 at place 3, so its byte is 8 + 1 + 1 = 10 and it
            // takes the low nibble.
            uint64_t z = (uint64_t)(position + n), frame = z / 14, in_frame = z % 14;
            uint64_t byte = frame * 8 + in_frame / 2 + 1;
            // Past the end of the data the samples are zero but still count as decoded, so the
            // buffer's length runs out normally. The PCM cases return a short count instead.
            if (byte >= w.size) {
                out[n] = 0;
                continue;
            }
            uint8_t header = guest_read<uint8_t>(w.address + frame * 8);
            uint8_t b = guest_read<uint8_t>(w.address + byte);
            int nibble = (in_frame % 2 == 0) ? (b >> 4) : (b & 0xF);
            if (nibble >= 8) nibble -= 16;
            int predictor = (header >> 4) & 7, scale = header & 0xF;
            // The coefficients have 11 fractional bits, and 1024 rounds to nearest. With empty
            // history, scale 0 and nibble 3: (3 x 2048 + 1024) >> 11 = 3.
            int64_t sample = ((int64_t)coef[predictor * 2] * st->adpcm_h1 + (int64_t)coef[predictor * 2 + 1] * st->adpcm_h2 +
                              (int64_t)nibble * ((int64_t)1 << (scale + 11)) + 1024) >>
                             11;
            int16_t s = clamp16(sample);
            // The older sample must be moved before the newer one is overwritten; both carry over
            // to the next call.
            st->adpcm_h2 = st->adpcm_h1;
            st->adpcm_h1 = s;
            out[n] = s;
        }
        return n;
    }
    default: return 0;
    }
}

// Fills `out` (after four history samples) with `needed` decoded samples.
void decode_channel(AudrenVoice *v, AudrenVoiceState *st, int c, int needed, int16_t *out) {
    // Walks the voice's ring of four wave buffers from the current slot until enough samples are
    // decoded or the slot is not valid. One call may cross several buffers or loop several times.
    int decoded = 0;
    while (decoded < needed && st->valid[st->slot]) {
        AudrenWaveBuffer &w = v->wave[st->slot];
        // Offset 0 also occurs when a loop restarts, so the decoder history is then loaded from
        // the context again.
        if (st->offset == 0 && v->format == AUDREN_ADPCM && w.context) {
            st->adpcm_ps = guest_read<uint16_t>(w.context);
            st->adpcm_h1 = guest_read<int16_t>(w.context + 2);
            st->adpcm_h2 = guest_read<int16_t>(w.context + 4);
        }
        int64_t region_start = w.start, region_end = w.end;
        // The loop region counts only after the first pass: with start 0, end 1000 and loop 200 to
        // 600, samples 0 to 999 play once, then 200 to 599 repeat.
        if (st->loops > 0 && w.loop_start != 0 && w.loop_start <= w.loop_end) {
            region_start = w.loop_start;
            region_end = w.loop_end;
        }
        int64_t length = region_end - region_start;
        int64_t count = std::min<int64_t>(needed - decoded, length - st->offset);
        if (count < 0) count = 0;
        int got = decode(v, st, w, c, region_start + st->offset, (int)count, out + decoded);
        st->offset += got;
        decoded += got;
        st->played += (uint64_t)got;
        // A decode that stopped short of the region's end goes round once more; the next one gets
        // nothing and the buffer ends below.
        if (got > 0 && st->offset < length) continue;
        st->offset = 0;
        if (w.loop) {
            int32_t before = st->loops++;
            // A negative count loops forever. A count of 2 gives two repeats, so three plays in
            // all. A finite loop that decoded nothing is not repeated.
            bool again = w.loop_count < 0 || (got > 0 && before < w.loop_count);
            if (again) {
                if (v->flags & 1) st->played = 0;
                // An endless loop over a buffer without data would otherwise never leave this
                // while.
                if (got == 0) break;
                continue;
            }
        }
        // Retires the buffer: its slot is freed, the consumed count goes up and the ring moves on.
        // The loop count is cleared so the next buffer begins with its full region.
        st->valid[st->slot] = 0;
        st->loops = 0;
        st->consumed++;
        st->slot = (st->slot + 1) % 4;
        if (w.end_of_stream) st->played = 0;
        if (w.loop && got == 0) break;
    }
    // When the buffers run out, the rest of the frame is silence.
    for (int i = decoded; i < needed; i++) out[i] = 0;
}

// Cubic interpolation between b[at + 1] and b[at + 2], with one neighbour on each side. The first
// four entries of b are the last samples of the previous frame, so the curve runs on across the
// frame border.
void resample(AudrenVoiceState *st, const int16_t *b, int needed, float step, uint32_t n, float *out) {
    double p = st->fraction;
    for (uint32_t k = 0; k < n; k++, p += step) {
        int i = (int)p;
        float f = (float)(p - i);
        // Limits the window so that its last read is b[needed + 3], the final sample that was
        // filled in.
        int at = i < needed ? i : needed;
        float s0 = b[at], s1 = b[at + 1], s2 = b[at + 2], s3 = b[at + 3];
        if (step == 1.0f && f == 0.0f) out[k] = s1;
        else
            out[k] = s1 + f * ((s2 - s0) * 0.5f +
                               f * ((s0 - 2.5f * s1 + 2.0f * s2 - 0.5f * s3) + f * ((s3 - s0) * 0.5f + (s1 - s2) * 1.5f)));
    }
    // Keeps the part of the position that no whole sample covered: fraction 0.25 + 5 x 0.5 = 2.75,
    // of which 2 samples were decoded and 0.75 stays. A result outside 0 to 1, as when the decode
    // limit cut the count, starts again at 0.
    float fraction = st->fraction + step * (float)n - (float)needed;
    st->fraction = (fraction >= 1.0f || fraction < 0.0f) ? 0.0f : fraction;
    for (int h = 0; h < 4; h++) st->history[h] = b[needed + h];
}

// Both filters in one sweep: the second filter's chain for one sample overlaps the
// first's for the next, where two sweeps would each wait on their own chain.
void biquads(AudrenBiquad *q, float (*state)[2], float *s, uint32_t n) {
    bool on[2], fade[2];
    for (int f = 0; f < 2; f++) {
        // A filter switched off since the last frame runs for one more, so that it can be faded
        // out.
        on[f] = q[f].enabled || q[f].enabled_last;
        fade[f] = q[f].enabled != q[f].enabled_last;
        if (on[f] && q[f].just_enabled) state[f][0] = state[f][1] = 0;
    }
    if (!on[0] && !on[1]) return;
    // Locals, so that the states stay in registers rather than behind the sample pointer.
    float c[2][5];
    for (int f = 0; f < 2; f++)
        c[f][0] = q[f].b0, c[f][1] = q[f].b1, c[f][2] = q[f].b2, c[f][3] = q[f].a1, c[f][4] = q[f].a2;
    float a0 = state[0][0], a1 = state[0][1], b0 = state[1][0], b1 = state[1][1];
    auto step = [&](int f, float x, float &s0, float &s1, uint32_t k) {
        float y = c[f][0] * x + s0;
        // The feedback terms are added, so a1 and a2 must already carry their sign.
        s0 = c[f][1] * x + c[f][3] * y + s1;
        s1 = c[f][2] * x + c[f][4] * y;
        if (fade[f]) {
            // t reaches 1 on the last sample: a filter being enabled ends fully filtered, one
            // being disabled ends on the dry input. Either way the next frame continues without a
            // jump.
            float t = (float)(k + 1) / (float)n;
            y = q[f].enabled ? x + (y - x) * t : x + (y - x) * (1.0f - t);
        }
        return y;
    };
    for (uint32_t k = 0; k < n; k++) {
        float x = s[k];
        if (on[0]) x = step(0, x, a0, a1, k);
        if (on[1]) x = step(1, x, b0, b1, k);
        s[k] = x;
    }
    state[0][0] = a0, state[0][1] = a1, state[1][0] = b0, state[1][1] = b1;
}

// One ramped contribution of a channel into a mix.
void mix_into(AudioRenderer *r, AudrenVoice *v, AudrenVoiceState *st, int mix, const float *g, const float *pg,
              const float *s) {
    AudrenMix *m = &r->mixes[mix];
    uint32_t n = r->sample_count;
    // Only the first four mixes reached by a channel are remembered for audren_depop; later ones
    // are mixed but leave no record.
    int slot = st->last_count < 4 ? st->last_count++ : -1;
    if (slot >= 0) {
        st->last_mix[slot] = (uint8_t)(mix < 256 ? mix : 255);
        memset(st->last[slot], 0, sizeof st->last[slot]);
    }
    for (uint32_t j = 0; j < m->buffer_count; j++) {
        // The gain runs in a line from the last frame's value to the new one. From 0 to 1 over 240
        // samples the last sample gets 239/240, and the next frame starts at exactly 1.
        float start = pg[j] * v->previous_volume, end = g[j] * v->volume;
        if (start == 0 && end == 0) continue;
        float step = (end - start) / (float)n;
        float *buf = mix_buffer(r, m, j);
        for (uint32_t k = 0; k < n; k++) buf[k] += (start + (float)k * step) * s[k];
        // The final value added to this buffer, which is the step that would be heard if the voice
        // went silent now.
        if (slot >= 0) st->last[slot][j] = (start + (float)(n - 1) * step) * s[n - 1];
    }
}

// Goertzel filter: the energy at 19,582 Hz without a full transform, weighted by the squared voice
// volume and added up until hf_report prints it.
void hf_measure(AudioRenderer *r, uint32_t index, const AudrenVoice *v, const float *s) {
    double coefficient = 2.0 * cos(2.0 * M_PI * 19582.0 / r->sample_rate), s1 = 0, s2 = 0;
    for (uint32_t k = 0; k < r->sample_count; k++) {
        double s0 = s[k] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    double power = (s1 * s1 + s2 * s2 - coefficient * s1 * s2) * v->volume * v->volume / r->sample_count;
    g_hf[index] += power;
}

void render_voice(AudioRenderer *r, uint32_t index, int16_t *decoded, float *samples) {
    const Switches &sw = switches();
    AudrenVoice *v = &r->voices[index];
    int nch = v->channels < 6 ? v->channels : 6;
    if (v->in_use) {
        // A new voice starts from empty channel states, with the previous volume and filter flags
        // set to the current ones, so its first frame has no voice volume ramp or filter fade.
        if (v->fresh) {
            for (int c = 0; c < nch; c++) memset(state_of(r, v, c), 0, sizeof(AudrenVoiceState));
            v->previous_volume = v->volume;
            for (auto &q : v->biquad) q.enabled_last = q.enabled;
            v->fresh = 0;
        }
        // Drops the given number of buffers from the current slot on, for each channel, and counts
        // them as consumed. Marking them sent keeps the PLAYING branch below from queueing them
        // again.
        if (v->pending_flush > 0) {
            uint32_t s = nch ? state_of(r, v, nch - 1)->slot : 0;
            for (uint32_t f = 0; f < v->pending_flush; f++) {
                for (int c = 0; c < nch; c++) {
                    AudrenVoiceState *st = state_of(r, v, c);
                    st->valid[st->slot] = 0;
                    st->slot = (st->slot + 1) % 4;
                    st->consumed++;
                }
                v->wave[(s + f) % 4].sent = 1;
            }
            v->pending_flush = 0;
        }
        // A stop request takes effect here: queued buffers count as consumed, positions and
        // decoder history are cleared, and the voice becomes STOPPED. It then fails the test below
        // and goes to audren_depop.
        if (v->play_state == AUDREN_STOP_REQUESTED) {
            for (auto &w : v->wave) w.sent = 1;
            for (int c = 0; c < nch; c++) {
                AudrenVoiceState *st = state_of(r, v, c);
                for (int k = 0; k < 4; k++)
                    if (st->valid[k]) {
                        st->valid[k] = 0;
                        st->slot = (st->slot + 1) % 4;
                        st->consumed++;
                    }
                st->played = 0;
                st->offset = st->loops = 0;
                st->fraction = 0;
                memset(st->history, 0, sizeof st->history);
                st->adpcm_ps = 0;
                st->adpcm_h1 = st->adpcm_h2 = 0;
            }
            v->play_state = AUDREN_STOPPED;
        } else if (v->play_state == AUDREN_PLAYING) {
            // Each buffer not yet sent becomes valid for all channels at once, and exactly once.
            for (int k = 0; k < 4; k++)
                if (!v->wave[k].sent) {
                    for (int c = 0; c < nch; c++) state_of(r, v, c)->valid[k] = 1;
                    v->wave[k].sent = 1;
                }
        }
    }
    AudrenVoiceState *first = state_of(r, v, 0);
    bool any_valid = first->valid[0] || first->valid[1] || first->valid[2] || first->valid[3];
    if (!v->in_use || v->play_state != AUDREN_PLAYING || !any_valid || v->wave_buffer_count == 0 || nch == 0) {
        audren_depop(r, v);
        return;
    }
    v->rendered_last = 1;
    bool direct = mix_ok(r, v->mix_id);
    // Source samples per output sample: a 32,000 Hz voice at pitch 1.5 into 48,000 Hz gives 1.0.
    // The negated test also turns a NaN into 1.0.
    float step = (float)v->sample_rate / (float)r->sample_rate * v->pitch;
    if (!(step > 0.0f && step <= 8.0f)) step = 1.0f;
    uint32_t n = r->sample_count;
    bool mixed = sw.solo < 0 || sw.solo == (int64_t)index;
    for (int c = 0; c < nch; c++) {
        AudrenVoiceState *st = state_of(r, v, c);
        double want = (double)st->fraction + (double)step * n;
        int needed = want > AUDREN_DECODE_MAX ? AUDREN_DECODE_MAX : (int)want;
        // The history goes in front and decoding starts at entry 4, the layout resample expects.
        // needed is capped so that both fit in the array.
        memcpy(decoded, st->history, sizeof st->history);
        decode_channel(v, st, c, needed, decoded + 4);
        resample(st, decoded, needed, step, n, samples);
        biquads(v->biquad, st->biquad_state, samples, n);
        if (sw.hf && c == 0) hf_measure(r, index, v, samples);
        st->last_count = 0;
        // The test comes after decoding, so a voice muted by solo keeps its place in the stream.
        if (!mixed) continue;
        if (direct) {
            AudrenChannel *ch = &r->channels[v->resource[c] % r->voice_count];
            mix_into(r, v, st, v->mix_id, ch->volume, ch->previous, samples);
        } else if (sw.no_splitters == 0 && v->splitter_id < r->splitter_count) {
            AudrenSplitter *sp = &r->splitters[v->splitter_id];
            // Destinations are dealt out to the channels in turn: for a stereo voice channel 0
            // takes entries 0, 2, 4 and channel 1 takes 1, 3, 5.
            for (uint32_t w = (uint32_t)c; w < sp->count; w += (uint32_t)nch) {
                uint32_t id = sp->ids[w];
                if (id >= r->destination_count) continue;
                AudrenDestination *d = &r->destinations[id];
                if (!d->in_use || !mix_ok(r, d->mix_id)) continue;
                mix_into(r, v, st, d->mix_id, d->volume, d->previous, samples);
                // Only a mark: audren_frame moves the ramp forward after all voices are done,
                // because several voices may share this destination and each needs the old start
                // value.
                d->used = 1;
            }
        }
    }
    for (int c = 0; c < nch; c++) {
        AudrenChannel *ch = &r->channels[v->resource[c] % r->voice_count];
        memcpy(ch->previous, ch->volume, sizeof ch->previous);
    }
    // Reached only by a voice that was rendered, so a filter change made while it is idle still
    // waits for its next frame.
    for (auto &q : v->biquad) {
        q.just_enabled = 0;
        q.enabled_last = q.enabled;
    }
    v->previous_volume = v->volume;
}

// Adds the fading remainder of voices that stopped. The stored value is multiplied by d and
// rounded for each sample, and what is left is kept for the next frame. The factors are given as
// bits, so they are exact.
void apply_depop(AudioRenderer *r, AudrenMix *m) {
    static const float d48 = [] {
        float f;
        uint32_t bits = 0x3F765205u;
        memcpy(&f, &bits, 4);
        return f;
    }();
    static const float d_other = [] {
        float f;
        uint32_t bits = 0x3F7195FFu;
        memcpy(&f, &bits, 4);
        return f;
    }();
    float d = r->sample_rate == 48000 ? d48 : d_other;
    for (uint32_t j = 0; j < m->buffer_count; j++) {
        float v = m->depop[j];
        if (v == 0) continue;
        float *buf = mix_buffer(r, m, j);
        for (uint32_t k = 0; k < r->sample_count; k++) {
            v = roundf(v * d);
            buf[k] += v;
        }
        m->depop[j] = v;
    }
}

// Adds a mix into its target. A valid destination mix gets each source buffer through the gain
// matrix; otherwise a splitter is tried. Gains here hold for the whole frame, without a ramp. A
// mix is never added to itself.
void route(AudioRenderer *r, uint32_t a_index) {
    AudrenMix *a = &r->mixes[a_index];
    uint32_t n = r->sample_count;
    int32_t d_index = a->destination_mix;
    if (mix_ok(r, d_index)) {
        if ((uint32_t)d_index == a_index) return;
        AudrenMix *d = &r->mixes[d_index];
        for (uint32_t i = 0; i < a->buffer_count; i++)
            for (uint32_t j = 0; j < d->buffer_count; j++) {
                float gain = a->volume * a->gain[i][j];
                if (gain == 0) continue;
                const float *src = mix_buffer(r, a, i);
                float *dst = mix_buffer(r, d, j);
                for (uint32_t k = 0; k < n; k++) dst[k] += src[k] * gain;
            }
        return;
    }
    // The cast turns a negative splitter number into a huge one, so "none" fails the same range
    // test.
    if (switches().no_splitters != 0 || a->buffer_count == 0 || (uint32_t)a->destination_splitter >= r->splitter_count)
        return;
    AudrenSplitter *sp = &r->splitters[a->destination_splitter];
    for (uint32_t w = 0; w < sp->count; w++) {
        uint32_t id = sp->ids[w];
        if (id >= r->destination_count) continue;
        AudrenDestination *dest = &r->destinations[id];
        if (!dest->in_use || !mix_ok(r, dest->mix_id) || (uint32_t)dest->mix_id == a_index) continue;
        AudrenMix *m = &r->mixes[dest->mix_id];
        if (m->buffer_count == 0) continue;
        // Each destination gets one source buffer, taken in turn: with two buffers, entries 0 and
        // 2 read buffer 0 and entry 1 reads buffer 1.
        const float *src = mix_buffer(r, a, w % a->buffer_count);
        for (uint32_t j = 0; j < m->buffer_count; j++) {
            float gain = a->volume * dest->volume[j];
            if (gain == 0) continue;
            float *dst = mix_buffer(r, m, j);
            for (uint32_t k = 0; k < n; k++) dst[k] += src[k] * gain;
        }
    }
}

// Gives each mix a depth, one more than its deepest target with the final mix at 0, then works
// from the deepest level up. So a mix has received its inputs before it is passed on.
void submix_graph(AudioRenderer *r) {
    if (r->mix_count <= 1) return;
    uint32_t limit = r->mix_count < 256 ? r->mix_count : 256;
    uint8_t depth[256] = {};
    bool splitters_on = switches().no_splitters == 0;
    // Depths are refined until a sweep changes nothing. For 1 to 2 to 3 to final, the third sweep
    // reaches 3, 2, 1 and the fourth confirms it. Mixes that feed each other would grow forever,
    // so sweeps and depth stop at 64.
    for (int sweep = 0; sweep < 64; sweep++) {
        bool changed = false;
        for (uint32_t a = 1; a < limit; a++) {
            AudrenMix *m = &r->mixes[a];
            if (!m->in_use) continue;
            int32_t d = m->destination_mix;
            int value;
            if (d >= 256 && mix_ok(r, d)) value = 1;
            else if (mix_ok(r, d) && (uint32_t)d != a) value = depth[d] + 1;
            else if ((d >= 0 && (uint32_t)d == a) || !splitters_on) value = 1;
            else if ((uint32_t)m->destination_splitter >= r->splitter_count ||
                     r->splitters[m->destination_splitter].count == 0)
                value = 1;
            else {
                value = 1;
                AudrenSplitter *sp = &r->splitters[m->destination_splitter];
                // With a splitter the deepest usable destination decides, since this mix must be
                // finished before all of them.
                for (uint32_t w = 0; w < sp->count; w++) {
                    uint32_t id = sp->ids[w];
                    if (id >= r->destination_count) continue;
                    AudrenDestination *dest = &r->destinations[id];
                    int32_t mm = dest->mix_id;
                    if (!dest->in_use || mm < 0 || (uint32_t)mm >= limit || (uint32_t)mm == a || !r->mixes[mm].in_use)
                        continue;
                    if (depth[mm] + 1 > value) value = depth[mm] + 1;
                }
            }
            if (value > 64) value = 64;
            if (depth[a] != value) {
                depth[a] = (uint8_t)value;
                changed = true;
            }
        }
        if (!changed) break;
    }
    int deepest = 0;
    for (uint32_t a = 1; a < limit; a++)
        if (depth[a] > deepest) deepest = depth[a];
    for (int level = deepest; level >= 1; level--)
        for (uint32_t a = 1; a < limit; a++) {
            if (!r->mixes[a].in_use || depth[a] != level) continue;
            // The order matters: depop goes in first so the effects process it too, and routing
            // sends the finished result.
            apply_depop(r, &r->mixes[a]);
            audren_effects(r, a, &r->mixes[a]);
            route(r, a);
        }
}

void hf_report(AudioRenderer *r) {
    if (r->frame % 200 != 0) return;
    char line[4096];
    int at = snprintf(line, sizeof line, "[audren] hf f%llu:", (unsigned long long)r->frame);
    // snprintf returns the length it wanted, so at can pass the end of the line; this test then
    // ends the loop before the next write.
    for (uint32_t i = 0; i < r->voice_count && at < (int)sizeof line; i++) {
        if (g_hf[i] <= 1000000.0) continue;
        const AudrenVoice *v = &r->voices[i];
        at += snprintf(line + at, sizeof line - at, " v%u=%.0f(%llx bq %d%d %.3f/%.3f fmt %u rate %u pitch %.3f)", i,
                       g_hf[i] / 1000000.0, (unsigned long long)v->wave[0].address, v->biquad[0].enabled,
                       v->biquad[1].enabled, v->biquad[1].b0, v->biquad[1].a1, v->format, v->sample_rate, v->pitch);
    }
    rt_log("%s\n", line);
    memset(g_hf, 0, sizeof g_hf);
}

} // namespace

// Hands the last values a voice added to its mixes over to their depop stores, where apply_depop
// fades them out instead of letting the sound break off. Clearing rendered_last makes this happen
// once per stop.
void audren_depop(AudioRenderer *r, AudrenVoice *v) {
    if (!v->rendered_last) return;
    v->rendered_last = 0;
    if (switches().no_depop != 0 || v->channels == 0) return;
    int nch = v->channels < 6 ? v->channels : 6;
    for (int c = 0; c < nch; c++) {
        AudrenVoiceState *st = state_of(r, v, c);
        for (int n = 0; n < st->last_count && n < 4; n++) {
            if (st->last_mix[n] >= r->mix_count) continue;
            AudrenMix *m = &r->mixes[st->last_mix[n]];
            // All buffers can be added: mix_into zeroed the record first, so those the voice did
            // not reach add nothing.
            for (int j = 0; j < AUDREN_MIX_BUFFERS; j++) m->depop[j] += st->last[n][j];
        }
        st->last_count = 0;
    }
}

// Renders one frame into frame6, six interleaved channels. audren_output_pass holds the renderer's
// lock during the call. sample_count must not exceed AUDREN_MAX_SAMPLES, the size of the scratch
// array.
void audren_frame(AudioRenderer *r, float *frame6) {
    const Switches &sw = switches();
    uint32_t n = r->sample_count;
    for (uint32_t i = 0; i < r->mix_count; i++)
        if (r->mixes[i].samples) memset(r->mixes[i].samples, 0, sizeof(float) * AUDREN_MIX_BUFFERS * n);
    int16_t decoded[4 + AUDREN_DECODE_MAX];
    float samples[AUDREN_MAX_SAMPLES];
    for (uint32_t i = 0; i < r->voice_count; i++) render_voice(r, i, decoded, samples);
    // After the voice loop, each destination a voice used takes its current volume as the start of
    // the next ramp.
    for (uint32_t i = 0; i < r->destination_count; i++) {
        AudrenDestination *d = &r->destinations[i];
        if (!d->used) continue;
        memcpy(d->previous, d->volume, sizeof d->previous);
        d->used = 0;
    }
    if (sw.hf) hf_report(r);
    submix_graph(r);
    AudrenMix *m0 = &r->mixes[0];
    if (m0->in_use) {
        apply_depop(r, m0);
        audren_effects(r, 0, m0);
    }
    bool out = m0->in_use && r->sink_in_use;
    const float scale = 1.0f / 32768.0f;
    for (uint32_t k = 0; k < n; k++)
        for (int c = 0; c < 6; c++) {
            float v = 0;
            // A channel without a sink input, or whose input is not a buffer of the final mix,
            // gets zero, so the frame is always completely filled.
            if (out && c < r->sink_channels && r->sink_input[c] < m0->buffer_count)
                v = mix_buffer(r, m0, r->sink_input[c])[k] * m0->volume * scale;
            frame6[k * 6 + c] = v;
        }
    r->frame++;
}

// Copies one mix's parameters out of the guest's block g. The values are taken over on each call;
// changed only decides whether a line is logged.
void audren_mix_update(AudioRenderer *r, const uint8_t *g, int index) {
    if (index < 0 || (uint32_t)index >= r->mix_count) return;
    static float logged_volume[256], logged_sum[256];
    AudrenMix *m = &r->mixes[index];
    bool had_buffers = m->samples != nullptr;
    float volume;
    memcpy(&volume, g + 0x000, 4);
    uint32_t buffers = rd_le32(g + 0x008);
    // The count bounds the loops over samples, gains and depop, so it is cut to the size of those
    // arrays.
    if (buffers > AUDREN_MIX_BUFFERS) buffers = AUDREN_MIX_BUFFERS;
    uint8_t in_use = g[0x00C];
    int32_t dest = (int32_t)rd_le32(g + 0x924), splitter = (int32_t)rd_le32(g + 0x928);
    bool changed = !had_buffers || in_use != m->in_use || buffers != m->buffer_count || dest != m->destination_mix ||
                   splitter != m->destination_splitter;
    m->volume = volume;
    m->buffer_count = buffers;
    m->in_use = in_use;
    m->destination_mix = dest;
    m->destination_splitter = splitter;
    memcpy(m->gain, g + 0x024, sizeof m->gain);
    // Allocated on the first update at full size, so a later change of buffer count needs no new
    // memory.
    if (!m->samples) {
        m->samples = static_cast<float *>(calloc((size_t)AUDREN_MIX_BUFFERS * r->sample_count, sizeof(float)));
        if (!m->samples) {
            rt_log("FATAL: out of memory for the audio mix buffers\n");
            rt_fatal_trace();
        }
    }
    float sum = 0;
    for (auto &row : m->gain)
        for (float x : row) sum += fabsf(x);
    // With the log switch on, a volume or gain sum that moved by more than 0.05 since the last
    // logged line also counts as a change; small drifts add up until they pass it.
    if (switches().log && index < 256 &&
        (fabsf(volume - logged_volume[index]) > 0.05f || fabsf(sum - logged_sum[index]) > 0.05f))
        changed = true;
    if (!changed) return;
    if (index < 256) {
        logged_volume[index] = volume;
        logged_sum[index] = sum;
    }
    char line[8192];
    int at = snprintf(line, sizeof line, "[audren] f%llu mix %d used %u vol %.3f bufs %u dest %d splitter %d:",
                      (unsigned long long)r->frame, index, in_use, volume, buffers, dest, splitter);
    for (int i = 0; i < AUDREN_MIX_BUFFERS; i++)
        for (int j = 0; j < AUDREN_MIX_BUFFERS && at < (int)sizeof line - 32; j++)
            if (m->gain[i][j] != 0) at += snprintf(line + at, sizeof line - at, " %d>%d=%.3f", i, j, m->gain[i][j]);
    rt_log("%s\n", line);
}
