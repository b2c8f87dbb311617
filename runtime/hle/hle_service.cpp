/*
 * Picks a command's buffers out of the request's descriptors, reads its raw input and builds the
 * raw output and copy handles of the reply. Every access is checked against the sizes in the
 * message or the reply's limits, so a short or overfull message yields a fallback, null or a
 * dropped write. The typed raw writers go through hle_raw_write, which raises the output size
 * through hle_raw_min. No state is kept between calls: everything lives in the request and
 * response passed in.
 */
#include "hle_service.h"

#include "bytes.h"
#include "kernel.h"
#include "log.h"

#include <cstring>

namespace {

// Two passes: first a descriptor with a size, then one that is merely present. With a[0] of size 0
// and x[0] of size 64, index 0 gives x[0]; if both are empty it gives a[0], so a caller must still
// check the size of what it gets.
const IpcBuffer *sized_or_present(const IpcBuffer *primary, int primary_count, const IpcBuffer *secondary,
                                  int secondary_count, int index) {
    if (index < 0) return nullptr;
    if (primary_count > index && primary[index].size) return &primary[index];
    if (secondary_count > index && secondary[index].size) return &secondary[index];
    if (primary_count > index) return &primary[index];
    if (secondary_count > index) return &secondary[index];
    return nullptr;
}

} // namespace

const IpcBuffer *hle_out_buffer(const IpcRequest *request) {
    return sized_or_present(request->b, request->b_count, request->c, request->c_count, 0);
}

const IpcBuffer *hle_in_buffer(const IpcRequest *request) {
    return sized_or_present(request->a, request->a_count, request->x, request->x_count, 0);
}

const IpcBuffer *hle_in_buffer_at(const IpcRequest *request, int index) {
    return sized_or_present(request->a, request->a_count, request->x, request->x_count, index);
}

void hle_raw_min(IpcResponse *response, uint32_t size) {
    if (size > IPC_RAW_OUT_BYTES) size = IPC_RAW_OUT_BYTES;
    if (response->raw_out_size < size) response->raw_out_size = size;
}

void hle_raw_write(IpcResponse *response, uint32_t offset, const void *bytes, uint32_t count) {
    // Checked before the copy, so a write that doesn't fit changes neither the bytes nor the size.
    if (!bytes_fit(IPC_RAW_OUT_BYTES, offset, count)) return;
    memcpy(response->raw_out + offset, bytes, count);
    hle_raw_min(response, offset + count);
}

void hle_raw_u8(IpcResponse *response, uint32_t offset, uint8_t value) {
    hle_raw_write(response, offset, &value, 1);
}

void hle_raw_u32(IpcResponse *response, uint32_t offset, uint32_t value) {
    // The value's bytes are copied in host order, which matches the guest's layout on a
    // little-endian host.
    hle_raw_write(response, offset, &value, 4);
}

void hle_raw_u64(IpcResponse *response, uint32_t offset, uint64_t value) {
    hle_raw_write(response, offset, &value, 8);
}

uint32_t hle_in_u32(const IpcRequest *request, uint32_t offset, uint32_t fallback) {
    // All four bytes must be there: with 20 bytes of input, offset 16 is read, while offset 17
    // gives the fallback.
    if (!request->raw_in || !bytes_fit(request->raw_in_size, offset, 4)) return fallback;
    return rd_le32(request->raw_in + offset);
}

uint64_t hle_in_u64(const IpcRequest *request, uint32_t offset, uint64_t fallback) {
    if (!request->raw_in || !bytes_fit(request->raw_in_size, offset, 8)) return fallback;
    return rd_le64(request->raw_in + offset);
}

bool hle_reply_copy_handle(IpcResponse *response, uint32_t handle) {
    if (response->copy_count >= IPC_MAX) {
        rt_log("[ipc] reply has no room for another copy handle; 0x%x dropped\n", handle);
        return false;
    }
    response->copy_handles[response->copy_count++] = handle;
    return true;
}

uint32_t hle_reply_event(IpcResponse *response) {
    // Tested before the pair is created, so a full reply doesn't leave behind an event whose
    // handles nobody received.
    if (response->copy_count >= IPC_MAX) {
        rt_log("[ipc] reply has no room for an event handle\n");
        return 0;
    }
    uint32_t write_handle = 0, read_handle = 0;
    kernel_create_event_pair(&write_handle, &read_handle);
    // The result can be ignored, since the check above already found room.
    hle_reply_copy_handle(response, read_handle);
    return write_handle;
}
