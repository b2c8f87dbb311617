/* Message passing: the requests that SendSyncRequest hands over on a session and the
 * named port of the service manager. */
#ifndef QUILL_IPC_H
#define QUILL_IPC_H

#include "cpu.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Serves the message in the caller's message buffer (cpu->tpidrro) on a session;
 * the result for x0, 0 when a reply was written. */
uint32_t ipc_handle_request(GuestCpu *cpu, uint32_t session);
/* A session handle for the named port, or 0 when there is no such port. */
uint32_t ipc_connect_named_port(const char *name);

#ifdef __cplusplus
}
#endif
#endif
