// The parental-control services "pctl", "pctl:s", "pctl:a" and "pctl:r": no
// restriction is ever in force.
#include "hle/hle_service.h"
#include "log.h"

namespace {

void parental_control_handler(ServiceObject *, IpcRequest *req, IpcResponse *rsp) {
    switch (req->command_id) {
    case 1018: // the three restriction queries
    case 1031:
    case 1035:
        hle_raw_write(rsp, 0, "", 1);
        break;
    case 1032:
        hle_raw_u32(rsp, 0, 0); // safety level: none
        break;
    default:
        rt_log("[pctl] IParentalControlService cmd %u (ok)\n", req->command_id);
        hle_raw_min(rsp, 16);
    }
}

void pctl_handler(ServiceObject *, IpcRequest *req, IpcResponse *rsp) {
    if (req->command_id == 0 || req->command_id == 1)
        ipc_return_object(rsp, service_new("IParentalControlService", parental_control_handler, nullptr));
}

} // namespace

SERVICE_IMPL("pctl", pctl_handler);
SERVICE_IMPL("pctl:s", pctl_handler);
SERVICE_IMPL("pctl:a", pctl_handler);
SERVICE_IMPL("pctl:r", pctl_handler);
