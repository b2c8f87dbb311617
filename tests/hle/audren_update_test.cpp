// The audio renderer's service side: the work-buffer size, opens and their limits,
// and the update parser fed requests built from the wire format.
#include "hle/audren.h"

#include "kernel_fixture.h"
#include "audren_wire.h"
#include "bytes.h"
#include "ipc_message.h"
#include "result.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// Builds the tables straight from a parameter block, without going through the service call. A
// refused block comes back as null, which the open test relies on, so a test that expects success
// can use the pointer at once.
AudioRenderer *tables(wire::Params p = {}) {
    std::vector<uint8_t> b = p.bytes();
    return audren_create_tables(b.data());
}

// Runs one update and hands back the whole output buffer. The 0xEE fill tells written zeros from
// untouched bytes: a test that finds 0 in a status knows the parser put it there.
std::vector<uint8_t> update(AudioRenderer *r, const wire::Update &u, size_t out_size = 4096) {
    std::vector<uint8_t> in = u.bytes(), out(out_size, 0xEE);
    audren_update(r, in.data(), in.size(), out.data(), out.size());
    return out;
}

// 16-bit PCM samples in committed guest memory.
uint64_t guest_pcm(const std::vector<int16_t> &samples) {
    // Two bytes a sample, plus 16 spare. The guest address is used directly as a host pointer, so
    // the tests that play samples call kt::window() before this.
    uint64_t at = kt::scratch(samples.size() * 2 + 16);
    memcpy(reinterpret_cast<void *>(at), samples.data(), samples.size() * 2);
    return at;
}

// All three cases fit (4 x samples + 960 x (sinks + submixes)) x (mix buffers + 6), plus 768 bytes
// a voice and the smaller terms. The sum then drops to a multiple of 0x1000: the first case adds
// up to 203,332, which is 49.6 pages, so 49 x 4,096 = 200,704 = 0x31000 is expected.
TEST(AudrenService, WorkBufferSizeFollowsTheFormula) {
    struct Case {
        uint32_t samples, mix_buffers, submixes, voices, sinks, effects;
        uint64_t want;
    } cases[] = {
        {240, 24, 0, 96, 1, 0, 0x31000},  // (960 + 960) x 30 + 73,728 + 2,376 + 0x10FFC, rounded down
        {160, 8, 2, 32, 1, 4, 0x24000},   // 3,520 x 14 + 24,576 + 128 + 2,392 x 3 + 0x10FFC = 150,788
        {0, 0, 0, 0, 0, 0, 0x11000},   // 2,376 + 0x10FFC = 72,004
    };
    for (const Case &c : cases) {
        wire::Params p;
        p.samples = c.samples;
        p.mix_buffers = c.mix_buffers;
        p.submixes = c.submixes;
        p.voices = c.voices;
        p.sinks = c.sinks;
        p.effects = c.effects;
        std::vector<uint8_t> b = p.bytes();
        EXPECT_EQ(audren_work_buffer_size(b.data()), c.want) << c.samples << " samples";
    }
}

