// Real HIPC/CMIF message bytes for service tests: a request laid out as the guest's
// SDK lays it out (X, A, B and C descriptors, raw payload, optional domain header), and
// the reader of a plain or domain reply.
#pragma once

#include "ipc.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A request as the guest's SDK lays it out.
struct IpcMessage {
    uint32_t type = 4;
    uint32_t command = 0;
    std::string payload;
    std::vector<IpcBuffer> x, a, b, c;
    bool domain = false;
    uint8_t domain_command = 1;
    uint32_t object_id = 0;

    // Lays the message out in a 0x100-byte message buffer.
    void write(uint32_t *m) const;
};

// What a plain or domain reply holds.
struct IpcReply {
    uint32_t result = 0;
    std::string raw;
    std::vector<uint32_t> copies, moves, ids;
};

// Reads a reply from the message buffer `m`; `raw_size` is the reply's raw byte count
// to keep after the SFCO header. Checks the SFCO magic with a test expectation.
IpcReply ipc_read_reply(const uint32_t *m, bool domain, size_t raw_size);

// Asks "sm:" (the session `sm`) for the named service with the calling context's
// message buffer; the new session's handle, 0 (after a test failure) when none came.
uint32_t ipc_get_service(GuestCpu *cpu, uint32_t sm, const char *name);
