/* What every guest service shares: the rules by which a handler picks its buffers,
 * writes raw output and hands out events. Raw output sizes are minimums: a write
 * raises the size to at least its end, never lowers it. The output buffer is the first
 * B descriptor with a size, else the first C with a size, else the first B, else the
 * first C; the input buffer likewise from A, then X. A command that takes several
 * input buffers picks the n-th by the same rule among the n-th A and X descriptors. */
#ifndef QUILL_HLE_SERVICE_H
#define QUILL_HLE_SERVICE_H

#include "ipc.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The command's output or input buffer, or null when the message has none. */
const IpcBuffer *hle_out_buffer(const IpcRequest *request);
const IpcBuffer *hle_in_buffer(const IpcRequest *request);
/* The input buffer of position `index` (0 is hle_in_buffer's), or null. */
const IpcBuffer *hle_in_buffer_at(const IpcRequest *request, int index);

/* Raises the raw output size to at least `size` (capped at IPC_RAW_OUT_BYTES). */
void hle_raw_min(IpcResponse *response, uint32_t size);
/* Writes `count` bytes at `offset` of the raw output and raises its size to their end;
 * a write that would pass the raw output's end writes nothing. */
void hle_raw_write(IpcResponse *response, uint32_t offset, const void *bytes, uint32_t count);
void hle_raw_u8(IpcResponse *response, uint32_t offset, uint8_t value);
void hle_raw_u32(IpcResponse *response, uint32_t offset, uint32_t value);
void hle_raw_u64(IpcResponse *response, uint32_t offset, uint64_t value);

/* Reads raw input at `offset`; the fallback when the guest sent fewer bytes. */
uint32_t hle_in_u32(const IpcRequest *request, uint32_t offset, uint32_t fallback);
uint64_t hle_in_u64(const IpcRequest *request, uint32_t offset, uint64_t fallback);

/* An event reply: a new event pair whose read handle goes out as a copy handle. The
 * write handle is returned (for a service that signals it later); 0 when the reply's
 * handle list is full. */
uint32_t hle_reply_event(IpcResponse *response);
/* Any handle as a copy handle of the reply; false when the list is full. */
bool hle_reply_copy_handle(IpcResponse *response, uint32_t handle);

#ifdef __cplusplus
}
#endif
#endif
