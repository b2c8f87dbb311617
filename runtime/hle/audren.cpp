// The "audren:u" service and the parser of the guest's update requests.
//
// Index: the service handlers; opening a renderer; the update request (sections in
// wire order: memory pools, channel resources, voices, effects, splitters, mixes,
// sinks, the tail records).
//
// Every section of an update is bounded by the request's own size, whatever its header
// claims, and every guest address the renderer thread will read later is checked here.
#include "hle/audren.h"

#include "bytes.h"
#include "crash.h"
#include "env.h"
#include "hle/hle_service.h"
#include "log.h"
#include "result.h"
#include "settings.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Both stay 0 until audren_create opens a sound stream. Later layouts arrive through
// audren_note_channels. audio_output_channels reads them back, and IAudioDevice command 5 answers
// from that.
std::atomic<int> g_out_channels{0}, g_dev_channels{0};
// Process-wide: an update number for the dumps and lines logged once.
std::atomic<long> g_update_counter{0};
// One bit per LOG_ kind, shared by all renderers in the process, so a second renderer does not
// repeat a line the first one logged.
std::atomic<uint32_t> g_logged{0};
// Bit n is set once an effect of type n has been seen. update_effects keeps n within 1 to 31 so
// that the shift stays inside the word.
std::atomic<uint32_t> g_effect_types_seen{0};

// Some kinds cover several messages: LOG_SECTION_CUT serves three and LOG_TAIL_CUT two, so the
// first one logged silences the others that share its bit.
enum : uint32_t {
    LOG_SPLITTER_INFO = 1u << 0,
    LOG_SPLITTER_DEST = 1u << 1,
    LOG_SECTION_CUT = 1u << 2,
    LOG_MIX_COUNT = 1u << 3,
    LOG_BAD_WAVE = 1u << 4,
    LOG_BAD_COEFS = 1u << 5,
    LOG_TAIL_CUT = 1u << 6,
};

// fetch_or returns the mask from before the call, so exactly one caller sees its bit clear, even
// when threads race. The call spends the bit, so a condition that decides whether to log has to be
// tested before it.
bool log_once(uint32_t bit) { return (g_logged.fetch_or(bit) & bit) == 0; }

// The environment is read at the first call and the answer kept, so changing the variable later
// has no effect.
bool audio_log() {
    static const bool on = env_defined("VXRECOMP_AUDIO_LOG");
    return on;
}

// The top byte of the word is its fourth byte in little-endian memory: 0x35564552 gives '5'.
// Callers compare it with character ranges starting at '0', and a character outside the range
// takes the newer path.
char revision_char(const AudioRenderer *r) { return (char)(r->revision >> 24); }

void reply_u32(IpcResponse *response, uint32_t value) {
    hle_raw_u32(response, 0, value);
    hle_raw_min(response, 4);
}

// A guest buffer the host may touch whole, or null.
uint8_t *guest_bytes(const IpcBuffer *buffer) {
    // Guest addresses are used directly as host pointers, so the range test has to come before the
    // cast. An empty buffer also gives null, so a non-null result has at least one byte behind it.
    if (!buffer || buffer->size == 0 || !kernel_guest_range(buffer->address, buffer->size)) return nullptr;
    return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(buffer->address));
}

// ---- Opening ------------------------------------------------------------------------

struct Params {
    // read_params fills this by position, so the order of the fields must match the order of its
    // reads. The words at 0x20 and 0x2C are not read.
    uint32_t rate, samples, mix_buffers, submixes, voices, sinks, effects, perf, splitters, destinations, revision;
};

// The caller must supply at least 0x34 bytes, since the last word read starts at 0x30.
Params read_params(const uint8_t *p) {
    return Params{rd_le32(p + 0x00), rd_le32(p + 0x04), rd_le32(p + 0x08), rd_le32(p + 0x0C),
                  rd_le32(p + 0x10), rd_le32(p + 0x14), rd_le32(p + 0x18), rd_le32(p + 0x1C),
                  rd_le32(p + 0x24), rd_le32(p + 0x28), rd_le32(p + 0x30)};
}

// The console renders at 32 or 48 kHz, at most 1,024 samples a frame, 255 submixes
// and 256 effects; anything else would divide by zero in the pacing, spin on empty
// frames, wrap the mix count or size the mix buffers from a guest word.
bool params_in_range(const Params &p) {
    // Voices, splitters and destinations are not tested here, because audren_create_tables clamps
    // them to their maximum instead of refusing the open.
    bool ok = (p.rate == 32000 || p.rate == 48000) && p.samples >= 1 && p.samples <= AUDREN_MAX_SAMPLES &&
              p.submixes <= AUDREN_MAX_SUBMIXES && p.effects <= AUDREN_MAX_EFFECTS && p.sinks <= 32;
    if (!ok)
        rt_log("[audren] open refused: %u Hz, %u samples/frame, %u submixes, %u effects, %u sinks are outside "
               "the console's range\n",
               p.rate, p.samples, p.submixes, p.effects, p.sinks);
    return ok;
}

// A count of zero still allocates one element, so null can only mean failure. calloc also returns
// null when count times the element size overflows, which ends in the same fatal branch.
template <typename T> T *zeroed(uint64_t count) {
    T *t = static_cast<T *>(calloc(count ? count : 1, sizeof(T)));
    if (!t) {
        rt_log("FATAL: out of memory for the audio renderer's tables\n");
        rt_fatal_trace();
    }
    return t;
}

// ---- The update: sections ------------------------------------------------------------

// A section of the request, cut to what the request holds.
struct Section {
    const uint8_t *at;
    uint64_t size;
};

// With 1,000 bytes in the request, an offset of 900 and a claim of 200, the result is the last 100
// bytes. Testing the offset first keeps the subtraction below from wrapping. Callers step on by
// the claimed size, not the cut one, so sections after a cut one come out empty.
Section section(const uint8_t *in, uint64_t in_size, uint64_t offset, uint64_t claimed, const char *name) {
    if (offset >= in_size) {
        if (claimed && log_once(LOG_SECTION_CUT))
            rt_log("[audren] update: the %s section (%llu bytes) lies past the request's %llu bytes; skipped\n",
                   name, (unsigned long long)claimed, (unsigned long long)in_size);
        return Section{in + in_size, 0};
    }
    uint64_t left = in_size - offset;
    if (claimed > left) {
        if (log_once(LOG_SECTION_CUT))
            rt_log("[audren] update: the %s section claims %llu bytes, the request holds %llu more; cut\n", name,
                   (unsigned long long)claimed, (unsigned long long)left);
        claimed = left;
    }
    return Section{in + offset, claimed};
}

