/*
 * Builds a request as words in the guest's message buffer and decodes the reply. The writer lays
 * out header words, then buffer descriptors, then the raw section, then C descriptors, so one
 * running word index fixes each part's place. The service lookup uses both halves on the buffer
 * that the context's tpidrro points to, so the reply must be read before another request is
 * written there.
 */
#include "ipc_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

void IpcMessage::write(uint32_t *m) const {
    memset(m, 0, IPC_MESSAGE_BYTES);
    uint32_t payload_words = ((uint32_t)payload.size() + 3) / 4;
    // The 4 extra words cover moving the header up to a 16-byte boundary. A plain request with a
    // 5-byte payload has 4 + 4 + 2 = 10 raw words.
    uint32_t raw_words = 4 + (domain ? 4 : 0) + 4 + payload_words; // 16 bytes of alignment room
    uint32_t c_flags = c.empty() ? 0 : c.size() == 1 ? 2 : (uint32_t)c.size() + 2;
    m[0] = type | (uint32_t)x.size() << 16 | (uint32_t)a.size() << 20 | (uint32_t)b.size() << 24;
    m[1] = raw_words | c_flags << 10;
    uint32_t i = 2;
    for (const IpcBuffer &d : x) {
        m[i++] = (uint32_t)(d.size << 16) | (uint32_t)((d.address >> 32) & 0xF) << 12 |
                 (uint32_t)((d.address >> 36) & 7) << 6;
        m[i++] = (uint32_t)d.address;
    }
    for (const std::vector<IpcBuffer> *list : {&a, &b})
        for (const IpcBuffer &d : *list) {
            m[i++] = (uint32_t)d.size;
            m[i++] = (uint32_t)d.address;
            m[i++] = (uint32_t)((d.address >> 36) & 7) << 2 | (uint32_t)((d.size >> 32) & 0xF) << 24 |
                     (uint32_t)((d.address >> 32) & 0xF) << 28;
        }
    uint8_t *bytes = reinterpret_cast<uint8_t *>(m);
    // One A descriptor ends at word 5, byte 20, so the header starts at byte 32.
    uint32_t p = (i * 4 + 15) & ~15u;
    if (domain) {
        bytes[p] = domain_command;
        uint16_t size = (uint16_t)(16 + payload.size());
        memcpy(bytes + p + 2, &size, 2);
        memcpy(bytes + p + 4, &object_id, 4);
        p += 16;
    }
    const uint32_t sfci[4] = {0x49434653, 0, command, 0};
    memcpy(bytes + p, sfci, 16);
    memcpy(bytes + p + 16, payload.data(), payload.size());
    // C descriptors follow the whole raw section, counted from its unaligned start, so `i`
    // advances by raw_words and ignores `p`.
    i += raw_words;
    for (const IpcBuffer &d : c) {
        m[i++] = (uint32_t)d.address;
        m[i++] = (uint32_t)((d.address >> 32) & 0xFFFF) | (uint32_t)(d.size << 16);
    }
}

IpcReply ipc_read_reply(const uint32_t *m, bool domain, size_t raw_size) {
    IpcReply r;
    uint32_t i = 2;
    if (m[1] & 0x80000000u) {
        uint32_t hd = m[i++];
        for (uint32_t k = 0; k < ((hd >> 1) & 0xF); k++) r.copies.push_back(m[i++]);
        for (uint32_t k = 0; k < ((hd >> 5) & 0xF); k++) r.moves.push_back(m[i++]);
    }
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(m);
    uint32_t p = (i * 4 + 15) & ~15u;
    uint32_t nids = 0;
    if (domain) {
        memcpy(&nids, bytes + p, 4);
        p += 16;
    }
    EXPECT_EQ(m[p / 4], 0x4F434653u) << "SFCO";
    r.result = m[p / 4 + 2];
    r.raw.assign((const char *)bytes + p + 16, raw_size);
    // The ids follow the raw output rounded up to 4 bytes, so in a domain reply `raw_size` must be
    // the true output size: with 5, they are read 8 bytes after the header.
    for (uint32_t k = 0; k < nids; k++) r.ids.push_back(m[(p + 16 + ((raw_size + 3) & ~3u)) / 4 + k]);
    return r;
}

uint32_t ipc_get_service(GuestCpu *cpu, uint32_t sm, const char *name) {
    IpcMessage r;
    r.command = 1;
    r.payload.assign(8, '\0');
    // An 8-character name fills the field with no terminator; a shorter one keeps its zero
    // padding.
    memcpy(r.payload.data(), name, std::min<size_t>(strlen(name), 8));
    uint32_t *m = reinterpret_cast<uint32_t *>(cpu->tpidrro);
    r.write(m);
    EXPECT_EQ(ipc_handle_request(cpu, sm), 0u) << name;
    IpcReply reply = ipc_read_reply(m, false, 0);
    EXPECT_EQ(reply.moves.size(), 1u) << name;
    return reply.moves.empty() ? 0 : reply.moves[0];
}
