// The message layer on real message words: what the framing decodes to, and the
// replies' words, which never pass the 0x100-byte message buffer.
#include "ipc.h"
#include "ipc_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

struct Message {
    uint32_t w[128]; // twice the buffer, so that a write past it would show
    Message() { memset(w, 0xAB, sizeof w); }
};

TEST(IpcDecode, Layouts) {
    struct Case {
        const char *name;
        std::vector<uint32_t> words;
        uint32_t result;
        uint32_t raw_word, raw_words;
        int x, a, b, c, copies, moves;
    } cases[] = {
        {"two X, raw 10", {4 | 2u << 16, 10, 0x00000000, 0x1000, 0x00000000, 0x2000}, 0, 6, 10, 2, 0, 0, 0, 0, 0},
        {"C flags 2: one C", {4, 3 | 2u << 10}, 0, 2, 3, 0, 0, 0, 1, 0, 0},
        {"C flags 5: three C", {4, 3 | 5u << 10}, 0, 2, 3, 0, 0, 0, 3, 0, 0},
        {"handles with pid", {4, 8 | 1u << 31, 1 | 1u << 1 | 2u << 5, 0x55, 0, 0x101, 0x102, 0x103}, 0, 8, 8, 0, 0, 0, 0, 1, 2},
        {"A and B", {4 | 1u << 20 | 1u << 24, 8, 0, 0, 0, 0, 0, 0}, 0, 8, 8, 0, 1, 1, 0, 0, 0},
        {"raw past the buffer", {4, 0x3FF}, 0xCA01, 2, 0x3FF, 0, 0, 0, 0, 0, 0},
        {"descriptors past the buffer", {4 | 15u << 20 | 15u << 24, 0}, 0xCA01, 0, 0, 0, 0, 0, 0, 0, 0},
        {"receive list past the buffer", {4, 60 | 15u << 10}, 0xCA01, 2, 60, 0, 0, 0, 0, 0, 0},
        {"buffer outside guest memory", {4 | 1u << 16, 0, 0x00100000, 0x1000}, 0xE601, 4, 0, 1, 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        Message msg;
        memset(msg.w, 0, 0x100);
        memcpy(msg.w, c.words.data(), c.words.size() * 4);
        IpcRequest r{};
        IpcLayout layout{};
        testing::internal::CaptureStderr();
        uint32_t result = ipc_decode(msg.w, &r, &layout);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(err.empty(), c.result == 0) << c.name << ": " << err;
        if (c.result == 0xCA01) continue;
        EXPECT_EQ(layout.raw_word, c.raw_word) << c.name;
        EXPECT_EQ(layout.raw_words, c.raw_words) << c.name;
        EXPECT_EQ(r.x_count, c.x) << c.name;
        EXPECT_EQ(r.a_count, c.a) << c.name;
        EXPECT_EQ(r.b_count, c.b) << c.name;
        EXPECT_EQ(r.c_count, c.c) << c.name;
        EXPECT_EQ(r.copy_count, c.copies) << c.name;
        EXPECT_EQ(r.move_count, c.moves) << c.name;
    }
}

TEST(IpcDecode, DescriptorAddressBits) {
    Message msg;
    memset(msg.w, 0, 0x100);
    // X: address bits 32-35 from word a bits 12-15, bits 36-38 from bits 6-8.
    // A: size high bits from f bits 24-27, address bits 32-35 from f 28-31, 36-38 from f 2-4.
    uint32_t words[] = {4 | 1u << 16 | 1u << 20, 0, 0x0040u << 16 | 0x1u << 12 | 0x7u << 6, 0x12345000,
                        0x100, 0x00010000, 0x3u << 28 | 0x1u << 24 | 0x7u << 2};
    memcpy(msg.w, words, sizeof words);
    IpcRequest r{};
    IpcLayout layout{};
    ASSERT_EQ(ipc_decode(msg.w, &r, &layout), 0u);
    EXPECT_EQ(r.x[0].address, 0x7112345000ull);
    EXPECT_EQ(r.x[0].size, 0x40u);
    EXPECT_EQ(r.a[0].address, 0x7300010000ull);
    EXPECT_EQ(r.a[0].size, 0x100000100ull);
}

// What follows the framing, for each kind of message, as the SDK lays it out.
TEST(IpcPayload, Kinds) {
    struct Case {
        const char *name;
        IpcMessage message;
        IpcKind kind;
        uint32_t control, command, object_id;
        uint8_t domain_command;
        bool magic_ok;
    } cases[] = {
        {"TIPC", {.type = 16 + 7, .payload = "abcd"}, IPC_KIND_TIPC, 0, 7, 0, 0, false},
        {"close", {.type = 2}, IPC_KIND_CLOSE, 0, 0, 0, 0, false},
        {"control", {.type = 5, .command = 3}, IPC_KIND_CONTROL, 3, 0, 0, 0, false},
        {"request", {.type = 4, .command = 9, .payload = "12345678"}, IPC_KIND_REQUEST, 0, 9, 0, 0, true},
        {"domain request",
         {.type = 6, .command = 2, .payload = "xy", .domain = true, .object_id = 5},
         IPC_KIND_REQUEST, 0, 2, 5, 1, true},
        {"domain close", {.command = 9, .domain = true, .domain_command = 2, .object_id = 4},
         IPC_KIND_REQUEST, 0, 0, 4, 2, false},
        {"type 3", {.type = 3}, IPC_KIND_OTHER, 0, 0, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Message msg;
        c.message.write(msg.w);
        IpcRequest r{};
        IpcLayout layout{};
        ASSERT_EQ(ipc_decode(msg.w, &r, &layout), 0u);
        IpcPayload payload{};
        ipc_decode_payload(msg.w, &layout, c.message.domain, &r, &payload);
        EXPECT_EQ(payload.kind, c.kind);
        EXPECT_EQ(payload.control, c.control);
        EXPECT_EQ(r.command_id, c.command);
        EXPECT_EQ(r.domain_object_id, c.object_id);
        EXPECT_EQ(payload.domain_command, c.domain_command);
        EXPECT_EQ(payload.magic_ok, c.magic_ok);
        if (c.kind == IPC_KIND_REQUEST && c.magic_ok) {
            ASSERT_GE(r.raw_in_size, c.message.payload.size());
            EXPECT_EQ(std::string((const char *)r.raw_in, c.message.payload.size()), c.message.payload);
        }
    }
}

// A domain's input object ids follow its payload, within the raw words only; raw input
// that would run past the buffer is cut at its end.
TEST(IpcPayload, DomainObjectsAndTheBufferEnd) {
    Message msg;
    IpcMessage request{.command = 1, .payload = "ab", .domain = true, .object_id = 1};
    request.write(msg.w);
    uint8_t *bytes = reinterpret_cast<uint8_t *>(msg.w);
    bytes[16 + 1] = 3; // three ids claimed, room in the raw words for two
    const uint32_t ids[3] = {0x11, 0x22, 0x33};
    memcpy(bytes + 16 + 16 + 16 + 2, ids, sizeof ids);
    IpcRequest r{};
    IpcLayout layout{};
    IpcPayload payload{};
    ASSERT_EQ(ipc_decode(msg.w, &r, &layout), 0u);
    ipc_decode_payload(msg.w, &layout, true, &r, &payload);
    ASSERT_EQ(r.in_object_count, 2);
    EXPECT_EQ(r.in_objects[0], 0x11u);
    EXPECT_EQ(r.in_objects[1], 0x22u);

    // Raw words filling the buffer after an empty handle descriptor: the domain and CMIF
    // headers move the input 12 bytes past the end, which is cut.
    memset(msg.w, 0, 0x100);
    msg.w[0] = 4;
    msg.w[1] = 61 | 1u << 31;
    r = IpcRequest{};
    ASSERT_EQ(ipc_decode(msg.w, &r, &layout), 0u);
    ipc_decode_payload(msg.w, &layout, true, &r, &payload);
    EXPECT_EQ(r.raw_in, bytes + 48);
    EXPECT_EQ(r.raw_in_size, 0x100u - 48);
}

TEST(IpcReply, Forms) {
    IpcResponse rsp{};
    rsp.result = 0x1234;
    rsp.raw_out_size = 6;
    memcpy(rsp.raw_out, "abcdef", 6);
    {
        Message msg;
        ipc_write_reply(msg.w, IPC_REPLY_CMIF, 4, &rsp, nullptr, 0);
        EXPECT_EQ(msg.w[0], 0u);
        EXPECT_EQ(msg.w[1], 2u + 8u); // ceil(6/4) + 8
        EXPECT_EQ(msg.w[2], 0u);      // cleared padding up to the 16-byte boundary
        EXPECT_EQ(msg.w[4], 0x4F434653u);
        EXPECT_EQ(msg.w[6], 0x1234u);
        EXPECT_EQ(memcmp(&msg.w[8], "abcdef", 6), 0);
        EXPECT_EQ(msg.w[63], 0u);
        EXPECT_EQ(msg.w[64], 0xABABABABu);
    }
    {
        IpcResponse with = rsp;
        with.move_count = 1;
        with.move_handles[0] = 0x105;
        Message msg;
        ipc_write_reply(msg.w, IPC_REPLY_CMIF, 4, &with, nullptr, 0);
        EXPECT_EQ(msg.w[1], 10u | 0x80000000u);
        EXPECT_EQ(msg.w[2], 1u << 5);
        EXPECT_EQ(msg.w[3], 0x105u);
        EXPECT_EQ(msg.w[4], 0x4F434653u); // word 4 is the next 16-byte boundary
    }
    {
        uint32_t ids[2] = {2, 3};
        Message msg;
        ipc_write_reply(msg.w, IPC_REPLY_DOMAIN, 4, &rsp, ids, 2);
        EXPECT_EQ(msg.w[1], 2u + 12u + 2u);
        EXPECT_EQ(msg.w[4], 2u); // domain header: the number of object ids
        EXPECT_EQ(msg.w[8], 0x4F434653u);
        EXPECT_EQ(msg.w[10], 0x1234u);
        EXPECT_EQ(msg.w[14], 2u); // after 6 raw bytes rounded up to 8
        EXPECT_EQ(msg.w[15], 3u);
    }
    {
        Message msg;
        ipc_write_reply(msg.w, IPC_REPLY_TIPC, 17, &rsp, nullptr, 0);
        EXPECT_EQ(msg.w[0], 17u);
        EXPECT_EQ(msg.w[1], 2u + 1u);
        EXPECT_EQ(msg.w[2], 0x1234u);
        EXPECT_EQ(memcmp(&msg.w[3], "abcdef", 6), 0);
    }
}

TEST(IpcReply, RawOutputThatWouldNotFitIsCut) {
    IpcResponse rsp{};
    rsp.raw_out_size = 512;
    memset(rsp.raw_out, 0x5A, sizeof rsp.raw_out);
    for (IpcReplyForm form : {IPC_REPLY_CMIF, IPC_REPLY_DOMAIN, IPC_REPLY_TIPC}) {
        uint32_t ids[1] = {7};
        Message msg;
        testing::internal::CaptureStderr();
        ipc_write_reply(msg.w, form, 4, &rsp, ids, 1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("[ipc] reply of 512 raw bytes cut to "), std::string::npos) << form;
        for (int w = 64; w < 128; w++) ASSERT_EQ(msg.w[w], 0xABABABABu) << "form " << form << " word " << w;
        if (form == IPC_REPLY_DOMAIN) {
            EXPECT_EQ(msg.w[63], 7u); // the id still fits, last
        }
    }
}

} // namespace