// Output statuses, written only while whole ones fit.
struct Out {
    // A cursor over the reply: put reserves the next bytes and last points at the start of what
    // was just reserved. last is valid only after a successful put of the same count. A failed put
    // leaves the cursor where it was.
    uint8_t *at;
    uint64_t size, used;
    bool put(uint64_t count) {
        if (!bytes_fit(size, used, count)) return false;
        used += count;
        return true;
    }
    uint8_t *last(uint64_t count) { return at + used - count; }
};

// Frames are samples per channel: 400 bytes of stereo PCM16 give 400 / 2 / 2 = 100.
uint64_t frame_count_of(uint8_t format, uint64_t size, uint32_t channels) {
    if (channels == 0) channels = 1;
    if (format == AUDREN_PCM16) return size / 2 / channels;
    if (format == AUDREN_FLOAT) return size / 4 / channels;
    // Each 8-byte ADPCM block is a header byte and 7 bytes of two samples each, so 14 samples. 20
    // bytes give two blocks (28) plus 4 spare bytes, of which 3 carry samples: 28 + 6 = 34. One
    // spare byte is only a header and adds nothing.
    if (format == AUDREN_ADPCM) return size / 8 * 14 + (size % 8 > 1 ? (size % 8 - 1) * 2 : 0);
    return UINT64_MAX;
}

// A wave buffer the renderer thread can decode without reading outside its bytes or the
// guest window; anything else is played as an empty buffer (consumed, silent).
bool wave_fits(const AudrenWaveBuffer &w, uint8_t format, uint32_t channels) {
    // An empty buffer passes without a look at its other fields, since there are no bytes to
    // decode.
    if (w.address == 0 || w.size == 0) return true;
    if (!kernel_guest_range(w.address, w.size)) return false;
    // The context is three 16-bit values, hence 6 bytes.
    if (w.context && !kernel_guest_range(w.context, 6)) return false;
    uint64_t frames = frame_count_of(format, w.size, channels);
    // The order matters: once start is known not to be negative and end not to be below it, end
    // can be cast to unsigned without turning a negative value into a huge one.
    if (w.start < 0 || w.end < w.start || (uint64_t)w.end > frames) return false;
    if (w.loop_start != 0 && w.loop_start <= w.loop_end && w.loop_end > frames) return false;
    return true;
}

// The first large DSP-ADPCM buffer, with what decoding it needs, for study off-line.
void dump_wave_once(const AudrenVoice *v, const AudrenWaveBuffer &w) {
    static const bool wanted = env_defined("VXRECOMP_AUDIO_DUMPWB");
    static std::atomic<bool> done{false};
    if (!wanted || v->format != AUDREN_ADPCM || !v->coefficients || w.size <= (1u << 20) || w.address == 0) return;
    // The flag is taken only by a buffer that met every condition above, and before the file is
    // opened, so a failed open is not tried again.
    if (done.exchange(true)) return;
    int16_t context[3] = {0, 0, 0};
    if (w.context) memcpy(context, reinterpret_cast<const void *>(static_cast<uintptr_t>(w.context)), sizeof context);
    FILE *f = fopen("build/wb_dump.bin", "wb");
    if (!f) {
        rt_log("[audren] could not write build/wb_dump.bin\n");
        return;
    }
    // File layout: these 16 bytes, 32 bytes of coefficients, 6 bytes of context, then the wave
    // data from offset 54.
    uint32_t head[4] = {(uint32_t)w.size, (uint32_t)w.start, (uint32_t)w.end, w.context ? 1u : 0u};
    fwrite(head, 1, sizeof head, f);
    fwrite(reinterpret_cast<const void *>(static_cast<uintptr_t>(v->coefficients)), 1, 32, f);
    fwrite(context, 1, sizeof context, f);
    fwrite(reinterpret_cast<const void *>(static_cast<uintptr_t>(w.address)), 1, w.size, f);
    fclose(f);
    rt_log("[audren] dumped wave buffer %llx (%llx bytes) ds %llx ctx %d %d %d\n", (unsigned long long)w.address,
           (unsigned long long)w.size, (unsigned long long)v->coefficients, context[0], context[1], context[2]);
}