// Two kinds of excess are kept apart here: voice, splitter and destination counts over the limit
// are cut to it and the open succeeds, while a bad rate, sample count, submix count or effect
// count gives no renderer at all. The mix count is submixes + 1, so a block with no submixes still
// has one mix.
TEST(AudrenService, OpenCapsTablesAndRefusesWhatTheConsoleWouldNot) {
    wire::Params big;
    big.voices = 2000;
    big.splitters = 10000;
    big.destinations = 100000;
    AudioRenderer *r = tables(big);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->voice_count, 1024u);
    EXPECT_EQ(r->splitter_count, 4096u);
    EXPECT_EQ(r->destination_count, 65536u);
    EXPECT_EQ(r->mix_count, 1u);
    EXPECT_EQ(r->state, 1u) << "a renderer opens stopped";

    // Each entry changes one field of a block that is otherwise accepted, so a refusal can only
    // come from that field. The wrapping case matters because 0xFFFFFFFF + 1 is 0 in 32 bits, and
    // a limit checked after the addition would let it through.
    struct Bad {
        const char *name;
        void (*set)(wire::Params &);
    } bad[] = {
        {"rate 0", [](wire::Params &p) { p.rate = 0; }},
        {"rate 44100", [](wire::Params &p) { p.rate = 44100; }},
        {"sample count 0", [](wire::Params &p) { p.samples = 0; }},
        {"sample count 100000", [](wire::Params &p) { p.samples = 100000; }},
        {"submix count that wraps", [](wire::Params &p) { p.submixes = 0xFFFFFFFFu; }},
        {"effect count 100000", [](wire::Params &p) { p.effects = 100000; }},
    };
    for (const Bad &b : bad) {
        wire::Params p;
        b.set(p);
        EXPECT_EQ(tables(p), nullptr) << b.name;
    }

    // Through the service: a failure result and no object.
    kt::window();
    kernel_init();
    wire::Params p;
    p.rate = 0;
    std::vector<uint8_t> raw = p.bytes();
    IpcRequest request{};
    request.command_id = 0;
    request.raw_in = raw.data();
    request.raw_in_size = (uint32_t)raw.size();
    IpcResponse response{};
    // The object is null because an open acts on no existing renderer; a successful one returns
    // its new object in the response.
    audren_open(nullptr, &request, &response);
    EXPECT_EQ(response.result, AUDREN_BAD_PARAMETER);
    EXPECT_EQ(response.object_count, 0);
}

// Voice statuses are packed by the records read, while the header reports room for the renderer's
// full voice count. Three records take 48 bytes, so effects start at 64 + 48 + 48 = 160, yet the
// size at 0x0C is 4 x 16 = 64. A change that places later sections by the reported voice size
// would break the offsets checked below.
TEST(AudrenUpdate, StatusesOfPoolsVoicesEffectsAndTheHeader) {
    kt::window();
    wire::Params p;
    p.effects = 2;
    AudioRenderer *r = tables(p);
    wire::Update u;
    // Requested states 4 and 2 are answered with 5 and 3, and state 1 comes back unchanged.
    u.pools = {4, 2, 1};
    u.voices.resize(3);
    u.voices[0].is_new = 1;
    u.voices[1].in_use = 0;
    u.voices[2].is_new = 1;
    u.effects.resize(2);
    u.effects[0].enabled = 1;
    u.sinks.resize(1);
    u.perf = 16;
    std::vector<uint8_t> in = u.bytes();
    std::vector<uint8_t> out = update(r, u);
    EXPECT_EQ(rd_le32(&out[0x00]), wire::rev('8'));
    EXPECT_EQ(rd_le32(&out[0x04]), 0xB0u);
    EXPECT_EQ(rd_le32(&out[0x08]), 48u);
    EXPECT_EQ(rd_le32(&out[0x0C]), 4u * 16) << "the renderer's voice count, not the records read";
    EXPECT_EQ(rd_le32(&out[0x14]), 32u);
    EXPECT_EQ(rd_le32(&out[0x1C]), 32u);
    EXPECT_EQ(rd_le32(&out[0x20]), 16u);
    EXPECT_EQ(rd_le32(&out[0x28]), 0x10u);
    uint64_t sink_end = 64 + 48 + 3 * 16 + 32 + 32;
    // Sinks end at 224 and performance adds 16. The last 0xC0 equals 0xB0 + 0x10, the sizes
    // checked at 0x04 and 0x28, for a total of 432.
    EXPECT_EQ(rd_le32(&out[0x3C]), sink_end + 16 + 0xC0);
    EXPECT_EQ(rd_le32(&out[64]), 5u);
    EXPECT_EQ(rd_le32(&out[80]), 3u);
    EXPECT_EQ(rd_le32(&out[96]), 1u);
    EXPECT_EQ(out[64 + 48 + 48], 3) << "enabled effect";
    EXPECT_EQ(out[64 + 48 + 48 + 16], 4) << "disabled effect";
    EXPECT_EQ(r->voices[1].in_use, 0);
    EXPECT_EQ(r->voices[2].in_use, 1);
    // The wire's play value was left at 0, which reads as playing.
    EXPECT_EQ(r->voices[2].play_state, AUDREN_PLAYING);
    EXPECT_EQ(r->voices[0].mix_id, 0);
}

