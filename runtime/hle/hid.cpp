// "hid", its "IAppletResource" and "hid:sys".
#include "hle/hid.h"

#include "bytes.h"
#include "env.h"
#include "hle/hle_service.h"
#include "log.h"

#include <atomic>
#include <cstring>
#include <mutex>

// Both are set together inside hid_shmem_handle, so code that reads them directly must call that
// first.
KernelSharedMemory *g_hid_shmem;
uint32_t g_hid_shmem_handle;

namespace {

// Holds a callable function from the start, and hid_set_vibration_sink swaps null for the default,
// so send_vibration can call it unchecked.
std::atomic<HidVibrationFn> s_vibration{input_set_vibration};

void send_vibration(uint32_t handle, const uint8_t *value16) {
    RumbleValue value;
    // Copied out first, since the guest's bytes needn't be aligned for a RumbleValue.
    memcpy(&value, value16, sizeof value);
    s_vibration.load(std::memory_order_relaxed)(handle, &value);
}

// 206: handles (u32 each) in the first input buffer, values (16 bytes each) in the
// second; a pair is sent only while both lists still have an entry.
void send_vibrations(const IpcRequest *req) {
    const IpcBuffer *handles = hle_in_buffer_at(req, 0), *values = hle_in_buffer_at(req, 1);
    if (!handles || !values || handles->size < 4) return;
    uint64_t n = handles->size / 4;
    // The shorter list decides: 12 bytes of handles make 3 and 40 bytes of values make 2, so two
    // pairs go out and the last 8 bytes are ignored.
    if (values->size / 16 < n) n = values->size / 16;
    const auto *h = reinterpret_cast<const uint8_t *>(handles->address);
    const auto *v = reinterpret_cast<const uint8_t *>(values->address);
    for (uint64_t i = 0; i < n; i++) send_vibration(rd_le32(h + i * 4), v + i * 16);
}

void log_hid_command(const IpcRequest *req) {
    static const bool on = env_defined("VXRECOMP_LOG_HID");
    static std::atomic<uint8_t> seen[1024];
    if (!on || req->command_id >= 1024) return;
    // fetch_add returns the count before this request, so a command's first three requests see 0,
    // 1 and 2 and are logged, and the fourth sees 3 and is dropped.
    if (seen[req->command_id].fetch_add(1, std::memory_order_relaxed) >= 3) {
        seen[req->command_id].store(3, std::memory_order_relaxed); // no wrap after 256 requests
        return;
    }
    rt_log("[hid] cmd %u (in %u bytes)\n", req->command_id, req->raw_in_size);
}

void applet_resource_handler(ServiceObject *, IpcRequest *req, IpcResponse *rsp) {
    if (req->command_id == 0) hle_reply_copy_handle(rsp, hid_shmem_handle());
}

// Commands without a case leave the response as it came in.
void hid_handler(ServiceObject *, IpcRequest *req, IpcResponse *rsp) {
    log_hid_command(req);
    switch (req->command_id) {
    case 0:
        ipc_return_object(rsp, service_new("IAppletResource", applet_resource_handler, nullptr));
        break;
    case 40:
    case 106:
        hle_reply_event(rsp);
        break;
    case 101:
        hle_raw_u32(rsp, 0, 31); // full key, handheld, joy-con pair, left and right
        break;
    case 121:
    case 129:
        hle_raw_u64(rsp, 0, 0);
        break;
    case 200:
        hle_raw_u32(rsp, 0, 1);
        // The write above raised the size to 4 bytes only; this extends the reply to 16.
        hle_raw_min(rsp, 16);
        break;
    case 201:
        // The 20 bytes are a 4-byte handle followed by a 16-byte value; shorter input is ignored.
        if (req->raw_in && req->raw_in_size >= 20) send_vibration(rd_le32(req->raw_in), req->raw_in + 4);
        break;
    case 206:
        send_vibrations(req);
        break;
    default:
        break;
    }
}

void hid_sys_handler(ServiceObject *, IpcRequest *, IpcResponse *rsp) { hle_raw_min(rsp, 16); }

} // namespace

uint32_t hid_shmem_handle(void) {
    // Two threads asking at once must still share one object: the guest compares handles.
    static std::once_flag once;
    // call_once also makes later callers wait until creation has finished, so the plain read of
    // the handle below sees the finished value.
    std::call_once(once, [] { g_hid_shmem = kernel_create_shared_memory(HID_SHMEM_BYTES, nullptr, &g_hid_shmem_handle); });
    return g_hid_shmem_handle;
}

void hid_set_vibration_sink(HidVibrationFn fn) {
    s_vibration.store(fn ? fn : input_set_vibration, std::memory_order_relaxed);
}

SERVICE_IMPL("hid", hid_handler);
SERVICE_IMPL("hid:sys", hid_sys_handler);