// Takes one wave record into slot k of the voice. The voice's format, channels and coefficients
// must already be current, because the checks, the dump and the log below use them.
void copy_wave(AudioRenderer *r, AudrenVoice *v, long index, int k, const uint8_t *g) {
    AudrenWaveBuffer &w = v->wave[k];
    w.address = rd_le64(g + 0x00);
    w.size = rd_le64(g + 0x08);
    w.start = (int32_t)rd_le32(g + 0x10);
    w.end = (int32_t)rd_le32(g + 0x14);
    w.loop = g[0x18];
    w.end_of_stream = g[0x19];
    w.loop_count = (int32_t)rd_le32(g + 0x1C);
    w.context = rd_le64(g + 0x20);
    w.loop_start = rd_le32(g + 0x30);
    w.loop_end = rd_le32(g + 0x34);
    // Zero marks the buffer as newly given. update_voices drops the address only of slots where
    // this is non-zero.
    w.sent = 0;
    char rc = revision_char(r);
    // For these revisions the loop count and loop range words are ignored and replaced with -1 and
    // an empty range. This has to precede wave_fits, or ignored words could get a good buffer
    // refused.
    if (rc >= '0' && rc <= '7') {
        w.loop_count = -1;
        w.loop_start = w.loop_end = 0;
    }
    if (!wave_fits(w, v->format, v->channels)) {
        if (log_once(LOG_BAD_WAVE))
            rt_log("[audren] v%ld wb%d at %llx (%llx bytes, [%d,%d) loop [%u,%u)) lies outside its bytes or the "
                   "guest's memory; played as empty\n",
                   index, k, (unsigned long long)w.address, (unsigned long long)w.size, w.start, w.end,
                   w.loop_start, w.loop_end);
        // Cleared only after the log line has printed the guest's own values. end_of_stream and
        // sent are kept, so the slot still goes through as a new, empty buffer.
        w.address = w.size = w.context = 0;
        w.start = w.end = 0;
        w.loop = 0;
    }
    dump_wave_once(v, w);
    if (audio_log()) {
        rt_log("[audren] f%llu v%ld wb%d fmt %u rate %u ch %u pitch %.3f vol %.3f mix %d res %u addr %llx size "
               "%llx [%u,%u) loop %u/%d eos %u ctx %llx ds %llx\n",
               (unsigned long long)r->frame, index, k, v->format, v->sample_rate, v->channels, v->pitch, v->volume,
               v->mix_id, v->resource[0], (unsigned long long)w.address, (unsigned long long)w.size,
               (unsigned)w.start, (unsigned)w.end, w.loop, w.loop_count, w.end_of_stream,
               (unsigned long long)w.context, (unsigned long long)v->coefficients);
        // Read without a check because update_voices has already zeroed a pointer whose 32 bytes
        // leave the guest's memory.
        if (v->coefficients) {
            char line[256];
            int at = snprintf(line, sizeof line, "[audren]   coefs v%ld:", index);
            const int16_t *c = reinterpret_cast<const int16_t *>(static_cast<uintptr_t>(v->coefficients));
            // snprintf returns the length it wanted to write, which can pass the end of the line.
            // The test on `at` stops the loop before the remaining size would go negative.
            for (int i = 0; i < 16 && at < (int)sizeof line; i++)
                at += snprintf(line + at, sizeof line - at, " %d", c[i]);
            rt_log("%s\n", line);
        }
    }
}

void read_biquad(AudrenBiquad &b, const uint8_t *g, long voice, int filter) {
    // Switching a filter off leaves its coefficients and just_enabled alone; only the enabled flag
    // drops.
    if (g[0] == 0) {
        b.enabled = 0;
        return;
    }
    int16_t q[5] = {(int16_t)rd_le16(g + 2), (int16_t)rd_le16(g + 4), (int16_t)rd_le16(g + 6),
                    (int16_t)rd_le16(g + 8), (int16_t)rd_le16(g + 10)};
    // just_enabled is raised only on the change from off to on, so it has to be decided before
    // enabled is set below. Nothing here lowers it.
    if (!b.enabled) {
        b.just_enabled = 1;
        if (audio_log())
            rt_log("[audren] v%ld biquad%d on: %d %d %d / %d %d\n", voice, filter, q[0], q[1], q[2], q[3], q[4]);
    }
    b.enabled = 1;
    // The coefficients are fixed point with 14 fraction bits: 16384 becomes 1.0 and -8192 becomes
    // -0.5, so the range is -2 to just under 2.
    const float s = 1.0f / 16384.0f;
    b.b0 = q[0] * s;
    b.b1 = q[1] * s;
    b.b2 = q[2] * s;
    b.a1 = q[3] * s;
    b.a2 = q[4] * s;
}

void update_voices(AudioRenderer *r, Section sec, Out &out) {
    // Cleared up front so that a voice with no record in this update, or a record not marked in
    // use, ends up out of use.
    for (uint32_t i = 0; i < r->voice_count; i++) r->voices[i].in_use = 0;
    uint64_t count = sec.size / AUDREN_VOICE_IN;
    if (count > r->voice_count) count = r->voice_count;
    for (uint64_t i = 0; i < count; i++) {
        const uint8_t *g = sec.at + i * AUDREN_VOICE_IN;
        // Record i's status lies at slot i, written or not; one that does not fit
        // ends the section.
        if (!out.put(16)) break;
        uint8_t *status = out.last(16);
        if (!g[0x09]) continue;
        AudrenVoice *v = &r->voices[i];
        bool is_new = g[0x08] != 0;
        if (is_new) {
            // A voice starts from nothing. The wipe also resets pending_flush, which is added to
            // below, and the filters' enabled flags, so an enabled filter counts as just switched
            // on.
            memset(v, 0, sizeof *v);
            // Marks the four empty slots as already handed over, so only those filled by copy_wave
            // below count as new.
            for (auto &w : v->wave) w.sent = 1;
            v->mix_id = -1;
            v->splitter_id = 0xFFFFFFFFu;
            // While this is set the status stays zero, so counts left in the channel state by an
            // earlier voice are not reported for this one. Nothing in this function clears it.
            v->fresh = 1;
            v->play_state = AUDREN_STOPPED;
        }
        v->in_use = 1;
        uint8_t ps = g[0x0A];
        // A stop only makes a request unless the voice is already stopped, which covers a new
        // voice told to stop in its first record. A value above 2 leaves the state as it was.
        if (ps == 2) v->play_state = AUDREN_PAUSED;
        else if (ps == 1) v->play_state = v->play_state == AUDREN_STOPPED ? AUDREN_STOPPED : AUDREN_STOP_REQUESTED;
        else if (ps == 0) v->play_state = AUDREN_PLAYING;
        v->format = g[0x0B];
        v->sample_rate = rd_le32(g + 0x0C);
        uint32_t ch = rd_le32(g + 0x18);
        // Clamped before narrowing: 257 cast straight to 8 bits would turn into 1. Six is also the
        // number of resource ids a voice holds.
        v->channels = (uint8_t)(ch > 6 ? 6 : ch);
        memcpy(&v->pitch, g + 0x1C, 4);
        memcpy(&v->volume, g + 0x20, 4);
        v->wave_buffer_count = rd_le32(g + 0x3C);
        v->coefficients = rd_le64(g + 0x48);
        // 32 bytes are the 16 coefficients. The check sits ahead of the wave loop because
        // copy_wave's dump and log follow this pointer.
        if (v->coefficients && !kernel_guest_range(v->coefficients, 32)) {
            if (log_once(LOG_BAD_COEFS))
                rt_log("[audren] v%ld: ADPCM coefficients at %llx lie outside the guest's memory; none used\n",
                       (long)i, (unsigned long long)v->coefficients);
            v->coefficients = 0;
        }
        v->mix_id = (int32_t)rd_le32(g + 0x58);
        v->splitter_id = rd_le32(g + 0x5C);
        for (int c = 0; c < 6; c++) v->resource[c] = rd_le32(g + 0x140 + 4 * c);
        v->flags = rd_le16(g + 0x15C);
        // Added rather than assigned, so a flush asked for in an earlier update is not lost if it
        // is still pending when the next one arrives.
        v->pending_flush += g[0x159];
        read_biquad(v->biquad[0], g + 0x24, (long)i, 0);
        read_biquad(v->biquad[1], g + 0x30, (long)i, 1);
        // A voice that claims no channels still has one channel state to reset.
        uint32_t nch = v->channels ? v->channels : 1;
        // The states belong to the channel resources and outlive a voice, so a new voice must drop
        // the valid flags of the previous user. The ids are guest words, and the modulo keeps them
        // inside the table. voice_count cannot be zero here, since it bounds this loop.
        if (is_new)
            for (uint32_t c = 0; c < nch; c++)
                memset(r->voice_states[v->resource[c] % r->voice_count].valid, 0, 4);
        // The first channel's state stands for the whole voice, both for finished buffers and for
        // the reported counts.
        AudrenVoiceState *first = &r->voice_states[v->resource[0] % r->voice_count];
        for (int k = 0; k < 4; k++) {
            // A slot that was handed over and is no longer valid is finished, so its address goes.
            // A slot with sent still 0 has not been taken yet and keeps it.
            if (!first->valid[k] && v->wave[k].sent) v->wave[k].address = 0;
            const uint8_t *wb = g + 0x60 + k * AUDREN_WAVE_IN;
            // A non-zero byte here leaves the slot untouched, so a buffer the guest still lists is
            // not queued a second time.
            if (wb[0x1A] == 0) copy_wave(r, v, (long)i, k, wb);
        }
        // Fills 12 of the 16 bytes; the other 4 keep the zero from audren_update's memset.
        if (!is_new && !v->fresh) {
            wr_le64(status, first->played);
            wr_le32(status + 8, first->consumed);
        }
    }
}

