// "audout:u" and its outputs on the dummy sound driver and without sound: the open
// answers, played counts, released tags cut to the buffer, stopped outputs, the
// clock's pace, outputs beyond the table, refused data ranges and long queues.
#include "hle/audout.h"

#include "kernel_fixture.h"
#include "service_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

// A 40-byte buffer record and its samples in guest memory.
uint64_t record(uint64_t bytes, uint64_t data = 0, uint64_t offset = 0, uint64_t capacity = ~0ull) {
    // The record takes the first 40 bytes and the samples start at 64. By default the data address
    // points there and the capacity is bytes + offset, just enough for the record to be accepted;
    // ~0 stands for that default. The other arguments let a test break one field at a time.
    uint64_t at = kt::scratch(64 + bytes);
    uint64_t words[5] = {0, data ? data : at + 64, capacity == ~0ull ? bytes + offset : capacity, bytes,
                         offset};
    memcpy(reinterpret_cast<void *>(at), words, sizeof words);
    return at;
}

// Waits up to `seconds` for `count` released tags.
std::vector<uint64_t> collect(AudioOut *o, size_t count, double seconds = 5) {
    std::vector<uint64_t> tags;
    // The deadline keeps a stuck output from hanging the test: the tags so far are returned, and
    // the caller's comparison fails.
    uint64_t deadline = plat_now_ns() + (uint64_t)(seconds * 1e9);
    while (tags.size() < count && plat_now_ns() < deadline) {
        uint64_t t[64];
        // Takes up to 64 tags at a time, so a long queue needs several rounds; the 1 ms sleep
        // comes only when nothing was released.
        int n = audout_take_released(o, t, 64);
        tags.insert(tags.end(), t, t + n);
        if (n == 0) plat_sleep_until_ns(plat_now_ns() + 1000000);
    }
    return tags;
}

class AudioOutService : public ServiceSession {
  protected:
    // The guest's close message on a session.
    void close(uint32_t handle) {
        IpcMessage m;
        m.type = 2;
        send(m, handle);
    }
};

// A rate of 0 becomes 48000, and 0 or 4 channels become 2, while 1 and 6 are kept. Each output is
// closed at once, so the open count must be back at 0 after the loop.
TEST_F(AudioOutService, OpenAnswersAndReleasedTagsCutToTheBuffer) {
    uint32_t svc = open("audout:u");
    ASSERT_NE(svc, 0u);
    struct Case {
        uint32_t rate, channels, want_rate, want_channels;
    } cases[] = {{0, 0, 48000, 2}, {48000, 4, 48000, 2}, {32000, 6, 32000, 6}, {48000, 1, 48000, 1}};
    for (const Case &c : cases) {
        IpcMessage m;
        m.command = 1;
        m.payload = raw_u32(c.rate) + raw_u32(c.channels);
        // Filled with 0xAA so that the name's terminating zero has to come from the service.
        uint64_t name = guest(0x100, 0x100, 0xAA);
        m.b = {{name, 0x100}};
        IpcReply reply = call(svc, m, 16);
        EXPECT_EQ(reply_u32(reply, 0), c.want_rate);
        EXPECT_EQ(reply_u32(reply, 4), c.want_channels);
        EXPECT_EQ(reply_u32(reply, 8), 2u);
        EXPECT_EQ(reply_u32(reply, 12), 1u);
        EXPECT_STREQ(reinterpret_cast<const char *>(name), "DeviceOut");
        ASSERT_EQ(reply.moves.size(), 1u);
        close(reply.moves[0]);
    }
    EXPECT_EQ(audout_open_count(), 0);

    uint32_t out = object(svc, 1, raw_u32(48000) + raw_u32(2));
    ASSERT_NE(out, 0u);
    for (uint64_t tag : {0x11ull, 0x22ull, 0x33ull}) {
        IpcMessage m;
        m.command = 3;
        m.payload = raw_u64(tag);
        m.a = {{record(4), 40}};
        call(out, m);
    }
    EXPECT_EQ(reply_u32(call(out, 9, {}, 4), 0), 3u); // stopped: all stay queued
    // Gives a stopped output 30 ms in which it could wrongly play; one frame of each buffer would
    // long be over.
    plat_sleep_until_ns(plat_now_ns() + 30000000);
    EXPECT_EQ(reply_u32(call(out, 9, {}, 4), 0), 3u);
    call(out, 1);
    uint64_t deadline = plat_now_ns() + 3000000000ull;
    while (reply_u32(call(out, 9, {}, 4), 0) != 0 && plat_now_ns() < deadline)
        plat_sleep_until_ns(plat_now_ns() + 1000000);
    std::vector<uint64_t> got;
    // Each call offers 8 bytes, room for one tag, so three released tags take three calls and none
    // may be dropped between them.
    for (int i = 0; i < 3; i++) {
        IpcMessage m;
        m.command = 5;
        uint64_t at = guest(0x200, 8);
        m.b = {{at, 8}};
        IpcReply reply = call(out, m, 4);
        EXPECT_EQ(reply_u32(reply, 0), 1u);
        got.push_back(*reinterpret_cast<uint64_t *>(at));
    }
    EXPECT_EQ(got, (std::vector<uint64_t>{0x11, 0x22, 0x33}));
    EXPECT_EQ(reply_u64(call(out, 10, {}, 8), 0), 3u); // one frame each
    close(out);
    EXPECT_EQ(audout_open_count(), 0);
}

