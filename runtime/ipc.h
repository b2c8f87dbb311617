/* Message passing: the guest's requests to its services, decoded from the calling
 * thread's message buffer (HIPC framing with CMIF payloads, domains, TIPC), served by
 * the service object behind the session, and answered in the same buffer; the
 * registration table of services and the service manager "sm:". */
#ifndef QUILL_IPC_H
#define QUILL_IPC_H

#include "cpu.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define IPC_MESSAGE_BYTES 0x100
#define IPC_MAX 8            /* handles, descriptors, object ids and returned objects kept */
#define IPC_RAW_OUT_BYTES 512

typedef struct ServiceObject ServiceObject;

typedef struct IpcBuffer {
    uint64_t address, size;
} IpcBuffer;

typedef struct IpcRequest {
    uint32_t message_type;   /* low 16 bits of word 0 */
    uint32_t command_id;
    const uint8_t *raw_in;   /* inside the message buffer */
    uint32_t raw_in_size;    /* bytes */
    uint64_t sender_pid;
    uint32_t copy_handles[IPC_MAX], move_handles[IPC_MAX];
    int32_t copy_count, move_count;
    IpcBuffer x[IPC_MAX], a[IPC_MAX], b[IPC_MAX], c[IPC_MAX];
    int32_t x_count, a_count, b_count, c_count;
    uint32_t domain_object_id;
    uint32_t in_objects[IPC_MAX];
    int32_t in_object_count;
} IpcRequest;

typedef struct IpcResponse {
    uint32_t result;
    uint8_t raw_out[IPC_RAW_OUT_BYTES];
    uint32_t raw_out_size;   /* handlers only raise it to at least what they wrote */
    uint32_t copy_handles[IPC_MAX], move_handles[IPC_MAX];
    int32_t copy_count, move_count;
    ServiceObject *objects[IPC_MAX];
    int32_t object_count;
} IpcResponse;

typedef void (*ServiceHandler)(ServiceObject *object, IpcRequest *request, IpcResponse *response);

struct ServiceObject {
    const char *name;        /* the object's own copy */
    ServiceHandler handler;
    void *user;              /* the handler's state */
    int32_t refs;            /* sessions and domain slots that refer to it */
    void (*on_close)(ServiceObject *object); /* when refs falls from 1 to 0 by a close */
};

/* A row of the registration table of services, placed in the "quill_services" section. */
typedef struct ServiceImpl {
    const char *name;
    ServiceHandler handler;
} ServiceImpl;

#define SERVICE_CAT2(a, b) a##b
#define SERVICE_CAT(a, b) SERVICE_CAT2(a, b)
#define SERVICE_IMPL(name_text, handler_fn)                                                           \
    __attribute__((section("quill_services"), used, retain)) static const ServiceImpl SERVICE_CAT(     \
        service_row_, __LINE__) = {name_text, handler_fn}

/* ---- The message layer (no kernel objects) ------------------------------------ */

/* Where a message's parts lie, worked out while decoding. */
typedef struct IpcLayout {
    uint32_t raw_word;    /* index of the first raw data word */
    uint32_t raw_words;
    uint32_t c_flags;
} IpcLayout;

/* Decodes the HIPC header, handles and descriptors of a message into `request` (raw
 * input and command id are left to the caller, which knows the form). 0 when every
 * part lies inside the message buffer and every buffer inside the guest window; else
 * a result code for the guest, after one log line. */
uint32_t ipc_decode(const uint32_t *message, IpcRequest *request, IpcLayout *layout);

/* What kind of message it is, from its type. */
typedef enum IpcKind {
    IPC_KIND_CLOSE,   /* types 2 and 15 */
    IPC_KIND_TIPC,    /* 16 and above: command = type - 16 */
    IPC_KIND_CONTROL, /* CMIF control (5, 7) */
    IPC_KIND_REQUEST, /* CMIF request (4, 6) */
    IPC_KIND_OTHER,
} IpcKind;

/* The CMIF payload of a message, read after ipc_decode. */
typedef struct IpcPayload {
    IpcKind kind;
    uint32_t control;       /* IPC_KIND_CONTROL: the control command */
    uint8_t domain_command; /* a request on a domain: 1 send, 2 close the object */
    bool magic_ok;          /* a request (not a domain close): its "SFCI" word is there */
} IpcPayload;

/* Reads what follows the framing that ipc_decode read: the kind of message and, for a
 * request, the domain header (when the session is a domain: object id, input object
 * ids), then command id and raw input into `request`. Never reads past the message
 * buffer; raw input is cut at its end. */
void ipc_decode_payload(const uint32_t *message, const IpcLayout *layout, bool domain, IpcRequest *request,
                        IpcPayload *payload);

typedef enum IpcReplyForm { IPC_REPLY_CMIF, IPC_REPLY_DOMAIN, IPC_REPLY_TIPC } IpcReplyForm;
/* Writes the reply over the message buffer (words 2..63 cleared first). Object ids
 * are the returned objects' ids in the domain form. Raw output that would not fit in
 * the buffer is cut, with a log line. */
void ipc_write_reply(uint32_t *message, IpcReplyForm form, uint32_t message_type, const IpcResponse *response,
                     const uint32_t *object_ids, int object_id_count);

/* ---- Services and sessions ------------------------------------------------------ */

/* A new object with a copy of the name, no references and no close callback. */
ServiceObject *service_new(const char *name, ServiceHandler handler, void *user);
/* Hands out an interface in the reply; its index among the returned objects. */
int ipc_return_object(IpcResponse *response, ServiceObject *object);
/* "sm:" gives a new session handle; other names log and give 0. */
uint32_t ipc_connect_named_port(const char *name);
/* A new object for the named row, or for the logging stub. */
ServiceObject *service_lookup(const char *name);
/* Serves one request on the calling thread's message buffer; the result for x0. */
uint32_t ipc_handle_request(GuestCpu *cpu, uint32_t session_handle);
/* The handler of every service the table lacks: success and 64 zero bytes. */
void ipc_stub_handler(ServiceObject *object, IpcRequest *request, IpcResponse *response);

#ifdef __cplusplus
}
#endif
#endif
