// The message layer: reading a request's HIPC framing and writing the reply, both
// confined to the 0x100-byte message buffer.
#include "ipc.h"

#include "bytes.h"
#include "layout.h"
#include "log.h"
#include "result.h"

#include <cstring>

namespace {

constexpr uint32_t kWords = IPC_MESSAGE_BYTES / 4;
// Stored low byte first, these words read as the letters "SFCO" and "SFCI" in the message.
constexpr uint32_t kSfco = 0x4F434653;
constexpr uint32_t kSfci = 0x49434653;
constexpr uint32_t kDomainHeader = 16, kCmifHeader = 16;

// A word at byte `at` of the message, 0 past its end.
uint32_t word_at(const uint8_t *bytes, uint64_t at) {
    return bytes_fit(IPC_MESSAGE_BYTES, at, 4) ? rd_le32(bytes + at) : 0;
}

bool buffer_ok(const IpcBuffer &b) {
    if (b.size == 0) return true; // empty descriptors carry any address
    // Compares the size with the room left above the address instead of adding the two, which
    // could wrap for a huge size. The upper-bound test comes first so that the subtraction cannot
    // wrap either.
    return b.address >= GUEST_WINDOW_LO && b.address < GUEST_WINDOW_HI && b.size <= GUEST_WINDOW_HI - b.address;
}

// Keeps up to IPC_MAX descriptors; false when one names memory outside the window.
bool keep(IpcBuffer *list, int32_t *count, IpcBuffer b) {
    // Descriptors beyond the eighth are dropped from the list but still checked, so a bad one
    // fails the message all the same.
    if (*count < IPC_MAX) list[(*count)++] = b;
    return buffer_ok(b);
}

uint32_t too_long(const char *part, uint32_t end) {
    rt_log("[ipc] the message's %s runs past its buffer (to word %u of %u)\n", part, end, kWords);
    return IPC_BAD_SIZE;
}

} // namespace

uint32_t ipc_decode(const uint32_t *m, IpcRequest *r, IpcLayout *layout) {
    uint32_t w0 = m[0], w1 = m[1];
    r->message_type = w0 & 0xFFFF;
    // Four-bit counts reach 15, more than the lists keep. For example, w0 = 0x00110004 is type 4
    // with one X and one A descriptor.
    uint32_t nx = (w0 >> 16) & 0xF, na = (w0 >> 20) & 0xF, nb = (w0 >> 24) & 0xF;
    layout->raw_words = w1 & 0x3FF;
    layout->c_flags = (w1 >> 10) & 0xF;
    uint32_t i = 2;
    bool outside = false;

    if (w1 >> 31) {
        uint32_t hd = m[i++];
        uint32_t copies = (hd >> 1) & 0xF, moves = (hd >> 5) & 0xF;
        // With hd = 0x23 there is a process id, one copy and one move handle, so the list ends at
        // word 3 + 2 + 1 + 1 = 7. The whole list is measured before any of it is read.
        uint32_t end = i + ((hd & 1) ? 2 : 0) + copies + moves;
        if (end > kWords) return too_long("handle list", end);
        if (hd & 1) {
            r->sender_pid = m[i] | (uint64_t)m[i + 1] << 32;
            i += 2;
        }
        // The index moves past every handle, kept or not; otherwise the descriptors after them
        // would be read from the wrong word.
        for (uint32_t k = 0; k < copies; k++, i++)
            if (r->copy_count < IPC_MAX) r->copy_handles[r->copy_count++] = m[i];
        for (uint32_t k = 0; k < moves; k++, i++)
            if (r->move_count < IPC_MAX) r->move_handles[r->move_count++] = m[i];
    }

    if (i + 2 * nx + 3 * (na + nb) > kWords) return too_long("descriptors", i + 2 * nx + 3 * (na + nb));
    for (uint32_t k = 0; k < nx; k++, i += 2) {
        uint32_t a = m[i], b = m[i + 1];
        // The 39-bit address is pieced together: bits 0 to 31 from the second word, 32 to 35 from
        // bits 12 to 15 of the first, and 36 to 38 from its bits 6 to 8. The size is the top half
        // of the first word.
        uint64_t address = b | (uint64_t)((a >> 12) & 0xF) << 32 | (uint64_t)((a >> 6) & 7) << 36;
        outside |= !keep(r->x, &r->x_count, {address, a >> 16});
    }
    for (uint32_t k = 0; k < na + nb; k++, i += 3) {
        uint32_t s = m[i], l = m[i + 1], f = m[i + 2];
        // A and B descriptors share one layout: size, address, then a word with the high bits of
        // both. All A entries come before the B entries.
        IpcBuffer b = {l | (uint64_t)(f >> 28) << 32 | (uint64_t)((f >> 2) & 7) << 36,
                       s | (uint64_t)((f >> 24) & 0xF) << 32};
        // A bad range is only noted here, so a later part that overruns the buffer is reported as
        // a size error first.
        outside |= k < na ? !keep(r->a, &r->a_count, b) : !keep(r->b, &r->b_count, b);
    }

    layout->raw_word = i;
    // The raw word count has ten bits and can claim up to 1023 words, far more than the buffer's
    // 64.
    if (i + layout->raw_words > kWords) return too_long("raw data", i + layout->raw_words);
    i += layout->raw_words;

    // Flag values 0 and 1 mean no entries, 2 means one, and from 3 up the count is the value minus
    // 2, so 5 gives three.
    uint32_t nc = layout->c_flags < 2 ? 0 : layout->c_flags == 2 ? 1 : layout->c_flags - 2;
    if (i + 2 * nc > kWords) return too_long("receive list", i + 2 * nc);
    for (uint32_t k = 0; k < nc; k++, i += 2) {
        uint32_t lo = m[i], hi = m[i + 1];
        outside |= !keep(r->c, &r->c_count, {lo | (uint64_t)(hi & 0xFFFF) << 32, hi >> 16});
    }

    if (outside) {
        rt_log("[ipc] a buffer of the message lies outside guest memory\n");
        return IPC_BAD_POINTER;
    }
    return 0;
}