// Two channels of 16-bit samples make 4 bytes a frame, and 3840 / 4 = 960. The count must be the
// same with the sound driver and without it.
TEST_F(AudioOutService, ABufferOf3840BytesPlays960Frames) {
    for (const char *no_audio : {"0", "1"}) {
        setenv("VXRECOMP_NO_AUDIO", no_audio, 1);
        AudioOut *o = audout_create(48000, 2);
        audout_append(o, 7, record(3840), 40);
        // Storing 0 starts the output directly, as the start command does through a message. The
        // buffer is queued first, so it is there when playing begins.
        __atomic_store_n(&o->state, 0, __ATOMIC_RELAXED);
        EXPECT_EQ(collect(o, 1), std::vector<uint64_t>{7}) << no_audio;
        EXPECT_EQ(o->played, 960u);
        audout_destroy(o);
    }
    unsetenv("VXRECOMP_NO_AUDIO");
}

// 19200 bytes are 4800 frames, which last 0.1 s at 48000 Hz, the 100000000 ns checked below.
TEST_F(AudioOutService, WithoutSoundABufferIsReleasedNoEarlierThanItsDuration) {
    setenv("VXRECOMP_NO_AUDIO", "1", 1);
    AudioOut *o = audout_create(48000, 2);
    ASSERT_EQ(o->stream, nullptr);
    audout_append(o, 1, record(19200), 40); // 0.1 s
    // Taken before the output starts, so the measured time can only be too long, and a release
    // that comes early can't be hidden.
    uint64_t start = plat_now_ns();
    __atomic_store_n(&o->state, 0, __ATOMIC_RELAXED);
    ASSERT_EQ(collect(o, 1).size(), 1u);
    EXPECT_GE(plat_now_ns() - start, 100000000u);
    audout_destroy(o);
    unsetenv("VXRECOMP_NO_AUDIO");
}

// The output made last is the one that plays and is closed first; the count then drops to 8, so
// the other eight stay open.
TEST_F(AudioOutService, ANinthOutputPlaysAndCloses) {
    setenv("VXRECOMP_NO_AUDIO", "1", 1);
    std::vector<AudioOut *> outs;
    for (int i = 0; i < 9; i++)
        outs.push_back(audout_create(48000, 2));
    EXPECT_EQ(audout_open_count(), 9);
    audout_append(outs[8], 9, record(4), 40);
    __atomic_store_n(&outs[8]->state, 0, __ATOMIC_RELAXED);
    EXPECT_EQ(collect(outs[8], 1), std::vector<uint64_t>{9});
    audout_destroy(outs[8]);
    EXPECT_EQ(audout_open_count(), 8);
    for (int i = 0; i < 8; i++)
        audout_destroy(outs[i]);
    EXPECT_EQ(audout_open_count(), 0);
    unsetenv("VXRECOMP_NO_AUDIO");
}

// A refused buffer is still queued, so its tag comes back to the guest, but with address 0 and a
// size of 4096 in place of its own.
TEST_F(AudioOutService, DataOutsideTheGuestOrItsRecordIsRefusedAndAFullQueueKeepsItsTags) {
    setenv("VXRECOMP_NO_AUDIO", "1", 1);
    AudioOut *o = audout_create(48000, 2);
    struct Case {
        uint64_t rec;
        uint64_t want_size;
    } cases[] = {
        {record(3840, 0x1000), 4096},        // below the guest window
        {record(3840, 0, 1ull << 62), 4096}, // an offset that wraps
        {record(3840, 0, 0, 16), 4096},      // more than the record holds
        {record(3840), 3840},
    };
    for (const Case &c : cases)
        audout_append(o, 1, c.rec, 40);
    // The output was never started, so the entries still lie at 0 to 3 in the order they were
    // appended.
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(o->sizes[i], cases[i].want_size) << i;
        EXPECT_EQ(o->addresses[i] != 0, cases[i].want_size == 3840) << i;
    }
    audout_destroy(o);

    o = audout_create(48000, 2);
    std::vector<uint64_t> want;
    // All 200 tags are queued while the output is stopped. They must come back complete and in
    // order, although collect takes at most 64 at a time.
    for (uint64_t t = 0; t < 200; t++) {
        audout_append(o, 100 + t, record(4), 40);
        want.push_back(100 + t);
    }
    EXPECT_EQ(o->queued, 200);
    __atomic_store_n(&o->state, 0, __ATOMIC_RELAXED);
    EXPECT_EQ(collect(o, 200), want);
    audout_destroy(o);
    unsetenv("VXRECOMP_NO_AUDIO");
}

} // namespace
