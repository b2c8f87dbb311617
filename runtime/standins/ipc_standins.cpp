// Until the message layer exists: sessions to the service manager exist, but no
// request on them is served.
#include "ipc.h"

#include "kernel.h"
#include "log.h"

#include <cstdlib>
#include <cstring>

uint32_t ipc_handle_request(GuestCpu *, uint32_t session) {
    KernelObject *object = handle_get(session);
    if (!object || object->type != KOBJ_SESSION) {
        rt_log("[ipc] SendSyncRequest on bad handle %x\n", session);
        return KERNEL_BAD_HANDLE;
    }
    return 0xF601;
}

uint32_t ipc_connect_named_port(const char *name) {
    if (strcmp(name, "sm:") != 0) {
        rt_log("[ipc] ConnectToNamedPort('%s') unsupported\n", name);
        return 0;
    }
    auto *session = static_cast<KernelSession *>(calloc(1, sizeof(KernelSession)));
    if (!session) return 0;
    session->header.type = KOBJ_SESSION;
    return kernel_new_handle(&session->header);
}