// Status is read twice around one rendered frame: first while the voices are new, then after they
// have played. The second pass also drops the middle voice, to show that its 16-byte slot is kept
// and zeroed rather than closed up.
TEST(AudrenUpdate, VoiceStatusesSkipUnusedRecordsAndStayZeroWhileNew) {
    kt::window();
    AudioRenderer *r = tables();
    std::vector<int16_t> pcm(1000, 100);
    wire::Update u;
    u.voices.resize(3);
    for (auto &v : u.voices) {
        v.is_new = 1;
        v.wave[0] = wire::Wave{guest_pcm(pcm), 2000, 0, 1000, 0, 0, 0};
    }
    // Every voice names resource 0 first by default, so these two lines give each voice an id of
    // its own.
    u.voices[1].resource[0] = 1;
    u.voices[2].resource[0] = 2;
    u.mixes.push_back(wire::passing_mix(0, 2, -1));
    u.sinks.resize(1);
    std::vector<uint8_t> out = update(r, u);
    for (int i = 0; i < 48; i++) ASSERT_EQ(out[64 + i], 0) << "new voices report zeros";

    // State 0 is running. It is set directly here, where the service would use command 5, so a
    // frame can be rendered on demand without opening a device.
    r->state = 0;
    float frame[6 * 240];
    audren_frame(r, frame);
    // With is_new still set the statuses would stay zero, and sent = 1 keeps the parser from
    // taking the same buffer again.
    for (auto &v : u.voices) {
        v.is_new = 0;
        v.wave[0].sent = 1;
    }
    u.voices[1].in_use = 0;
    out = update(r, u);
    // One frame is 240 samples, and a 48,000 Hz source at pitch 1 uses up one source sample for
    // each output sample, so the played count is 240.
    EXPECT_EQ(rd_le64(&out[64]), 240u);
    EXPECT_EQ(rd_le64(&out[64 + 16]), 0u) << "an unused record writes nothing";
    EXPECT_EQ(rd_le64(&out[64 + 32]), 240u) << "the third record's status lies 32 bytes in";
}

TEST(AudrenUpdate, WaveBuffersAreCopiedOnlyWhenSentIsZero) {
    kt::window();
    AudioRenderer *r = tables();
    std::vector<int16_t> pcm(1000, 100);
    // Both buffers hold the same samples, so the stored address is what shows which record was
    // copied.
    uint64_t a = guest_pcm(pcm), b = guest_pcm(pcm);
    wire::Update u;
    u.voices.resize(1);
    u.voices[0].is_new = 1;
    u.voices[0].wave[0] = wire::Wave{a, 2000, 0, 1000, 0, 0, 0};
    u.mixes.push_back(wire::passing_mix(0, 2, -1));
    update(r, u);
    r->state = 0;
    float frame[6 * 240];
    audren_frame(r, frame);
    u.voices[0].is_new = 0;
    u.voices[0].wave[0].sent = 1;
    u.voices[0].wave[0].address = b;
    update(r, u);
    EXPECT_EQ(r->voices[0].wave[0].address, a) << "sent = 1: not copied again";
    u.voices[0].wave[0].sent = 0;
    update(r, u);
    EXPECT_EQ(r->voices[0].wave[0].address, b) << "sent = 0 replaces the slot while it plays";
    EXPECT_EQ(r->voices[0].wave[0].sent, 0);
}

