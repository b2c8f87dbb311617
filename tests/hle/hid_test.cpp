// "hid" and "hid:sys" through real messages: fixed replies, the shared memory handed
// out once, and vibration values forwarded only when the message carries them whole.
#include "hle/hid.h"

#include "kernel.h"
#include "service_session.h"

#include <cstring>
#include <thread>
#include <vector>

namespace {

// The fixture opens a "hid" session for each test and installs a sink that records what the
// service forwards, so a test sends a message and then compares the reply or s_sent with known
// numbers. SetUp empties s_sent and TearDown removes the sink, which keeps one test's values out
// of the next. The fixed replies come from a table, and the shared memory and log tests look at
// state that lasts longer than one call.
struct Sent {
    uint32_t handle;
    RumbleValue value;
};
std::vector<Sent> s_sent;

class Hid : public ServiceSession {
  protected:
    void SetUp() override {
        ServiceSession::SetUp();
        s_sent.clear();
        // The sink only receives a pointer, so the value is copied into s_sent before the call
        // returns.
        hid_set_vibration_sink([](uint32_t handle, const RumbleValue *value) { s_sent.push_back({handle, *value}); });
        hid = open("hid");
    }
    void TearDown() override { hid_set_vibration_sink(nullptr); }
    uint32_t hid = 0;
};

// The struct's own bytes are the message form: four floats, 16 bytes. The frequencies stay fixed,
// so the amplitudes tell one value from another.
std::string rumble_bytes(float low, float high) {
    RumbleValue v{low, 160.f, high, 320.f};
    return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}

TEST_F(Hid, FixedReplies) {
    struct Case {
        uint32_t command, raw_size;
        uint64_t first; // the raw output's first word(s)
    } cases[] = {{101, 4, 31}, {121, 8, 0}, {129, 8, 0}, {200, 16, 1}, {5, 0, 0}};
    for (const Case &c : cases) {
        IpcReply r = call(hid, c.command, {}, c.raw_size);
        EXPECT_EQ(r.result, 0u) << c.command;
        EXPECT_EQ(raw_out_size(), c.raw_size) << c.command;
        // The size picks the reader: 101 returns 4 bytes and is read as 32 bits, while 5 returns
        // none, so only its result and size are checked.
        if (c.raw_size >= 8) {
            EXPECT_EQ(reply_u64(r, 0), c.first) << c.command;
        } else if (c.raw_size == 4) {
            EXPECT_EQ(reply_u32(r, 0), c.first) << c.command;
        }
        if (c.command == 200) {
            EXPECT_EQ(reply_u64(r, 8), 0u);
        }
    }
    // The copied handle must resolve to a kernel event that starts unsignaled.
    for (uint32_t command : {40u, 106u}) {
        IpcReply r = call(hid, command);
        ASSERT_EQ(r.copies.size(), 1u) << command;
        KernelObject *event = handle_get(r.copies[0]);
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(event->type, (uint32_t)KOBJ_EVENT);
        EXPECT_EQ(event->signaled, 0);
    }
    uint32_t sys = open("hid:sys");
    IpcReply r = call(sys, 77, {}, 16);
    EXPECT_EQ(raw_out_size(), 16u);
    EXPECT_EQ(r.raw, std::string(16, '\0'));
}

// Counts matches that do not overlap, because p moves past each one: "aa" in "aaaa" gives 2. The
// part must not be empty, or p would stand still and the loop would not end.
size_t count(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t p = 0; (p = text.find(part, p)) != std::string::npos; p += part.size()) n++;
    return n;
}

