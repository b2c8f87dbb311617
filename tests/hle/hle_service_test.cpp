// The rules every service handler shares: which buffer a command uses, raw output
// sizes that only grow, raw input read with a fallback, and event replies.
#include "hle/hle_service.h"

#include "kernel.h"
#include "layout.h"
#include "plat.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The helpers are called directly on hand-built requests and responses, without a session. Buffer
// addresses such as 0x10 are labels to compare, not memory to read, and one table checks both
// directions because output and input share the same order of choice. The raw data tests probe the
// exact ends of the data and offsets that wrap around. Only the event test needs the guest window
// and the kernel, which it sets up itself.
struct BufferCase {
    const char *name;
    std::vector<IpcBuffer> primary, secondary; // B then C (output), or A then X (input)
    uint64_t want;                             // the chosen buffer's address, 0 for none
};

// A sized first primary wins, then a sized first secondary, then whichever first entry exists,
// primary before secondary. So {0x10, 0} loses to {0x30, 8} but beats {0x30, 0}.
const BufferCase kBufferCases[] = {
    {"none", {}, {}, 0},
    {"first primary with a size", {{0x10, 8}, {0x20, 8}}, {{0x30, 8}}, 0x10},
    {"empty primary loses to a sized secondary", {{0x10, 0}}, {{0x30, 8}}, 0x30},
    {"both empty: the first primary", {{0x10, 0}}, {{0x30, 0}}, 0x10},
    {"only an empty secondary", {}, {{0x30, 0}}, 0x30},
    {"a sized second primary is not looked at", {{0x10, 0}, {0x20, 8}}, {}, 0x10},
};

// Nothing checks the length here, so a table row must fit the request's fixed array.
void fill(IpcBuffer *to, int32_t *count, const std::vector<IpcBuffer> &from) {
    *count = (int32_t)from.size();
    for (size_t i = 0; i < from.size(); i++) to[i] = from[i];
}

TEST(HleService, BuffersAreChosenInTheOneOrder) {
    for (const BufferCase &c : kBufferCases) {
        IpcRequest out{}, in{};
        fill(out.b, &out.b_count, c.primary);
        fill(out.c, &out.c_count, c.secondary);
        fill(in.a, &in.a_count, c.primary);
        fill(in.x, &in.x_count, c.secondary);
        const IpcBuffer *o = hle_out_buffer(&out), *i = hle_in_buffer(&in);
        EXPECT_EQ(o ? o->address : 0, c.want) << c.name;
        EXPECT_EQ(i ? i->address : 0, c.want) << c.name;
        // Index 0 must give the very same descriptor, not just an equal address.
        const IpcBuffer *i0 = hle_in_buffer_at(&in, 0);
        EXPECT_EQ(i0, i) << c.name;
    }
}

TEST(HleService, LaterInputBuffersFollowTheSameOrder) {
    struct Case {
        const char *name;
        std::vector<IpcBuffer> a, x;
        uint64_t want; // the second input buffer's address, 0 for none
    } cases[] = {
        {"second A with a size", {{0x10, 4}, {0x20, 16}}, {{0x30, 4}, {0x40, 16}}, 0x20},
        {"empty second A loses to a sized second X", {{0x10, 4}, {0x20, 0}}, {{0x30, 4}, {0x40, 16}}, 0x40},
        {"only one A: the second X", {{0x10, 4}}, {{0x30, 4}, {0x40, 0}}, 0x40},
        {"one of each: none", {{0x10, 4}}, {{0x30, 4}}, 0},
    };
    // Index 1 compares the second A with the second X; first entries do not stand in for a missing
    // second one. With no second A, the second X is taken even when its size is 0.
    for (const Case &c : cases) {
        IpcRequest in{};
        fill(in.a, &in.a_count, c.a);
        fill(in.x, &in.x_count, c.x);
        const IpcBuffer *second = hle_in_buffer_at(&in, 1);
        EXPECT_EQ(second ? second->address : 0, c.want) << c.name;
    }
    IpcRequest full{};
    // Even with both counts at their limit, IPC_MAX is one past the last entry, so it must give
    // null, as must -1.
    full.a_count = full.x_count = IPC_MAX;
    EXPECT_EQ(hle_in_buffer_at(&full, IPC_MAX), nullptr);
    EXPECT_EQ(hle_in_buffer_at(&full, -1), nullptr);
}

TEST(HleService, RawOutputSizesOnlyGrowAndWritesStayInside) {
    IpcResponse r{};
    hle_raw_u64(&r, 0, 0x1122334455667788ull);
    EXPECT_EQ(r.raw_out_size, 8u);
    hle_raw_min(&r, 4);
    EXPECT_EQ(r.raw_out_size, 8u) << "a smaller minimum never lowers the size";
    // The size becomes offset plus width, 12 + 4 = 16, so the unwritten bytes 8 to 11 count too.
    hle_raw_u32(&r, 12, 7);
    EXPECT_EQ(r.raw_out_size, 16u);
    hle_raw_u8(&r, 16, 9);
    EXPECT_EQ(r.raw_out_size, 17u);
    EXPECT_EQ(r.raw_out[16], 9);
    hle_raw_min(&r, 100000);
    EXPECT_EQ(r.raw_out_size, (uint32_t)IPC_RAW_OUT_BYTES);
    IpcResponse edge{};
    hle_raw_u32(&edge, IPC_RAW_OUT_BYTES - 2, 1);
    // In 32 bits 0xFFFFFFFE + 4 wraps to 2, so a bounds check that adds first would let this write
    // through.
    hle_raw_u32(&edge, 0xFFFFFFFEu, 1);
    EXPECT_EQ(edge.raw_out_size, 0u) << "a write past the end writes nothing";
}

TEST(HleService, RawInputShorterThanTheFieldGivesTheFallback) {
    uint8_t raw[12] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
    IpcRequest r{};
    r.raw_in = raw;
    r.raw_in_size = sizeof raw;
    // 8 + 4 = 12 just fits the input; from offset 9 the field would end at 13, so the fallback
    // comes back.
    EXPECT_EQ(hle_in_u32(&r, 8, 99), 3u);
    EXPECT_EQ(hle_in_u32(&r, 9, 99), 99u);
    EXPECT_EQ(hle_in_u64(&r, 0, 99), 0x200000001ull);
    EXPECT_EQ(hle_in_u64(&r, 8, 99), 99u);
    EXPECT_EQ(hle_in_u32(&r, 0xFFFFFFFFu, 99), 99u);
}

TEST(HleService, EventRepliesCarryANewReadHandle) {
    ASSERT_TRUE(plat_reserve_guest(GUEST_WINDOW_LO, GUEST_WINDOW_HI));
    kernel_init();
    IpcResponse r{};
    // The returned handle is the one to signal with, while the reply carries a different handle to
    // the same caller's copy list.
    uint32_t write_handle = hle_reply_event(&r);
    ASSERT_EQ(r.copy_count, 1);
    EXPECT_NE(write_handle, 0u);
    EXPECT_NE(r.copy_handles[0], write_handle);
    EXPECT_EQ(kernel_signal_event(write_handle), 0u);
    r.copy_count = IPC_MAX;
    EXPECT_EQ(hle_reply_event(&r), 0u) << "a full handle list gets no event";
    EXPECT_EQ(r.copy_count, IPC_MAX);
}

} // namespace
