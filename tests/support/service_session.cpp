/*
 * Gives each test a context, a message buffer and an "sm:" session on top of guest memory that is
 * set up once per process. Requests go through `send`, which overwrites the message buffer; the
 * `call` overloads then decode the reply from that same buffer, and `object` takes a session
 * handle out of it.
 */
#include "service_session.h"

#include "bytes.h"
#include "kernel.h"
#include "layout.h"
#include "plat.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr uint64_t kTls = GUEST_HLE_HEAP_BASE + 0x10000;
constexpr uint64_t kBuffers = GUEST_HLE_HEAP_BASE + 0x20000;
constexpr uint64_t kBufferBytes = 0x10000;
} // namespace

void ServiceSession::SetUpTestSuite() {
    // The static runs the set-up once even when several suites derive from this class; later
    // suites reuse its result.
    static bool ready = [] {
        if (!plat_reserve_guest(GUEST_WINDOW_LO, GUEST_WINDOW_HI)) return false;
        kernel_init();
        return plat_commit(kTls, 0x1000) && plat_commit(kBuffers, kBufferBytes);
    }();
    ASSERT_TRUE(ready) << "the guest window is taken";
}

void ServiceSession::SetUp() {
    // `ipc_get_service` finds the buffer through tpidrro while `send` uses `m`, so both must name
    // the same address.
    cpu.tpidrro = kTls;
    m = reinterpret_cast<uint32_t *>(kTls);
    buffers = kBuffers;
    memset(reinterpret_cast<void *>(kBuffers), 0, kBufferBytes);
    sm = ipc_connect_named_port("sm:");
    ASSERT_NE(sm, 0u);
}

uint32_t ServiceSession::send(const IpcMessage &request, uint32_t handle) {
    request.write(m);
    return ipc_handle_request(&cpu, handle);
}

uint32_t ServiceSession::open(const char *name) { return ipc_get_service(&cpu, sm, name); }

IpcReply ServiceSession::call(uint32_t handle, const IpcMessage &request, size_t raw_size) {
    EXPECT_EQ(send(request, handle), 0u);
    return ipc_read_reply(m, false, raw_size);
}

IpcReply ServiceSession::call(uint32_t handle, uint32_t command, const std::string &payload, size_t raw_size) {
    IpcMessage r;
    r.command = command;
    r.payload = payload;
    return call(handle, r, raw_size);
}

// This reads the live buffer, so it must come before the next request.
uint32_t ServiceSession::raw_out_size() const {
    // Raw words: 4 of alignment room, 4 of header, then the output.
    uint32_t words = m[1] & 0x3FF;
    // A count of 10 words gives (10 - 8) * 4 = 8 bytes; the result is always a multiple of 4.
    return words >= 8 ? (words - 8) * 4 : 0;
}

uint32_t ServiceSession::object(uint32_t handle, uint32_t command, const std::string &payload) {
    IpcReply reply = call(handle, command, payload);
    EXPECT_EQ(reply.result, 0u);
    return reply.moves.size() == 1 ? reply.moves[0] : 0;
}

uint64_t ServiceSession::guest(uint64_t at, uint64_t size, uint8_t fill) {
    EXPECT_LE(at + size, kBufferBytes);
    memset(reinterpret_cast<void *>(buffers + at), fill, size);
    return buffers + at;
}

std::string raw_u32(uint32_t value) { return std::string(reinterpret_cast<const char *>(&value), 4); }
std::string raw_u64(uint64_t value) { return std::string(reinterpret_cast<const char *>(&value), 8); }
uint32_t reply_u32(const IpcReply &reply, size_t offset) {
    // The marker value shows that too few raw bytes were kept, as when `call` is left at its
    // default raw_size of 0.
    return offset + 4 <= reply.raw.size() ? rd_le32(reply.raw.data() + offset) : 0xDEADBEEFu;
}
uint64_t reply_u64(const IpcReply &reply, size_t offset) {
    return offset + 8 <= reply.raw.size() ? rd_le64(reply.raw.data() + offset) : 0xDEADBEEFDEADBEEFull;
}