TEST_F(Hid, RequestLogNamesTheFirstThreeOfEachCommand) {
    // The switch is read once, so the requests run in a fresh copy of the program.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child's exit code carries the verdict. Five calls of 101 leave three lines and 121
    // leaves one; a total of exactly four then shows that 2000 logged nothing. The captured text
    // goes back to stderr so that a failure can show it.
    EXPECT_EXIT(
        {
            setenv("VXRECOMP_LOG_HID", "1", 1);
            testing::internal::CaptureStderr();
            for (int i = 0; i < 5; i++) call(hid, 101, raw_u32(i));
            call(hid, 2000);
            call(hid, 121);
            std::string err = testing::internal::GetCapturedStderr();
            fputs(err.c_str(), stderr);
            exit(count(err, "[hid] cmd 101 (in 4 bytes)\n") == 3 && count(err, "[hid] cmd 121 (in 0 bytes)\n") == 1 &&
                         count(err, "[hid]") == 4
                     ? 0
                     : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(Hid, TheSharedMemoryIsOneObjectWhoeverAsks) {
    uint32_t first = 0, second = 0;
    // Both threads ask at once, so overlapping calls must still agree on one handle. The joins
    // must come before first and second are read.
    std::thread a([&] { first = hid_shmem_handle(); }), b([&] { second = hid_shmem_handle(); });
    a.join();
    b.join();
    EXPECT_EQ(first, second);
    ASSERT_NE(g_hid_shmem, nullptr);
    EXPECT_EQ(g_hid_shmem->size, (uint64_t)HID_SHMEM_BYTES);
    for (int i = 0; i < 2; i++) {
        // Each round asks for a new resource object, and both must hand out the handle the threads
        // got.
        uint32_t resource = object(hid, 0);
        ASSERT_NE(resource, 0u);
        IpcReply r = call(resource, 0);
        ASSERT_EQ(r.copies.size(), 1u);
        EXPECT_EQ(r.copies[0], first);
        EXPECT_TRUE(call(resource, 1).copies.empty());
    }
    EXPECT_EQ(kernel_map_shared_memory(first, guest(0x1000, 0), HID_SHMEM_BYTES), 0u);
}

TEST_F(Hid, OneVibrationValueNeedsTwentyBytes) {
    // The handle and value make 4 + 16 = 20 bytes; the cut to 16 removes the value's last float.
    call(hid, 201, raw_u32(0x20).append(rumble_bytes(0.5f, 0.25f)).substr(0, 16));
    EXPECT_TRUE(s_sent.empty()) << "16 bytes of raw input carry no whole value";
    call(hid, 201, raw_u32(0x21) + rumble_bytes(0.5f, 0.25f));
    ASSERT_EQ(s_sent.size(), 1u);
    EXPECT_EQ(s_sent[0].handle, 0x21u);
    EXPECT_EQ(s_sent[0].value.low_amplitude, 0.5f);
    EXPECT_EQ(s_sent[0].value.high_frequency, 320.f);
}

TEST_F(Hid, SeveralValuesPairHandlesWithValues) {
    struct Case {
        const char *name;
        int handles, values;
        bool in_x;       // both lists in X descriptors instead of A
        size_t want;
    } cases[] = {
        {"3 handles, 2 values", 3, 2, false, 2},
        {"1 handle, 3 values", 1, 3, false, 1},
        {"in X descriptors", 2, 2, true, 2},
        {"no handles", 0, 2, false, 0},
        {"no values", 2, 0, false, 0},
    };
    for (const Case &c : cases) {
        s_sent.clear();
        uint64_t handles = guest(0x100, 64), values = guest(0x200, 128);
        // Handle i is 0x20 + i and value i has low amplitude 0.1 * (i + 1), so a shifted pairing
        // shows up: 0x21 must arrive with 0.2.
        for (int i = 0; i < c.handles; i++) reinterpret_cast<uint32_t *>(handles)[i] = 0x20 + i;
        for (int i = 0; i < c.values; i++)
            memcpy(reinterpret_cast<char *>(values) + 16 * i, rumble_bytes(0.1f * (i + 1), 0).data(), 16);
        IpcMessage r;
        r.command = 206;
        // Handles come first, then values, and the byte sizes carry the counts: 3 handles are 12
        // bytes, 2 values 32. The smaller count decides how many pairs are sent.
        std::vector<IpcBuffer> list = {{handles, 4u * c.handles}, {values, 16u * c.values}};
        (c.in_x ? r.x : r.a) = list;
        call(hid, r);
        ASSERT_EQ(s_sent.size(), c.want) << c.name;
        for (size_t i = 0; i < c.want; i++) {
            EXPECT_EQ(s_sent[i].handle, 0x20 + i) << c.name;
            EXPECT_FLOAT_EQ(s_sent[i].value.low_amplitude, 0.1f * (i + 1)) << c.name;
        }
    }
    s_sent.clear();
    IpcMessage one;
    one.command = 206;
    one.a = {{guest(0, 4), 4}};
    call(hid, one);
    EXPECT_TRUE(s_sent.empty()) << "one buffer only";
}

} // namespace
