// Service tests through the real message path: the guest window and kernel, a session
// to "sm:", services opened by name, requests written as guest message bytes into a
// thread-local region of the test's own, and guest memory for the buffers.
#pragma once

#include "ipc.h"
#include "ipc_message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

class ServiceSession : public testing::Test {
  protected:
    static void SetUpTestSuite();
    void SetUp() override;

    // A session to the named service ("sm:" GetService); 0 on failure.
    uint32_t open(const char *name);
    // Sends the request on `handle`; the result of the request itself (not the reply's).
    uint32_t send(const IpcMessage &request, uint32_t handle);
    // Sends the request and reads the reply, keeping `raw_size` bytes of raw output.
    IpcReply call(uint32_t handle, const IpcMessage &request, size_t raw_size = 0);
    IpcReply call(uint32_t handle, uint32_t command, const std::string &payload = {}, size_t raw_size = 0);
    // The raw output size of the last reply, in bytes (after the 16-byte header).
    uint32_t raw_out_size() const;
    // The interface that `command` on `handle` returns, as a session handle; 0 when none.
    uint32_t object(uint32_t handle, uint32_t command, const std::string &payload = {});

    // Zeroed, committed guest memory for buffers: `size` bytes at offset `at` of a
    // 64 KiB area, filled with `fill`.
    uint64_t guest(uint64_t at, uint64_t size, uint8_t fill = 0);

    GuestCpu cpu{};
    uint32_t *m = nullptr;
    uint32_t sm = 0;
    uint64_t buffers = 0;
};

// Little-endian raw payloads.
std::string raw_u32(uint32_t value);
std::string raw_u64(uint64_t value);
uint32_t reply_u32(const IpcReply &reply, size_t offset);
uint64_t reply_u64(const IpcReply &reply, size_t offset);