// Logs a record only when it differs from the last one seen in that slot. The table holds 16
// slots, so the caller must keep i below 16. It is shared by all renderers, hence its own lock. A
// first record of all zeros matches the initial table and is not logged.
void log_effect_record(const AudioRenderer *r, uint32_t i, const uint8_t *g) {
    static uint8_t last[16][AUDREN_EFFECT_IN];
    static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&lock);
    bool changed = memcmp(last[i], g, AUDREN_EFFECT_IN) != 0;
    if (changed) memcpy(last[i], g, AUDREN_EFFECT_IN);
    pthread_mutex_unlock(&lock);
    if (!changed) return;
    char line[512];
    int at = snprintf(line, sizeof line, "[audren] f%llu effect %u:", (unsigned long long)r->frame, i);
    for (int w = 0; w < 28 && at < (int)sizeof line; w++) at += snprintf(line + at, sizeof line - at, " %08x", rd_le32(g + 4 * w));
    rt_log("%s\n", line);
}

void update_effects(AudioRenderer *r, Section sec, Out &out, uint32_t *read) {
    uint64_t count = sec.size / AUDREN_EFFECT_IN;
    char rc = revision_char(r);
    // Revisions '0' to '9' get 16-byte statuses, later ones 144. audren_update repeats this test
    // when it reports the section's size, so the two must change together.
    uint32_t status = (rc >= '0' && rc <= '9') ? 16 : 144;
    *read = 0;
    // The count is not capped by effect_count: an extra record still gets its status and is
    // counted, but only slots inside the table reach audren_effect_update.
    for (uint64_t i = 0; i < count; i++) {
        const uint8_t *g = sec.at + i * AUDREN_EFFECT_IN;
        if (!out.put(status)) break;
        (*read)++;
        uint8_t enabled = g[0x02];
        out.last(status)[0] = enabled ? 3 : 4;
        uint8_t type = g[0x00];
        if (audio_log() && i < 16) log_effect_record(r, (uint32_t)i, g);
        if (i < r->effect_count) audren_effect_update(r, (uint32_t)i, g);
        if (type >= 1 && type <= 31) {
            uint32_t bit = 1u << type;
            if ((g_effect_types_seen.fetch_or(bit) & bit) == 0)
                rt_log("[audren] effect type %u used%s: slot %u mix %d enabled %u\n", type,
                       (type >= 2 && type <= 6) ? "" : " (not implemented)", (unsigned)i,
                       (int32_t)rd_le32(g + 0x04), enabled);
        }
    }
}

// Replaces a splitter's id list. The caller has already checked that n ids lie inside the request
// and that n is at most destination_count. The array only grows, and if realloc fails the old list
// and count remain in use.
void splitter_info(AudioRenderer *r, AudrenSplitter *s, const uint8_t *ids, uint32_t n) {
    if (n > s->capacity) {
        uint32_t *grown = static_cast<uint32_t *>(realloc(s->ids, (size_t)n * 4));
        if (!grown) return;
        s->ids = grown;
        s->capacity = n;
    }
    for (uint32_t k = 0; k < n; k++) s->ids[k] = rd_le32(ids + 4 * k);
    s->count = n;
    (void)r;
}