// Each row opens a renderer with another revision and sends it the same layout. The loop count and
// range are honoured from '8' (3 and 10 here, where older ones store -1 and 0), the mix header is
// recognised from '7', and 'A' grows the effect status from 16 to 144 bytes.
TEST(AudrenUpdate, RevisionsDecideLoopsMixHeadersAndEffectStatusSizes) {
    kt::window();
    std::vector<int16_t> pcm(100, 1);
    struct Case {
        char revision;
        bool magic_read; // a 0xCAFEBABE header is taken as one
        int32_t loop_count;
        uint32_t effect_status;
    } cases[] = {{'6', false, -1, 16}, {'7', true, -1, 16}, {'8', true, 3, 16}, {'A', true, 3, 144}};
    for (const Case &c : cases) {
        wire::Params p;
        // Only the parameter block's revision changes; the update's own field stays at its default
        // '8'. The results therefore depend on what the renderer was opened with.
        p.revision = wire::rev(c.revision);
        p.submixes = 1;
        p.effects = 1;
        AudioRenderer *r = tables(p);
        wire::Update u;
        u.voices.resize(1);
        u.voices[0].is_new = 1;
        u.voices[0].wave[0] = wire::Wave{guest_pcm(pcm), 200, 0, 100, 1, 0, 0, 3, 0, 10, 20};
        u.effects.resize(1);
        u.mix_magic = true;
        u.mixes.push_back(wire::passing_mix(1, 4, 0)); // names mix 1 by its id field
        std::vector<uint8_t> out = update(r, u);
        EXPECT_EQ(r->voices[0].wave[0].loop_count, c.loop_count) << c.revision;
        EXPECT_EQ(r->voices[0].wave[0].loop_start, c.loop_count < 0 ? 0u : 10u) << c.revision;
        EXPECT_EQ(r->mixes[1].in_use, c.magic_read ? 1 : 0) << c.revision;
        EXPECT_EQ(rd_le32(&out[0x14]), c.effect_status) << c.revision;
    }
}

// Destination records follow the splitter records, so a wrong step over any splitter would lose
// them. Id 99 is outside the four splitters opened, yet its 28 + 4 = 32 bytes must still be passed
// for destination 3 to be found.
TEST(AudrenUpdate, SplitterRecordsStepByTheirDestinationCount) {
    wire::Params p;
    p.splitters = 4;
    p.destinations = 8;
    p.submixes = 1;
    AudioRenderer *r = tables(p);
    wire::Update u;
    u.splitter_section = true;
    u.infos = {{1, {0, 1, 2}}, {2, {3}}, {99, {4}}}; // 28 + 12 = 40 bytes, then the next
    wire::Destination d;
    d.id = 3;
    d.mix = 1;
    d.volume[0] = 0.5f;
    u.destinations = {d};
    update(r, u);
    ASSERT_EQ(r->splitters[1].count, 3u);
    EXPECT_EQ(r->splitters[1].ids[2], 2u);
    ASSERT_EQ(r->splitters[2].count, 1u);
    EXPECT_EQ(r->splitters[2].ids[0], 3u);
    EXPECT_EQ(r->destinations[3].in_use, 1);
    EXPECT_EQ(r->destinations[3].mix_id, 1);
    EXPECT_EQ(r->destinations[3].previous[0], 0.5f) << "a destination turning in use starts at its volumes";
    // No frame is rendered between the two updates, so the ramp's starting value has to stay at
    // 0.5 although the target is now 1.0.
    u.destinations[0].volume[0] = 1.0f;
    update(r, u);
    EXPECT_EQ(r->destinations[3].previous[0], 0.5f) << "later changes ramp from the last pass";
}