void ipc_decode_payload(const uint32_t *m, const IpcLayout *layout, bool domain, IpcRequest *r, IpcPayload *out) {
    *out = IpcPayload{};
    uint32_t type = r->message_type;
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(m);
    // ipc_decode has kept the raw words inside the buffer.
    uint32_t raw = layout->raw_word * 4, raw_end = raw + layout->raw_words * 4;
    if (type == 2 || type == 15) {
        out->kind = IPC_KIND_CLOSE;
        return;
    }
    if (type >= 16) {
        out->kind = IPC_KIND_TIPC;
        // Type 17 is command 1. TIPC data starts right after the descriptors, without the 16-byte
        // alignment used below.
        r->command_id = type - 16;
        r->raw_in = bytes + raw;
        r->raw_in_size = layout->raw_words * 4;
        return;
    }
    // CMIF data begins at the 16-byte boundary after the descriptors.
    uint64_t p = (raw + 15) & ~15u;
    // The mask ignores bit 1, so 5 and 7 both match, as 4 and 6 do below. Types from 16 up have
    // already returned.
    if ((type & 0xD) == 5) {
        out->kind = IPC_KIND_CONTROL;
        out->control = word_at(bytes, p + 8);
        return;
    }
    if ((type & 0xD) != 4) {
        out->kind = IPC_KIND_OTHER;
        return;
    }
    out->kind = IPC_KIND_REQUEST;
    if (domain) {
        // A domain header that does not fit whole reads as command 0 with no input objects.
        bool whole = bytes_fit(IPC_MESSAGE_BYTES, p, kDomainHeader);
        uint8_t command = whole ? bytes[p] : 0;
        uint8_t in_count = whole ? bytes[p + 1] : 0;
        uint16_t payload = bytes_fit(IPC_MESSAGE_BYTES, p + 2, 2) ? rd_le16(bytes + p + 2) : 0;
        r->domain_object_id = word_at(bytes, p + 4);
        // The input object ids follow the payload, whose length comes from the message, so the
        // loop also stops at the end of the raw words and at IPC_MAX.
        uint64_t ids = p + kDomainHeader + payload;
        for (int i = 0; i < in_count && ids + 4 <= raw_end && r->in_object_count < IPC_MAX; i++, ids += 4)
            r->in_objects[r->in_object_count++] = word_at(bytes, ids);
        out->domain_command = command;
        // A close has no CMIF part. magic_ok stays false, so the caller must handle the close
        // before testing it.
        if (command == 2) return;
        p += kDomainHeader;
    }
    out->magic_ok = word_at(bytes, p) == kSfci;
    r->command_id = word_at(bytes, p + 8);
    uint64_t in = p + kCmifHeader;
    // 32 bytes come off for the CMIF header and the alignment padding: ten raw words leave 8 bytes
    // of input. The test for nine keeps the subtraction from wrapping.
    uint32_t size = layout->raw_words >= 9 ? layout->raw_words * 4 - 32 : 0;
    // Never let a handler read past the message buffer.
    if (!bytes_fit(IPC_MESSAGE_BYTES, in, size)) size = in < IPC_MESSAGE_BYTES ? (uint32_t)(IPC_MESSAGE_BYTES - in) : 0;
    // With no room left the pointer rests at the buffer's end with size 0, so it is not null.
    r->raw_in = bytes + (in < IPC_MESSAGE_BYTES ? in : IPC_MESSAGE_BYTES);
    r->raw_in_size = size;
}