// The splitter section has no size of its own: it runs from the end of the effects to
// what its records say, bounded by the request's end.
void update_splitters(AudioRenderer *r, const uint8_t *in, uint64_t in_size, uint64_t offset) {
    if (r->splitter_count == 0) return;
    if (!bytes_fit(in_size, offset, 32) || memcmp(in + offset, "SNDH", 4) != 0) return;
    uint32_t infos = rd_le32(in + offset + 4), dests = rd_le32(in + offset + 8);
    uint64_t at = offset + 32;
    for (uint32_t i = 0; i < infos; i++) {
        const uint8_t *g = in + at;
        // n is read only when the record's first 28 bytes fit; otherwise it is 0 and the same test
        // below rejects the record.
        uint32_t n = bytes_fit(in_size, at, 28) ? rd_le32(g + 0x0C) : 0;
        // One bad record ends the whole section, destinations included, because each record's
        // start depends on the lengths of those before it.
        if (!bytes_fit(in_size, at, 28) || memcmp(g, "SNDI", 4) != 0 || n > r->destination_count ||
            !bytes_fit(in_size, at + 16, (uint64_t)n * 4)) {
            if (log_once(LOG_SPLITTER_INFO)) rt_log("[audren] splitter info %u of %u unreadable\n", i, infos);
            return;
        }
        uint32_t id = rd_le32(g + 0x04);
        // A record with an id outside the table is ignored, but its length still counts in the
        // step to the next one.
        if (id < r->splitter_count) {
            splitter_info(r, &r->splitters[id], g + 0x10, n);
            if (audio_log()) {
                char line[512];
                int w = snprintf(line, sizeof line, "[audren] f%llu splitter %u:", (unsigned long long)r->frame, id);
                for (uint32_t k = 0; k < n && w < (int)sizeof line; k++)
                    w += snprintf(line + w, sizeof line - w, " %u", r->splitters[id].ids[k]);
                rt_log("%s\n", line);
            }
        }
        // A record is 28 bytes plus 4 per id, with the ids starting at offset 16. With 3 ids they
        // fill offsets 16 to 27 and the next record starts at 40.
        at += 0x1C + 4ull * n;
    }
    for (uint32_t i = 0; i < dests; i++) {
        const uint8_t *g = in + at;
        if (!bytes_fit(in_size, at, AUDREN_DEST_IN) || memcmp(g, "SNDD", 4) != 0) {
            if (log_once(LOG_SPLITTER_DEST)) rt_log("[audren] splitter destination %u of %u unreadable\n", i, dests);
            return;
        }
        // Stepped before the id is tested, so that the `continue` below moves on to the next
        // record.
        at += AUDREN_DEST_IN;
        uint32_t id = rd_le32(g + 0x04);
        if (id >= r->destination_count) continue;
        AudrenDestination *d = &r->destinations[id];
        int32_t mix = (int32_t)rd_le32(g + 0x68);
        uint8_t in_use = g[0x6C];
        bool changed = d->mix_id != mix || d->in_use != in_use;
        d->mix_id = mix;
        memcpy(d->volume, g + 0x08, sizeof d->volume);
        // A destination being switched on gets its new volumes as the previous ones too, not those
        // left from earlier use. It relies on d->in_use still holding the old value, so it must
        // stay above the assignment.
        if (!d->in_use && in_use) memcpy(d->previous, d->volume, sizeof d->previous);
        d->in_use = in_use;
        if (changed && audio_log()) {
            char line[512];
            int w = snprintf(line, sizeof line, "[audren] f%llu destination %u: mix %d used %u:",
                             (unsigned long long)r->frame, id, mix, in_use);
            for (int k = 0; k < AUDREN_MIX_BUFFERS && w < (int)sizeof line; k++)
                if (d->volume[k] != 0) w += snprintf(line + w, sizeof line - w, " %d=%.3f", k, d->volume[k]);
            rt_log("%s\n", line);
        }
    }
}

void update_mixes(AudioRenderer *r, Section sec) {
    char rc = revision_char(r);
    // Newer revisions may send a header with a count, and each record then names its own mix at
    // 0x10. Without the magic word, or for revisions '0' to '6', the section is a plain array and
    // the position is the mix number.
    if (!(rc >= '0' && rc <= '6') && sec.size >= 4 && rd_le32(sec.at) == AUDREN_MIX_MAGIC) {
        // Keeps the subtraction of the 32 header bytes below from wrapping.
        if (sec.size < 32) return;
        uint64_t claimed = rd_le32(sec.at + 4), fits = (sec.size - 32) / AUDREN_MIX_IN, count = claimed;
        // Five records claimed in a section with room for three, with at least three mixes in the
        // table, reads three.
        if (count > fits) count = fits;
        if (count > r->mix_count) count = r->mix_count;
        if (count < claimed && log_once(LOG_MIX_COUNT))
            rt_log("[audren] update: %llu mix records claimed, %llu read\n", (unsigned long long)claimed,
                   (unsigned long long)count);
        for (uint64_t i = 0; i < count; i++) {
            const uint8_t *g = sec.at + 32 + i * AUDREN_MIX_IN;
            audren_mix_update(r, g, (int32_t)rd_le32(g + 0x10));
        }
        return;
    }
    uint64_t count = sec.size / AUDREN_MIX_IN;
    if (count > r->mix_count) count = r->mix_count;
    for (uint64_t i = 0; i < count; i++) audren_mix_update(r, sec.at + i * AUDREN_MIX_IN, (int)i);
}

uint32_t update_sinks(AudioRenderer *r, Section sec, Out &out) {
    uint64_t count = sec.size / AUDREN_SINK_IN;
    uint32_t read = 0;
    for (uint64_t i = 0; i < count; i++) {
        const uint8_t *g = sec.at + i * AUDREN_SINK_IN;
        if (!out.put(32)) break;
        read++;
        // Only type 1 is acted on; other sinks just get their zeroed status. The renderer keeps
        // one device sink, so if a request has several, the last one wins.
        if (g[0] == 1) {
            uint8_t in_use = g[1];
            uint32_t n = rd_le32(g + 0x120);
            uint8_t channels = (uint8_t)(n >= 6 ? 6 : n);
            // Compared before the fields are overwritten, so the line below is logged only when
            // the routing really changes.
            bool changed = in_use != r->sink_in_use || channels != r->sink_channels ||
                           memcmp(r->sink_input, g + 0x124, 6) != 0;
            r->sink_in_use = in_use;
            r->sink_channels = channels;
            memcpy(r->sink_input, g + 0x124, 6);
            if (changed)
                rt_log("[audren] device sink: used %u, %u channels from final mix buffers %u %u %u %u %u %u\n", in_use,
                       channels, r->sink_input[0], r->sink_input[1], r->sink_input[2], r->sink_input[3],
                       r->sink_input[4], r->sink_input[5]);
        }
    }
    return read;
}