// A request whose last byte is the last readable one: any read past it faults.
struct Fenced {
    uint8_t *page = nullptr;
    long size = sysconf(_SC_PAGESIZE);
    // Places the first keep bytes so that they end exactly where the unreadable page begins. The
    // mapping is made once and reused, so a pointer from an earlier call sees its bytes
    // overwritten by the next. keep must fit in three pages, and the returned address can be
    // unaligned, since it depends only on keep.
    uint8_t *place(const std::vector<uint8_t> &bytes, size_t keep) {
        if (!page) {
            page = static_cast<uint8_t *>(mmap(nullptr, 4 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            mprotect(page + 3 * size, size, PROT_NONE);
        }
        uint8_t *at = page + 3 * size - keep;
        memcpy(at, bytes.data(), keep);
        return at;
    }
};

// The parser passes the loops by not crashing: a read beyond the request hits the protected page
// and ends the process. That is why the loops hold no real expectation, and why a true request is
// sent at the end to show the renderer still works.
TEST(AudrenUpdate, HeadersThatLieReadNothingPastTheRequest) {
    kt::window();
    wire::Params p;
    p.submixes = 2;
    p.effects = 4;
    p.splitters = 2;
    p.destinations = 4;
    AudioRenderer *r = tables(p);
    wire::Update u;
    u.pools = {4};
    u.voices.resize(2);
    u.voices[0].is_new = 1;
    u.effects.resize(1);
    u.mix_magic = true;
    u.mixes.push_back(wire::passing_mix(0, 2, -1));
    u.sinks.resize(1);
    std::vector<uint8_t> good = u.bytes();
    // Offsets are header fields. Some values would wrap a 32-bit sum: the pool section starts at
    // 64 + 16 = 0x50, and 0x50 + 0xFFFFFFF0 comes to 0x40, which looks like a position inside the
    // request.
    struct Lie {
        const char *name;
        uint32_t offset, value;
    } lies[] = {
        {"voice section", 0x0C, 0x7FFFFFF0},       {"pool section", 0x08, 0xFFFFFFF0},
        {"behaviour section", 0x04, 0xFFFFFFFF},   {"effect section", 0x14, 0x10000000},
        {"mix section", 0x18, 0x7FFFFFFF},         {"sink section", 0x1C, 0x40000000},
        {"total size", 0x3C, 0xFFFFFFFF},          {"performance", 0x20, 0xFFFFFF00},
        {"channel resources", 0x10, 0x10000000},
    };
    Fenced fence;
    std::vector<uint8_t> out(8192);
    for (const Lie &l : lies) {
        std::vector<uint8_t> in = good;
        wire::put32(in, l.offset, l.value);
        uint8_t *at = fence.place(in, in.size());
        audren_update(r, at, in.size(), out.data(), out.size());
        SUCCEED() << l.name;
    }
    // A mix section with the magic that claims more records than it holds, and a
    // request cut short at every length.
    std::vector<uint8_t> in = good;
    // Counts back from the end over one sink, one mix and the mix header: 3,744 - 320 - 2,352 - 32
    // = 1,040. Adding performance data or a second mix or sink to the request would move it, which
    // the check on the magic catches.
    size_t mix_at = good.size() - 320 - 2352 - 32;
    ASSERT_EQ(rd_le32(&in[mix_at]), 0xCAFEBABEu);
    wire::put32(in, mix_at + 4, 100000);
    audren_update(r, fence.place(in, in.size()), in.size(), out.data(), out.size());
    // The odd step makes cuts fall inside records and at unaligned addresses, from 0 up to 3,737
    // bytes. The full 3,744 bytes are sent separately afterwards.
    for (size_t keep = 0; keep < good.size(); keep += 37)
        audren_update(r, fence.place(good, keep), keep, out.data(), out.size());
    audren_update(r, fence.place(good, good.size()), good.size(), out.data(), out.size());
    EXPECT_EQ(r->mixes[0].in_use, 1) << "a true request still reads after the lies";
    EXPECT_EQ(rd_le32(&out[64]), 5u);
}

TEST(AudrenUpdate, WaveBuffersOutsideTheirBytesOrTheGuestArePlayedAsEmpty) {
    kt::window();
    std::vector<int16_t> pcm(100, 7);
    uint64_t a = guest_pcm(pcm);
    // The samples fill 200 bytes, so 100 is the largest end that fits; 101 would need 202. The
    // buffer that runs past the window asks for only 10 samples, but its stated size reaches
    // 0x773FFFFF00 + 0x1000 = 0x7740000F00, so the whole stated range counts, not just the part
    // played.
    struct Case {
        const char *name;
        wire::Wave wave;
        bool kept;
    } cases[] = {
        {"inside", {a, 200, 0, 100}, true},
        {"negative start", {a, 200, -5, 100}, false},
        {"end past its bytes", {a, 200, 0, 101}, false},
        {"end before start", {a, 200, 50, 10}, false},
        {"outside the guest window", {0x1000, 200, 0, 100}, false},
        {"runs past the window", {0x773FFFFF00ull, 0x1000, 0, 10}, false},
        {"loop end past its bytes", {a, 200, 0, 100, 1, 0, 0, 2, 0, 10, 500}, false},
    };
    for (const Case &c : cases) {
        AudioRenderer *r = tables();
        wire::Update u;
        u.voices.resize(1);
        u.voices[0].is_new = 1;
        u.voices[0].wave[0] = c.wave;
        // The short initialisers above leave sent at its default of 1, which would stop the parser
        // from copying the buffer at all.
        u.voices[0].wave[0].sent = 0;
        u.mixes.push_back(wire::passing_mix(0, 2, -1));
        update(r, u);
        EXPECT_EQ(r->voices[0].wave[0].address != 0, c.kept) << c.name;
        r->state = 0;
        float frame[6 * 240];
        audren_frame(r, frame); // a skipped buffer is consumed without a read
        // The count is 1 for kept buffers too, because 100 samples run out within a 240-sample
        // frame. A refused buffer must also be counted, or a guest waiting for it to finish would
        // wait forever.
        EXPECT_EQ(r->voice_states[0].consumed, 1u) << c.name;
    }
}

} // namespace

namespace {

// Sends one command to a handler as the kernel side would: a holds the buffers the guest supplies
// and b those the service fills. The handler runs before this returns, so the request may point
// into raw without copying it.
IpcResponse call(ServiceHandler handler, ServiceObject *object, uint32_t command, const std::vector<uint8_t> &raw = {},
                 std::vector<IpcBuffer> a = {}, std::vector<IpcBuffer> b = {}) {
    IpcRequest request{};
    request.command_id = command;
    request.raw_in = raw.data();
    request.raw_in_size = (uint32_t)raw.size();
    for (const IpcBuffer &x : a) request.a[request.a_count++] = x;
    for (const IpcBuffer &x : b) request.b[request.b_count++] = x;
    IpcResponse response{};
    handler(object, &request, &response);
    return response;
}

uint32_t raw32(const IpcResponse &r) { return rd_le32(r.raw_out); }

TEST(AudrenService, ARendererOpenedThroughTheServiceAnswersItsCommands) {
    kt::window();
    kernel_init();
    // The last argument 0 keeps a driver already chosen in the environment. This has to come
    // before the open for the dummy driver to be picked up by it.
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    wire::Params p;
    p.voices = 2000;
    // Capture starts before the open because the line describing the renderer, checked at the end,
    // is logged there.
    testing::internal::CaptureStderr();
    IpcResponse opened = call(audren_open, nullptr, 0, p.bytes());
    ASSERT_EQ(opened.result, 0u);
    ASSERT_EQ(opened.object_count, 1);
    ServiceObject *renderer = opened.objects[0];
    EXPECT_EQ(raw32(call(audren_renderer, renderer, 0)), 48000u);
    EXPECT_EQ(raw32(call(audren_renderer, renderer, 1)), 240u);
    EXPECT_EQ(raw32(call(audren_renderer, renderer, 2)), 24u);
    EXPECT_EQ(raw32(call(audren_renderer, renderer, 3)), 1u);
    // Command 5 starts the renderer and 6 stops it; command 3 reads the state back, 0 for running
    // and 1 for stopped.
    call(audren_renderer, renderer, 5);
    EXPECT_EQ(raw32(call(audren_renderer, renderer, 3)), 0u);
    call(audren_renderer, renderer, 6);
    EXPECT_EQ(raw32(call(audren_renderer, renderer, 3)), 1u);
    IpcResponse e1 = call(audren_renderer, renderer, 7), e2 = call(audren_renderer, renderer, 7);
    ASSERT_EQ(e1.copy_count, 1);
    EXPECT_EQ(e1.copy_handles[0], e2.copy_handles[0]) << "the same event every time";
    EXPECT_EQ(raw32(call(audren_renderer, renderer, 9)), 100u);
    call(audren_renderer, renderer, 11);

    // An update through guest buffers.
    wire::Update u;
    u.voices.resize(1);
    u.voices[0].is_new = 1;
    std::vector<uint8_t> in = u.bytes();
    uint64_t gin = kt::scratch(in.size()), gout = kt::scratch(0x1000);
    memcpy(reinterpret_cast<void *>(gin), in.data(), in.size());
    call(audren_renderer, renderer, 4, {}, {{gin, in.size()}}, {{gout, 0x1000}});
    EXPECT_EQ(rd_le32(reinterpret_cast<void *>(gout)), wire::rev('8'));
    // The 2,000 voices asked for were cut to 1,024, so the header reports 16,384 bytes of voice
    // status even though the output buffer has only 0x1000 and a single record was sent.
    EXPECT_EQ(rd_le32(reinterpret_cast<uint8_t *>(gout) + 0x0C), 1024u * 16);

    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[audren] renderer 48000 Hz, 240 samples/frame, 1024 voices, 1 mixes, 24 mix buffers, 0 "
                       "splitters (0 destinations), 0 effects, rev REV8\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[audren] IAudioRenderer cmd 11 (ok)\n"), std::string::npos) << log;
}

