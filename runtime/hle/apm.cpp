// The performance service "apm": the game asks for its performance configuration and
// always gets the docked one.
#include "hle/hle_service.h"

namespace {

const uint32_t kPerformanceConfiguration = 0x92220008u;

void session_handler(ServiceObject *, IpcRequest *request, IpcResponse *response) {
    if (request->command_id == 1) hle_raw_u32(response, 0, kPerformanceConfiguration);
}

void apm_handler(ServiceObject *, IpcRequest *request, IpcResponse *response) {
    if (request->command_id == 0) ipc_return_object(response, service_new("apm:ISession", session_handler, nullptr));
    else if (request->command_id == 1) hle_raw_u32(response, 0, 1);
}

} // namespace

SERVICE_IMPL("apm", apm_handler);