// Writes chosen updates to files. The variable is parsed once, with count -1 meaning not yet done.
// A list needs a comma: "500," dumps update 500 alone, while "500" without one selects the four
// fixed numbers.
void dump_update(AudioRenderer *r, const uint8_t *in, uint64_t in_size) {
    static long numbers[16];
    static int count = -1;
    static pthread_mutex_t once = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&once);
    if (count < 0) {
        count = 0;
        const char *v = getenv("VXRECOMP_AUDIO_DUMP");
        if (v && strchr(v, ',')) {
            for (const char *p = v; *p && count < 16;) {
                numbers[count++] = strtol(p, nullptr, 10);
                p = strchr(p, ',');
                if (!p) break;
                p++;
            }
        } else if (v) {
            const long fixed[] = {300, 2000, 6000, 12000};
            for (long n : fixed) numbers[count++] = n;
        }
    }
    pthread_mutex_unlock(&once);
    // Numbers run from 1 across all renderers, so with two of them open a given number may belong
    // to either.
    long n = ++g_update_counter;
    for (int i = 0; i < count; i++) {
        if (numbers[i] != n) continue;
        char path[64];
        snprintf(path, sizeof path, "build/audren_in_%ld.bin", n);
        FILE *f = fopen(path, "wb");
        if (f) {
            fwrite(in, 1, in_size, f);
            fclose(f);
            rt_log("[audren] dumped %s (%llu bytes, rev %08x)\n", path, (unsigned long long)in_size, r->revision);
        } else {
            rt_log("[audren] could not write %s\n", path);
        }
    }
}

} // namespace

// ---- The service -------------------------------------------------------------------

int audren_layout(int32_t speakers, int device) {
    // Settings 1 to 3 force a layout whatever the device has; any other value follows the device.
    if (speakers == 1) return 2;
    if (speakers == 2) return 6;
    if (speakers == 3) return 8;
    // Up to 2 device channels give 2, 3 to 7 give 6, and 8 or more give 8. audren_create passes 0
    // when sound is off, so that case is stereo.
    return device > 7 ? 8 : device < 3 ? 2 : 6;
}

const char *audren_layout_name(int channels) {
    return channels == 2 ? "stereo" : channels == 6 ? "5.1" : channels == 8 ? "7.1" : "?";
}

uint64_t audren_work_buffer_size(const uint8_t *p) {
    uint64_t s = rd_le32(p + 0x04), m = rd_le32(p + 0x08), u = rd_le32(p + 0x0C), v = rd_le32(p + 0x10),
             k = rd_le32(p + 0x14), e = rd_le32(p + 0x18);
    // All the other terms are multiples of 4, so the 0xFFC within the constant together with the
    // mask below rounds up to a whole 4,096 bytes. With 160 samples, 8 mix buffers, one voice, one
    // sink and nothing else, 22,400 + 768 + 2,376 + 69,628 = 95,172, which becomes 94,208.
    uint64_t size = ((k + u) * 960 + s * 4) * (m + 6) + v * 768 + e * 32 + (e * 4 + 2376) * (u + 1) + 0x10FFC;
    size &= ~0xFFFull;
    rt_log("[audren] work buffer size %#llx (%llu samples, %llu mix buffers, %llu submixes, %llu voices, %llu sinks, "
           "%llu effects)\n",
           (unsigned long long)size, (unsigned long long)s, (unsigned long long)m, (unsigned long long)u,
           (unsigned long long)v, (unsigned long long)k, (unsigned long long)e);
    return size;
}

// Builds the renderer's state without an event, a thread or a sound device; audren_create adds
// those.
AudioRenderer *audren_create_tables(const uint8_t *params) {
    Params p = read_params(params);
    // Checked before the first allocation, so a refusal has nothing to free.
    if (!params_in_range(p)) return nullptr;
    AudioRenderer *r = zeroed<AudioRenderer>(1);
    r->sample_rate = p.rate;
    r->sample_count = p.samples;
    r->mix_buffer_count = p.mix_buffers;
    r->submix_count = p.submixes;
    // From here on use the clamped counts in r, not those in p: the tables below are sized by them
    // and the update parser bounds its ids by them.
    r->voice_count = p.voices > AUDREN_MAX_VOICES ? AUDREN_MAX_VOICES : p.voices;
    r->sink_count = p.sinks;
    r->effect_count = p.effects;
    r->perf_frames = p.perf;
    r->splitter_count = p.splitters > AUDREN_MAX_SPLITTERS ? AUDREN_MAX_SPLITTERS : p.splitters;
    r->destination_count = p.destinations > AUDREN_MAX_DESTINATIONS ? AUDREN_MAX_DESTINATIONS : p.destinations;
    r->revision = p.revision;
    r->splitters = zeroed<AudrenSplitter>(r->splitter_count);
    r->destinations = zeroed<AudrenDestination>(r->destination_count);
    // 1 is the value command 6 sets; command 5 changes it to 0.
    r->state = 1;
    // One more than the submixes, for the final mix. The limit of 255 submixes keeps this at 256
    // or less.
    r->mix_count = p.submixes + 1;
    pthread_mutex_init(&r->lock, nullptr);
    r->voices = zeroed<AudrenVoice>(r->voice_count);
    r->channels = zeroed<AudrenChannel>(r->voice_count);
    r->voice_states = zeroed<AudrenVoiceState>(r->voice_count);
    r->mixes = zeroed<AudrenMix>(r->mix_count);
    r->effects = zeroed<AudrenEffect>(r->effect_count);
    r->output_channels = 2;
    return r;
}

