// Update requests in the guest's wire format, laid out from the console's record
// tables (header, then behaviour, memory pools, channel resources, voices, effects,
// splitters; mixes, sinks and performance at the end), and a renderer's parameter block.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace wire {

// These four overwrite bytes already in the vector and never grow it, so at plus the value's width
// must lie within its size. They copy the host's byte order, which is the wire's on a
// little-endian host.
inline void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }
inline void put64(std::vector<uint8_t> &b, size_t at, uint64_t v) { memcpy(&b[at], &v, 8); }
inline void putf(std::vector<uint8_t> &b, size_t at, float v) { memcpy(&b[at], &v, 4); }
inline void put16(std::vector<uint8_t> &b, size_t at, uint16_t v) { memcpy(&b[at], &v, 2); }

// The letters run from the lowest byte up, so rev('8') is 0x38564552 and reads "REV8" in
// little-endian memory. The cast through uint8_t keeps a negative char from setting other bits.
inline uint32_t rev(char c) { return 'R' | ('E' << 8) | ('V' << 16) | ((uint32_t)(uint8_t)c << 24); }

// The defaults make a block that opens, so a test sets only the fields it is about.
struct Params {
    uint32_t rate = 48000, samples = 240, mix_buffers = 24, submixes = 0, voices = 4, sinks = 1, effects = 0,
             perf = 0, splitters = 0, destinations = 0, revision = rev('8');
    std::vector<uint8_t> bytes() const {
        // The block is 52 bytes; the words at 0x20 and 0x2C have no field here and stay zero.
        std::vector<uint8_t> b(0x34, 0);
        put32(b, 0x00, rate);
        put32(b, 0x04, samples);
        put32(b, 0x08, mix_buffers);
        put32(b, 0x0C, submixes);
        put32(b, 0x10, voices);
        put32(b, 0x14, sinks);
        put32(b, 0x18, effects);
        put32(b, 0x1C, perf);
        put32(b, 0x24, splitters);
        put32(b, 0x28, destinations);
        put32(b, 0x30, revision);
        return b;
    }
};

// Tests fill this by position, so reordering the fields would silently change their requests. size
// counts bytes, while start, end and the loop bounds count samples. sent defaults to 1, so slots a
// test leaves alone are not copied by the parser.
struct Wave {
    uint64_t address = 0, size = 0;
    int32_t start = 0, end = 0;
    uint8_t loop = 0, eos = 0, sent = 1;
    int32_t loop_count = 0;
    uint64_t context = 0;
    uint32_t loop_start = 0, loop_end = 0;
};

struct Biquad {
    uint8_t enable = 0;
    int16_t b[3] = {0, 0, 0}, a[2] = {0, 0};
};

// Defaults to a voice in use that plays mono 16-bit samples at 48,000 Hz into mix 0. The all-ones
// splitter means none.
struct Voice {
    uint8_t is_new = 0, in_use = 1, play = 0, format = 2;
    uint32_t rate = 48000, channels = 1;
    float pitch = 1, volume = 1;
    Biquad biquad[2];
    uint32_t wave_count = 1;
    uint64_t coefficients = 0;
    int32_t mix = 0;
    uint32_t splitter = 0xFFFFFFFFu;
    Wave wave[4];
    uint32_t resource[6] = {0, 1, 2, 3, 4, 5};
    uint8_t flush = 0;
    uint16_t flags = 0;
};

struct Channel {
    uint32_t id = 0;
    float volume[24] = {};
    uint8_t in_use = 1;
};

struct Effect {
    uint8_t type = 0, is_new = 0, enabled = 0;
    uint32_t mix = 0;
};

struct Mix {
    float volume = 1;
    uint32_t buffers = 2;
    uint8_t in_use = 1;
    int32_t id = 0;
    float gain[24][24] = {};
    int32_t destination = -1, splitter = -1;
};

struct SplitterInfo {
    uint32_t id = 0;
    std::vector<uint32_t> destinations;
};

struct Destination {
    uint32_t id = 0;
    float volume[24] = {};
    int32_t mix = 0;
    uint8_t in_use = 1;
};