void ipc_write_reply(uint32_t *m, IpcReplyForm form, uint32_t message_type, const IpcResponse *rsp,
                     const uint32_t *ids, int nids) {
    // This wipes the request, including whatever raw_in pointed to.
    memset(m + 2, 0, IPC_MESSAGE_BYTES - 8);
    int copies = rsp->copy_count < IPC_MAX ? rsp->copy_count : IPC_MAX;
    int moves = rsp->move_count < IPC_MAX ? rsp->move_count : IPC_MAX;
    if (copies < 0) copies = 0;
    if (moves < 0) moves = 0;
    if (nids < 0) nids = 0;
    bool handles = copies + moves > 0;

    uint32_t i = 2;
    if (handles) {
        m[i++] = (uint32_t)copies << 1 | (uint32_t)moves << 5;
        for (int k = 0; k < copies; k++) m[i++] = rsp->copy_handles[k];
        for (int k = 0; k < moves; k++) m[i++] = rsp->move_handles[k];
    }
    uint8_t *bytes = reinterpret_cast<uint8_t *>(m);
    uint32_t at = i * 4; // byte offset of what follows the handles
    uint32_t header = 0;
    if (form != IPC_REPLY_TIPC) {
        // Without handles the data moves from byte 8 to 16; with one handle it already lies at 16.
        at = (at + 15) & ~15u;
        header = (form == IPC_REPLY_DOMAIN ? 16 : 0) + 16;
    } else {
        header = 4;
    }
    uint32_t ids_bytes = form == IPC_REPLY_DOMAIN ? 4u * (uint32_t)nids : 0;

    // Whatever the handler wrote, the reply stays inside the message buffer.
    uint32_t raw = rsp->raw_out_size < IPC_RAW_OUT_BYTES ? rsp->raw_out_size : IPC_RAW_OUT_BYTES;
    // Space for the ids is set aside before the raw output gets any. A domain reply with one id
    // and no handles leaves 256 - 16 - 32 - 4 = 204 bytes.
    uint32_t room = IPC_MESSAGE_BYTES > at + header + ids_bytes ? IPC_MESSAGE_BYTES - at - header - ids_bytes : 0;
    if (form == IPC_REPLY_DOMAIN) room &= ~3u; // the ids follow at a 4-byte boundary
    if (raw > room) {
        rt_log("[ipc] reply of %u raw bytes cut to %u: the message buffer holds no more\n", rsp->raw_out_size, room);
        raw = room;
    }
    uint32_t raw_words = (raw + 3) / 4;

    if (form == IPC_REPLY_TIPC) {
        m[0] = message_type;
        // The extra word is the result code in front of the raw output.
        m[1] = (raw_words + 1) | (handles ? 0x80000000u : 0);
        memcpy(bytes + at, &rsp->result, 4);
        memcpy(bytes + at + 4, rsp->raw_out, raw);
        return;
    }
    m[0] = 0;
    // Eight words cover the CMIF header and padding, the same 32 bytes the decoder takes off; a
    // domain adds four for its header and one per id.
    uint32_t words = raw_words + (form == IPC_REPLY_DOMAIN ? 12 + (uint32_t)nids : 8);
    m[1] = words | (handles ? 0x80000000u : 0);
    if (form == IPC_REPLY_DOMAIN) {
        uint32_t count = (uint32_t)nids;
        memcpy(bytes + at, &count, 4);
        at += 16;
    }
    // The result sits 8 bytes into the header, where a request has its command id.
    const uint32_t sfco[4] = {kSfco, 0, rsp->result, 0};
    memcpy(bytes + at, sfco, sizeof sfco);
    memcpy(bytes + at + 16, rsp->raw_out, raw);
    if (form == IPC_REPLY_DOMAIN) {
        // Rounded up to a whole word, so 5 raw bytes put the first id 8 bytes after the start of
        // the output.
        uint32_t ids_at = at + 16 + ((raw + 3) & ~3u);
        for (int k = 0; k < nids && ids_at + 4 <= IPC_MESSAGE_BYTES; k++, ids_at += 4) memcpy(bytes + ids_at, &ids[k], 4);
    }
}
