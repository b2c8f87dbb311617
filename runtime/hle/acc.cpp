// "acc:u0" with "IProfile" and "IManagerForApplication": one user, always there,
// always the last one opened.
#include "hle/acc.h"

#include "hle/hle_service.h"
#include "log.h"

#include <cstring>

// Answers account requests from constants, so no call changes what a later one returns.
// acc_handler takes the service's own commands; 5 and 101 return new objects whose requests go to
// profile_handler and manager_handler. The id below links the replies: acc_handler hands it out
// and compares against it, and profile_handler puts it in the profile.
const uint8_t g_user_id[16] = {'V', 'X', 'R', 'e', 'c', 'o', 'm', 'p', 1, 0, 0, 0, 0, 0, 0, 1};

namespace {

const uint64_t kLastEditTime = 1600000000;
const uint64_t kAccountId = 0x1234567890ABCDEFull;

// Zeroes the whole buffer before placing the id, so unused list entries read as zero: of 128
// bytes, 0-15 hold the id and 16-127 stay zero. A buffer under 16 bytes is only zeroed.
void clear_out(const IpcRequest *request, bool with_user) {
    const IpcBuffer *out = hle_out_buffer(request);
    if (!out || !out->size) return;
    memset(reinterpret_cast<void *>(out->address), 0, out->size);
    if (with_user && out->size >= sizeof g_user_id) memcpy(reinterpret_cast<void *>(out->address), g_user_id, 16);
}

void profile_handler(ServiceObject *, IpcRequest *request, IpcResponse *response) {
    switch (request->command_id) {
    case 0:
        clear_out(request, false); // the profile's user data: none
        [[fallthrough]];
    case 1: {
        // Id at 0, edit time at 16, name at 24. The name's 6 letters are copied without a
        // terminator; the zeroed array supplies it.
        uint8_t base[56] = {};
        memcpy(base, g_user_id, 16);
        memcpy(base + 16, &kLastEditTime, 8);
        memcpy(base + 24, "Player", 6);
        hle_raw_write(response, 0, base, sizeof base);
        break;
    }
    case 10:
    case 11:
        hle_raw_u32(response, 0, 0);
        break;
    default:
        rt_log("[acc] IProfile cmd %u (ok)\n", request->command_id);
    }
}

void manager_handler(ServiceObject *, IpcRequest *request, IpcResponse *response) {
    switch (request->command_id) {
    case 0:
        break;
    case 1:
        hle_raw_u64(response, 0, kAccountId);
        break;
    default:
        rt_log("[acc] IManagerForApplication cmd %u (ok)\n", request->command_id);
        hle_raw_min(response, 16);
    }
}

void acc_handler(ServiceObject *, IpcRequest *request, IpcResponse *response) {
    switch (request->command_id) {
    case 0:
        hle_raw_u32(response, 0, 1);
        break;
    case 1: {
        // The size is tested before memcmp, so a request with under 16 raw bytes gets 0 instead of
        // an over-read.
        bool same = request->raw_in && request->raw_in_size >= 16 && memcmp(request->raw_in, g_user_id, 16) == 0;
        hle_raw_u8(response, 0, same ? 1 : 0);
        break;
    }
    case 2:
    case 3:
    case 141:
        clear_out(request, true);
        break;
    case 4:
    case 51:
        hle_raw_write(response, 0, g_user_id, 16);
        break;
    case 5:
        ipc_return_object(response, service_new("IProfile", profile_handler, nullptr));
        break;
    case 50:
    case 150:
        hle_raw_u8(response, 0, 0);
        break;
    case 100:
    case 140:
    case 160:
        break;
    case 101:
        ipc_return_object(response, service_new("IManagerForApplication", manager_handler, nullptr));
        break;
    case 131:
        clear_out(request, false);
        break;
    default:
        rt_log("[acc] acc:u0 cmd %u (ok)\n", request->command_id);
        hle_raw_min(response, 16);
    }
}

} // namespace

SERVICE_IMPL("acc:u0", acc_handler);