struct Sink {
    uint8_t type = 1, in_use = 1;
    uint32_t inputs = 2;
    uint8_t input[6] = {0, 1, 2, 3, 4, 5};
};

// Holds the sections as plain lists and lays them out on demand, so a test can change a field and
// send the request again. The mix magic and the splitter section are left out unless asked for.
struct Update {
    uint32_t revision = rev('8');
    uint32_t behaviour = 0x10;
    std::vector<uint32_t> pools; // the state of each
    std::vector<Channel> channels;
    std::vector<Voice> voices;
    std::vector<Effect> effects;
    bool splitter_section = false;
    std::vector<SplitterInfo> infos;
    std::vector<Destination> destinations;
    std::vector<Mix> mixes;
    bool mix_magic = false;
    std::vector<Sink> sinks;
    uint32_t perf = 0;

    // The 64-byte header is reserved first and filled in last, once the section sizes are known.
    // Sections follow in the order the parser walks them, so moving one of these loops would
    // change the format.
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> b(64 + behaviour, 0);
        // Returns an offset, not a pointer, since the next resize may move the storage. New bytes
        // are zero, so fields not written below go out as 0.
        auto grow = [&](size_t n) {
            size_t at = b.size();
            b.resize(at + n, 0);
            return at;
        };
        uint32_t pool_size = (uint32_t)pools.size() * 32;
        for (uint32_t s : pools) put32(b, grow(32) + 16, s);
        uint32_t ch_size = (uint32_t)channels.size() * 112;
        for (const Channel &c : channels) {
            size_t at = grow(112);
            put32(b, at, c.id);
            memcpy(&b[at + 4], c.volume, 96);
            b[at + 0x64] = c.in_use;
        }
        uint32_t voice_size = (uint32_t)voices.size() * 368;
        for (const Voice &v : voices) {
            size_t at = grow(368);
            b[at + 0x08] = v.is_new;
            b[at + 0x09] = v.in_use;
            b[at + 0x0A] = v.play;
            b[at + 0x0B] = v.format;
            put32(b, at + 0x0C, v.rate);
            put32(b, at + 0x18, v.channels);
            putf(b, at + 0x1C, v.pitch);
            putf(b, at + 0x20, v.volume);
            for (int q = 0; q < 2; q++) {
                // Two 12-byte filters fill 0x24 to 0x3B, right up to the wave count at 0x3C.
                // Within each, the b terms lie at 2, 4 and 6 and the a terms at 8 and 10.
                size_t f = at + 0x24 + 12 * q;
                b[f] = v.biquad[q].enable;
                for (int i = 0; i < 3; i++) put16(b, f + 2 + 2 * i, (uint16_t)v.biquad[q].b[i]);
                for (int i = 0; i < 2; i++) put16(b, f + 8 + 2 * i, (uint16_t)v.biquad[q].a[i]);
            }
            put32(b, at + 0x3C, v.wave_count);
            put64(b, at + 0x48, v.coefficients);
            put32(b, at + 0x58, (uint32_t)v.mix);
            put32(b, at + 0x5C, v.splitter);
            for (int k = 0; k < 4; k++) {
                // Four 56-byte slots from 0x60 end at 0x60 + 224 = 0x140, where the resource ids
                // begin.
                size_t w = at + 0x60 + 56 * k;
                const Wave &x = v.wave[k];
                put64(b, w + 0x00, x.address);
                put64(b, w + 0x08, x.size);
                put32(b, w + 0x10, (uint32_t)x.start);
                put32(b, w + 0x14, (uint32_t)x.end);
                b[w + 0x18] = x.loop;
                b[w + 0x19] = x.eos;
                b[w + 0x1A] = x.sent;
                put32(b, w + 0x1C, (uint32_t)x.loop_count);
                put64(b, w + 0x20, x.context);
                put32(b, w + 0x30, x.loop_start);
                put32(b, w + 0x34, x.loop_end);
            }
            for (int c = 0; c < 6; c++) put32(b, at + 0x140 + 4 * c, v.resource[c]);
            b[at + 0x159] = v.flush;
            put16(b, at + 0x15C, v.flags);
        }
        uint32_t effect_size = (uint32_t)effects.size() * 192;
        for (const Effect &e : effects) {
            size_t at = grow(192);
            b[at] = e.type;
            b[at + 1] = e.is_new;
            b[at + 2] = e.enabled;
            put32(b, at + 4, e.mix);
        }
        // The header has no size field for this section, so a reader has only the magics and the
        // two counts to find its end.
        if (splitter_section) {
            size_t at = grow(32);
            memcpy(&b[at], "SNDH", 4);
            put32(b, at + 4, (uint32_t)infos.size());
            put32(b, at + 8, (uint32_t)destinations.size());
            for (const SplitterInfo &s : infos) {
                // A record's length depends on its id list: 28 bytes plus 4 for each id, so three
                // ids give 40. The ids start at 0x10, which leaves 12 zero bytes after the last
                // one.
                size_t i = grow(0x1C + 4 * s.destinations.size());
                memcpy(&b[i], "SNDI", 4);
                put32(b, i + 4, s.id);
                put32(b, i + 0x0C, (uint32_t)s.destinations.size());
                for (size_t k = 0; k < s.destinations.size(); k++) put32(b, i + 0x10 + 4 * k, s.destinations[k]);
            }
            for (const Destination &d : destinations) {
                size_t i = grow(112);
                memcpy(&b[i], "SNDD", 4);
                put32(b, i + 4, d.id);
                memcpy(&b[i + 8], d.volume, 96);
                put32(b, i + 0x68, (uint32_t)d.mix);
                b[i + 0x6C] = d.in_use;
            }
        }
        // Taken before the optional magic so that the section's size includes its 32 bytes: one
        // mix with the magic gives 2,384.
        size_t mix_at = b.size();
        if (mix_magic) {
            size_t at = grow(32);
            put32(b, at, 0xCAFEBABEu);
            put32(b, at + 4, (uint32_t)mixes.size());
        }
        for (const Mix &m : mixes) {
            size_t at = grow(2352);
            putf(b, at, m.volume);
            put32(b, at + 8, m.buffers);
            b[at + 0x0C] = m.in_use;
            put32(b, at + 0x10, (uint32_t)m.id);
            // The 24 x 24 floats take 0x900 bytes, so they end at 0x924, where the destination is
            // written.
            memcpy(&b[at + 0x24], m.gain, sizeof m.gain);
            put32(b, at + 0x924, (uint32_t)m.destination);
            put32(b, at + 0x928, (uint32_t)m.splitter);
        }
        uint32_t mix_size = (uint32_t)(b.size() - mix_at);
        uint32_t sink_size = (uint32_t)sinks.size() * 320;
        for (const Sink &s : sinks) {
            size_t at = grow(320);
            b[at] = s.type;
            b[at + 1] = s.in_use;
            put32(b, at + 0x120, s.inputs);
            memcpy(&b[at + 0x124], s.input, 6);
        }
        // Performance data is sent as zeros; only its length matters to these requests.
        grow(perf);
        put32(b, 0x00, revision);
        put32(b, 0x04, behaviour);
        put32(b, 0x08, pool_size);
        put32(b, 0x0C, voice_size);
        // Voice and channel sizes sit in the header in the opposite order to their sections:
        // voices at 0x0C and channels at 0x10, although channel records come first in the body.
        put32(b, 0x10, ch_size);
        put32(b, 0x14, effect_size);
        put32(b, 0x18, mix_size);
        put32(b, 0x1C, sink_size);
        put32(b, 0x20, perf);
        put32(b, 0x3C, (uint32_t)b.size());
        return b;
    }
};

// A mix whose buffer i goes to its destination's buffer i at gain 1.
inline Mix passing_mix(int32_t id, uint32_t buffers, int32_t destination) {
    Mix m;
    m.id = id;
    m.buffers = buffers;
    m.destination = destination;
    // buffers must not exceed 24, the width of the gain table. Gains off the diagonal stay 0, so
    // no buffer leaks into another.
    for (uint32_t i = 0; i < buffers; i++) m.gain[i][i] = 1;
    return m;
}

} // namespace wire