TEST(AudrenService, TheAudioDeviceNamesItsOutput) {
    kt::window();
    kernel_init();
    uint64_t big = kt::scratch(256), small = kt::scratch(16);
    IpcResponse names = call(audren_device, nullptr, 0, {}, {}, {{big, 256}});
    EXPECT_STREQ(reinterpret_cast<const char *>(big), "AudioTvOutput");
    EXPECT_EQ(raw32(names), 1u);
    // The count is still 1 when the buffer is too small for an entry; only the name is left out.
    EXPECT_EQ(raw32(call(audren_device, nullptr, 6, {}, {}, {{small, 16}})), 1u);
    EXPECT_EQ(reinterpret_cast<const char *>(small)[0], 0) << "a list needs 256 bytes";
    // Command 3 takes a single name and cuts it instead of dropping it. Eight bytes leave no room
    // for a terminator, hence memcmp and not a string comparison.
    call(audren_device, nullptr, 3, {}, {}, {{small, 8}});
    EXPECT_EQ(memcmp(reinterpret_cast<const char *>(small), "AudioTvO", 8), 0) << "cut at the buffer's size";
    // 0x3F800000 is the bit pattern of the float 1.0.
    EXPECT_EQ(raw32(call(audren_device, nullptr, 8)), 0x3F800000u);
    uint32_t channels = raw32(call(audren_device, nullptr, 5));
    EXPECT_TRUE(channels == 2 || channels == 6) << channels;
    IpcResponse ev1 = call(audren_device, nullptr, 4), ev2 = call(audren_device, nullptr, 4);
    ASSERT_EQ(ev1.copy_count, 1);
    EXPECT_NE(ev1.copy_handles[0], ev2.copy_handles[0]) << "a new event on every call";
    testing::internal::CaptureStderr();
    call(audren_device, nullptr, 20);
    call(audren_device, nullptr, 20);
    call(audren_device, nullptr, 40);
    std::string log = testing::internal::GetCapturedStderr();
    // The exact match shows that command 20 is logged once although it is sent twice, and that
    // command 40 adds no line.
    EXPECT_EQ(log, "[audren] IAudioDevice cmd 20 (ok)\n");
}

} // namespace