AudioRenderer *audren_create(const uint8_t *params) {
    AudioRenderer *r = audren_create_tables(params);
    if (!r) return nullptr;
    const char *no_audio = env_text("VXRECOMP_NO_AUDIO");
    // Sound stays on when the variable is unset or "0"; a value such as "1" turns it off.
    bool sound = !(env_defined("VXRECOMP_NO_AUDIO") && !(no_audio && strcmp(no_audio, "0") == 0));
    if (sound) sound = audio_sink_sdl_init();
    int device = sound ? audio_sink_sdl_default_channels() : 0;
    r->output_channels = (uint32_t)audren_layout(g_settings.speakers, device);
    if (const char *wav = env_text("VXRECOMP_AUDIO_WAV")) {
        r->wav = fopen(wav, "wb");
        if (r->wav) {
            // Kept beside output_channels because the WAV header names a single channel count for
            // the whole file. The header is written first, with a data length of 0.
            r->wav_channels = r->output_channels;
            uint8_t header[44];
            audren_wav_header(header, r->wav_channels, r->sample_rate, 0);
            fwrite(header, 1, sizeof header, r->wav);
        } else {
            rt_log("[audren] could not write the WAV dump %s\n", wav);
        }
    }
    if (sound) {
        const char *error = "";
        r->stream = audio_sink_sdl_open((int)r->output_channels, (int)r->sample_rate, &error);
        // A failed open is not fatal: the stream stays null, the reported channel counts keep
        // their old values, and the renderer is still created.
        if (!r->stream) {
            rt_log("[audren] SDL audio open failed: %s\n", error);
        } else {
            g_out_channels = (int)r->output_channels;
            g_dev_channels = device;
            rt_log("[audren] speakers %s (device: %d channels)\n", audren_layout_name((int)r->output_channels), device);
            r->stream->resume(r->stream);
        }
    }
    // The event has to exist before the thread starts, since audren_thread gets r and may use it
    // at once. The tables, stream and WAV file are ready by now for the same reason.
    r->event = kernel_create_event_pair(&r->event_write, &r->event_read);
    int err = pthread_create(&r->thread, nullptr, audren_thread, r);
    if (err != 0) rt_log("[audren] the renderer thread did not start (%d): no frames\n", err);
    char rev[5];
    memcpy(rev, &r->revision, 4);
    rev[4] = 0;
    rt_log("[audren] renderer %u Hz, %u samples/frame, %u voices, %u mixes, %u mix buffers, %u splitters (%u "
           "destinations), %u effects, rev %.4s\n",
           r->sample_rate, r->sample_count, r->voice_count, r->mix_count, r->mix_buffer_count, r->splitter_count,
           r->destination_count, r->effect_count, rev);
    return r;
}

int audio_output_channels(int *device_channels) {
    if (device_channels) *device_channels = g_dev_channels.load();
    return g_out_channels.load();
}

// The output thread keeps these two current when it changes the speaker layout.
void audren_note_channels(int output, int device) {
    g_out_channels = output;
    g_dev_channels = device;
}

void audren_update(AudioRenderer *r, const uint8_t *in, uint64_t in_size, uint8_t *out, uint64_t out_size) {
    dump_update(r, in, in_size);
    // Later code writes only the statuses it has something to say about, so every skipped field
    // must already read as zero.
    memset(out, 0, out_size);
    if (in_size < AUDREN_IN_HEADER) {
        if (log_once(LOG_SECTION_CUT))
            rt_log("[audren] update: %llu bytes hold no header; nothing read\n", (unsigned long long)in_size);
        return;
    }
    // The header lists voices before channel resources, but in the body the resources come first,
    // as the steps below follow.
    uint32_t behaviour = rd_le32(in + 0x04), pools = rd_le32(in + 0x08), voices = rd_le32(in + 0x0C),
             resources = rd_le32(in + 0x10), effects = rd_le32(in + 0x14), mixes = rd_le32(in + 0x18),
             sinks = rd_le32(in + 0x1C), perf = rd_le32(in + 0x20), total = rd_le32(in + 0x3C);
    Out o{out, out_size, AUDREN_IN_HEADER};
    // A reply too small for the header starts out full, so each later put fails and nothing is
    // written.
    if (out_size < AUDREN_IN_HEADER) o.used = out_size;

    // The sum is kept in 64 bits because the sizes are 32-bit guest words whose total could wrap.
    uint64_t at = AUDREN_IN_HEADER + (uint64_t)behaviour;
    Section pool_sec = section(in, in_size, at, pools, "memory pool");
    at += pools;
    Section res_sec = section(in, in_size, at, resources, "channel resource");
    at += resources;
    Section voice_sec = section(in, in_size, at, voices, "voice");
    at += voices;
    Section effect_sec = section(in, in_size, at, effects, "effect");
    at += effects;
    uint64_t splitter_at = at;

    // Mixes, sinks and performance are found from the end of the total size.
    uint64_t end = total;
    if (end > in_size) {
        if (log_once(LOG_TAIL_CUT))
            rt_log("[audren] update: total size %u past the request's %llu bytes; the mixes, sinks and performance "
                   "are read from its end\n",
                   total, (unsigned long long)in_size);
        end = in_size;
    }
    // Located backwards because the splitter section's size is not in the header. With an end of
    // 10,000 and 1,500 bytes of mixes, 400 of sinks and 100 of performance, the mixes start at
    // 8,000 and the sinks at 9,500.
    uint64_t tail = (uint64_t)perf + sinks + mixes;
    Section mix_sec{in, 0}, sink_sec{in, 0};
    // Also guards the subtractions below, which would wrap if the tail were longer than the data.
    if (tail <= end) {
        mix_sec = Section{in + end - tail, mixes};
        sink_sec = Section{in + end - perf - sinks, sinks};
    } else if (log_once(LOG_TAIL_CUT)) {
        rt_log("[audren] update: mix, sink and performance sections (%llu bytes) exceed the request; skipped\n",
               (unsigned long long)tail);
    }

    // All sections are applied under one hold of the lock, so whoever takes it next sees the whole
    // update and not half of it.
    pthread_mutex_lock(&r->lock);
    uint32_t pools_read = 0;
    for (uint64_t i = 0; i < pool_sec.size / AUDREN_POOL_IN; i++) {
        if (!o.put(16)) break;
        pools_read++;
        uint32_t state = rd_le32(pool_sec.at + i * AUDREN_POOL_IN + 16);
        // State 4 is answered with 5 and 2 with 3; other values are echoed. Nothing about the
        // pools is stored.
        wr_le32(o.last(16), state == 4 ? 5 : state == 2 ? 3 : state);
    }
    uint64_t res_count = res_sec.size / AUDREN_CHANNEL_IN;
    if (res_count > r->voice_count) res_count = r->voice_count;
    for (uint64_t i = 0; i < res_count; i++) {
        const uint8_t *g = res_sec.at + i * AUDREN_CHANNEL_IN;
        uint32_t id = rd_le32(g);
        // The record's own id picks the channel, not its position. It comes from the guest, so it
        // is bounded before use.
        if (id >= r->voice_count) continue;
        AudrenChannel *c = &r->channels[id];
        c->in_use = g[0x64];
        if (c->in_use) memcpy(c->volume, g + 4, sizeof c->volume);
    }
    // The order of these calls is the order of the statuses in the reply, since they share one
    // cursor: pools, voices, effects, sinks. Splitters and mixes write none.
    update_voices(r, voice_sec, o);
    uint32_t effects_read = 0;
    update_effects(r, effect_sec, o, &effects_read);
    update_splitters(r, in, in_size, splitter_at);
    update_mixes(r, mix_sec);
    uint32_t sinks_read = update_sinks(r, sink_sec, o);
    // Copied while the lock is held, because the reply is finished after it is released.
    uint64_t frame = r->frame;
    uint32_t voice_count = r->voice_count;
    char rc = revision_char(r);
    pthread_mutex_unlock(&r->lock);

    uint64_t sink_end = o.used;
    uint32_t perf_out = perf ? 16 : 0;
    if (perf_out) o.put(16);
    // These bytes stay zero; the header gives their size in the word at 0x04.
    o.put(0xB0);
    uint64_t total_out = sink_end + perf + 0xC0;
    if (o.put(16) && total_out <= out_size) wr_le64(o.last(16), frame);
    // The header goes in last, once the counts of records actually answered are known.
    if (out_size >= AUDREN_IN_HEADER) {
        wr_le32(out + 0x00, rd_le32(in));
        wr_le32(out + 0x04, 0xB0);
        wr_le32(out + 0x08, pools_read * 16);
        wr_le32(out + 0x0C, voice_count * 16);
        wr_le32(out + 0x14, effects_read * ((rc >= '0' && rc <= '9') ? 16 : 144));
        wr_le32(out + 0x1C, sinks_read * 32);
        wr_le32(out + 0x20, perf_out);
        wr_le32(out + 0x28, 0x10);
        wr_le32(out + 0x3C, (uint32_t)total_out);
    }
}

void audren_open(ServiceObject *, IpcRequest *request, IpcResponse *response) {
    // Zeroed first, so fields missing from a short request read as 0. An open without a rate is
    // then refused by params_in_range.
    uint8_t params[AUDREN_PARAMS_BYTES] = {};
    if (request->command_id == 0 || request->command_id == 1)
        memcpy(params, request->raw_in, request->raw_in_size < sizeof params ? request->raw_in_size : sizeof params);
    switch (request->command_id) {
    case 0: {
        AudioRenderer *r = audren_create(params);
        if (!r) {
            response->result = AUDREN_BAD_PARAMETER;
            return;
        }
        // The renderer travels as the object's user pointer, which audren_renderer casts back on
        // each command.
        ipc_return_object(response, service_new("IAudioRenderer", audren_renderer, r));
        return;
    }
    case 1:
        hle_raw_u64(response, 0, audren_work_buffer_size(params));
        hle_raw_min(response, 8);
        return;
    case 2:
    case 4:
        ipc_return_object(response, service_new("IAudioDevice", audren_device, nullptr));
        return;
    default:
        rt_log("[audren] cmd %u (ok)\n", request->command_id);
    }
}

void audren_renderer(ServiceObject *object, IpcRequest *request, IpcResponse *response) {
    AudioRenderer *r = static_cast<AudioRenderer *>(object->user);
    switch (request->command_id) {
    case 0: reply_u32(response, r->sample_rate); return;
    case 1: reply_u32(response, r->sample_count); return;
    case 2: reply_u32(response, r->mix_buffer_count); return;
    // The state is read and set without the renderer's lock, hence the atomics. Relaxed order is
    // enough because no other data is published along with it.
    case 3: reply_u32(response, __atomic_load_n(&r->state, __ATOMIC_RELAXED)); return;
    case 4:
    case 10: {
        uint8_t *in = guest_bytes(hle_in_buffer(request));
        uint8_t *out = guest_bytes(hle_out_buffer(request));
        // If either buffer is empty or outside the guest's memory, the whole update is dropped and
        // the renderer is left unchanged.
        if (!in || !out) return;
        audren_update(r, in, hle_in_buffer(request)->size, out, hle_out_buffer(request)->size);
        return;
    }
    case 5: __atomic_store_n(&r->state, 0u, __ATOMIC_RELAXED); return;
    case 6: __atomic_store_n(&r->state, 1u, __ATOMIC_RELAXED); return;
    case 7: hle_reply_copy_handle(response, r->event_read); return;
    case 8: return;
    case 9: reply_u32(response, 100); return;
    default: rt_log("[audren] IAudioRenderer cmd %u (ok)\n", request->command_id);
    }
}

void audren_device(ServiceObject *, IpcRequest *request, IpcResponse *response) {
    static std::atomic<uint32_t> seen{0};
    static const char kName[] = "AudioTvOutput";
    uint32_t cmd = request->command_id;
    const IpcBuffer *out = hle_out_buffer(request);
    uint8_t *bytes = guest_bytes(out);
    switch (cmd) {
    case 0:
    case 6:
        // The name is written only into a buffer of 256 bytes or more, yet the count of 1 is
        // returned either way.
        if (bytes && out->size >= 256) memcpy(bytes, kName, sizeof kName);
        reply_u32(response, 1);
        return;
    case 3:
    case 10:
        if (bytes) {
            // The name takes 14 bytes with its terminator. A smaller buffer gets only what fits,
            // and then without the terminator.
            uint64_t n = out->size < sizeof kName ? out->size : sizeof kName;
            memcpy(bytes, kName, n);
        }
        return;
    case 4:
    case 11:
    case 12: hle_reply_event(response); return;
    // Only 2 or 6 is reported: a 7.1 output answers 6, and the 0 held before a device is opened
    // answers 2.
    case 5: reply_u32(response, audio_output_channels(nullptr) < 6 ? 2 : 6); return;
    case 8: reply_u32(response, 0x3F800000u); return;
    default:
        // The limit of 31 keeps the shift inside the 32-bit mask. Higher commands are accepted
        // without a log line.
        if (cmd <= 31 && (seen.fetch_or(1u << cmd) & (1u << cmd)) == 0)
            rt_log("[audren] IAudioDevice cmd %u (ok)\n", cmd);
    }
}

SERVICE_IMPL("audren:u", audren_open);
