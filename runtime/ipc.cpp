// Sessions, domains, the registration table of services and the service manager.
#include "ipc.h"

#include "crash.h"
#include "env.h"
#include "kernel.h"
#include "log.h"
#include "result.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

// The linker supplies these bounds for the section that SERVICE_IMPL fills, so a service joins the
// table from its own source without a central list.
extern "C" const ServiceImpl __start_quill_services[], __stop_quill_services[];

namespace {

// A domain object id is an index into this table. The search for a free slot starts at 1, so ids 1
// to 255 are handed out and 0 is not.
constexpr int kDomainSlots = 256;

// Clones of one domain session share its table and may be used by different guest
// threads at once: a slot is chosen and filled, or emptied, under this lock.
std::mutex s_domain_lock;

// Exact match in table order; with duplicate names the first row wins.
const ServiceImpl *find_row(const char *name) {
    for (const ServiceImpl *row = __start_quill_services; row < __stop_quill_services; row++)
        if (row->name && strcmp(row->name, name) == 0) return row;
    return nullptr;
}

char *copy_text(const char *text) {
    size_t n = strlen(text) + 1;
    char *copy = static_cast<char *>(malloc(n)); // lives as long as its object
    if (copy) memcpy(copy, text, n);
    return copy;
}

// Stores the domain pointer itself, so a clone shares the table with its source. The session takes
// one reference on the object, counted before the handle exists for the guest to close.
uint32_t new_session(ServiceObject *object, ServiceObject **domain) {
    auto *session = static_cast<KernelSession *>(calloc(1, sizeof(KernelSession))); // never freed
    if (!session) {
        rt_log("FATAL: out of memory for a session\n");
        rt_fatal_trace();
    }
    session->header.type = KOBJ_SESSION;
    session->service = object;
    session->domain = domain;
    __atomic_fetch_add(&object->refs, 1, __ATOMIC_RELAXED);
    return kernel_new_handle(&session->header);
}

// A returned object becomes a session whose handle the reply moves to the guest.
void give_session(IpcResponse *rsp, ServiceObject *object) {
    // Tested before the session is made, so an object that cannot be sent gains neither a handle
    // nor a reference. Handles the handler added itself count towards the limit.
    if (rsp->move_count >= IPC_MAX) {
        rt_log("[ipc] more than %d handles in one reply: %s gets no session\n", IPC_MAX, object->name);
        return;
    }
    rsp->move_handles[rsp->move_count++] = new_session(object, nullptr);
}

// The close callback runs once, on the thread whose close took the count to 0.
void release(ServiceObject *object) {
    if (!object) return;
    int32_t refs = __atomic_load_n(&object->refs, __ATOMIC_RELAXED);
    do {
        // An extra close stops here, so the count cannot go negative and the callback is not
        // repeated.
        if (refs <= 0) return;
    } while (!__atomic_compare_exchange_n(&object->refs, &refs, refs - 1, true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
    // After a successful exchange `refs` still holds the old count, so 1 marks the thread that
    // dropped the last reference. A failed exchange reloads it and the loop tries again.
    if (refs == 1 && object->on_close) object->on_close(object);
}

// VXRECOMP_LOG_IPC: the first three times each (object, first 24 bytes) pair is seen.
struct LoggedPair {
    const char *name;
    uint8_t head[24];
    int seen;
};
LoggedPair s_logged[512];
int s_logged_count;
std::mutex s_logged_lock;

void log_request(const char *name, uint32_t handle, const uint32_t *m) {
    static const bool on = env_defined("VXRECOMP_LOG_IPC");
    if (!on) return;
    std::lock_guard<std::mutex> hold(s_logged_lock);
    LoggedPair *pair = nullptr;
    // By the name's text: every object of one interface has its own copy of the name.
    for (int i = 0; i < s_logged_count && !pair; i++)
        if (strcmp(s_logged[i].name, name) == 0 && memcmp(s_logged[i].head, m, 24) == 0) pair = &s_logged[i];
    if (!pair) {
        // Once 512 pairs are known new ones go unlogged, while known pairs still print up to their
        // third time.
        if (s_logged_count == 512) return;
        pair = &s_logged[s_logged_count++];
        // Keeps the pointer without copying the text, which relies on service objects and their
        // names never being freed.
        pair->name = name;
        memcpy(pair->head, m, 24);
    }
    if (pair->seen >= 3) return;
    pair->seen++;
    rt_log("[ipc] -> %s (handle %x) %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x\n", name, handle, m[0], m[1],
           m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9]);
}

void serve(ServiceObject *object, IpcRequest *req, IpcResponse *rsp) {
    // An object without a handler leaves the zeroed response as it is, which the guest sees as
    // success with no data.
    if (object->handler) object->handler(object, req, rsp);
}

void sm_handler(ServiceObject *, IpcRequest *req, IpcResponse *rsp) {
    switch (req->command_id) {
    case 0:
        return;
    case 1: {
        // The ninth byte keeps a full eight-character name terminated. Shorter input is copied at
        // its own length and the rest stays zero.
        char name[9] = {};
        if (req->raw_in && req->raw_in_size >= 8)
            memcpy(name, req->raw_in, 8);
        else if (req->raw_in)
            memcpy(name, req->raw_in, req->raw_in_size);
        rt_log("[sm] GetService %s\n", name);
        ipc_return_object(rsp, service_lookup(name));
        return;
    }
    default:
        rt_log("[sm] unknown cmd %u\n", req->command_id);
    }
}

} // namespace

// The manager is a table row too, so ipc_connect_named_port reaches it through the same lookup as
// other services.
SERVICE_IMPL("sm:", sm_handler);

// The count starts at 0 and rises when a session or domain slot takes the object. A creator that
// needs cleanup sets on_close afterwards.
ServiceObject *service_new(const char *name, ServiceHandler handler, void *user) {
    auto *object = static_cast<ServiceObject *>(calloc(1, sizeof(ServiceObject))); // never freed
    if (!object) {
        rt_log("FATAL: out of memory for a service object\n");
        rt_fatal_trace();
    }
    object->name = copy_text(name ? name : "?");
    object->handler = handler;
    object->user = user;
    return object;
}

// Only records the object and takes no reference. ipc_handle_request decides after the handler
// returns whether it becomes a session handle or a domain id.
int ipc_return_object(IpcResponse *rsp, ServiceObject *object) {
    if (!object) return -1;
    if (rsp->object_count >= IPC_MAX) {
        rt_log("[ipc] more than %d objects in one reply: %s dropped\n", IPC_MAX, object ? object->name : "?");
        return -1;
    }
    rsp->objects[rsp->object_count] = object;
    return rsp->object_count++;
}

// Each call builds a fresh object, so two lookups of one name share the handler but no per-object
// state.
ServiceObject *service_lookup(const char *name) {
    const ServiceImpl *row = find_row(name);
    if (row) return service_new(name, row->handler, nullptr);
    rt_log("[ipc] no HLE implementation for service '%s', using logging stub\n", name);
    return service_new(name, ipc_stub_handler, nullptr);
}

uint32_t ipc_connect_named_port(const char *name) {
    if (strcmp(name, "sm:") != 0) {
        rt_log("[ipc] ConnectToNamedPort('%s') unsupported\n", name);
        return 0;
    }
    return new_session(service_lookup("sm:"), nullptr);
}

void ipc_stub_handler(ServiceObject *object, IpcRequest *req, IpcResponse *rsp) {
    rt_log("[ipc] STUB %s cmd %u (in %u bytes, x%d a%d b%d c%d) -> ok\n", object->name, req->command_id,
           req->raw_in_size, req->x_count, req->a_count, req->b_count, req->c_count);
    rsp->result = 0;
    // Only the size is raised: the response was zeroed before the handler ran, so the guest reads
    // zeros.
    if (rsp->raw_out_size < 64) rsp->raw_out_size = 64;
}

uint32_t ipc_handle_request(GuestCpu *cpu, uint32_t handle) {
    KernelObject *header = handle_get(handle);
    // The type has to be checked before the cast below, since other kernel objects share the same
    // handle space.
    if (!header || header->type != KOBJ_SESSION) {
        rt_log("[ipc] SendSyncRequest on bad handle %x\n", handle);
        return KERNEL_BAD_HANDLE;
    }
    auto *session = reinterpret_cast<KernelSession *>(header);
    // SendSyncRequestWithUserBuffer hands over the guest's own pointer.
    if (!kernel_guest_range(cpu->tpidrro, IPC_MESSAGE_BYTES)) {
        rt_log("[ipc] message buffer %llx lies outside guest memory\n", (unsigned long long)cpu->tpidrro);
        return IPC_BAD_POINTER;
    }
    // Request and reply share this guest buffer, and req.raw_in points into it. Handlers must
    // finish reading their input before ipc_write_reply clears it.
    uint32_t *m = reinterpret_cast<uint32_t *>(cpu->tpidrro);
    IpcRequest req{};
    IpcResponse rsp{};
    IpcLayout layout{};
    log_request(session->service->name, handle, m);
    uint32_t bad = ipc_decode(m, &req, &layout);
    // Framing errors return a code without writing a reply, so the buffer still holds the request.
    if (bad) return bad;
    uint32_t type = req.message_type;
    ServiceObject *object = session->service;
    bool domain = session->domain != nullptr;
    IpcPayload payload{};
    ipc_decode_payload(m, &layout, domain, &req, &payload);

    if (payload.kind == IPC_KIND_CLOSE) {
        rt_log("[ipc] close session %s (handle %x)\n", session->service->name, handle);
        // Only a plain session gives its reference back here. On a domain, references go back when
        // the guest closes object ids, because clones may still use the table.
        if (!session->domain) release(session->service);
        return 0;
    }

    if (payload.kind == IPC_KIND_TIPC) {
        serve(session->service, &req, &rsp);
        // TIPC replies carry no object ids, so returned objects become session handles even on a
        // domain session.
        for (int i = 0; i < rsp.object_count; i++) give_session(&rsp, rsp.objects[i]);
        ipc_write_reply(m, IPC_REPLY_TIPC, type, &rsp, nullptr, 0);
        return 0;
    }

    if (payload.kind == IPC_KIND_CONTROL) {
        uint32_t command = payload.control;
        rt_log("[ipc] control %u on %s (handle %x)\n", command, session->service->name, handle);
        switch (command) {
        case 0:
            if (!session->domain) {
                session->domain = static_cast<ServiceObject **>(calloc(kDomainSlots, sizeof(ServiceObject *)));
                if (!session->domain) {
                    rt_log("FATAL: out of memory for a domain\n");
                    rt_fatal_trace();
                }
            }
            {
                std::lock_guard<std::mutex> hold(s_domain_lock);
                // Slot 1 takes over the reference the session already holds, so the count is not
                // raised; closing id 1 later releases it.
                session->domain[1] = session->service;
            }
            rsp.raw_out_size = 4;
            // The reply is the 32-bit id 1, low byte first, matching the slot just filled.
            rsp.raw_out[0] = 1;
            break;
        case 2:
        case 4:
            // The clone refers to the same object and, on a domain, the same table, so ids opened
            // through one are visible through the other.
            rsp.move_handles[rsp.move_count++] = new_session(session->service, session->domain);
            break;
        case 3:
            rsp.raw_out_size = 4;
            // Low byte first, these four bytes read as 0x8000.
            rsp.raw_out[0] = 0x00;
            rsp.raw_out[1] = 0x80;
            break;
        default:
            rt_log("[ipc] control cmd %u\n", command);
        }
        ipc_write_reply(m, IPC_REPLY_CMIF, type, &rsp, nullptr, 0);
        return 0;
    }

    if (payload.kind != IPC_KIND_REQUEST) {
        rt_log("[ipc] message type %u\n", type);
        ipc_write_reply(m, IPC_REPLY_CMIF, type, &rsp, nullptr, 0);
        return 0;
    }

    if (domain && payload.domain_command == 2) {
        uint32_t id = req.domain_object_id;
        if (id < (uint32_t)kDomainSlots) {
            ServiceObject *closed;
            {
                std::lock_guard<std::mutex> hold(s_domain_lock);
                // Taking and clearing the slot in one locked step means that of two threads
                // closing the same id only one gets the object; the other gets null, which release
                // ignores. The release waits until the lock is dropped, so a close callback does
                // not run while holding it.
                closed = session->domain[id];
                session->domain[id] = nullptr;
            }
            release(closed);
        }
        ipc_write_reply(m, IPC_REPLY_DOMAIN, type, &rsp, nullptr, 0);
        return 0;
    }

    if (!payload.magic_ok) {
        // Each word prints as a space and eight digits, so 24 words need 216 bytes plus the
        // terminator. A bad magic is only logged and the request is still served.
        char words[24 * 9 + 1];
        int n = 0;
        for (int i = 0; i < 24; i++) n += snprintf(words + n, sizeof words - (size_t)n, " %08x", m[i]);
        rt_log("[ipc] bad SFCI magic on %s (domain=%d):%s\n", object->name, domain ? 1 : 0, words);
    }
    if (domain) {
        uint32_t id = req.domain_object_id;
        {
            std::lock_guard<std::mutex> hold(s_domain_lock);
            // Objects are never freed, so this pointer stays readable after the lock is dropped
            // even if another thread closes the id meanwhile.
            object = id < (uint32_t)kDomainSlots ? session->domain[id] : nullptr;
        }
        if (!object) {
            rt_log("[ipc] domain object %u missing\n", id);
            return KERNEL_BAD_HANDLE;
        }
    }

    serve(object, &req, &rsp);

    // Sized for handlers that add objects through ipc_return_object, which stops at IPC_MAX.
    uint32_t new_ids[IPC_MAX];
    int nids = 0;
    for (int i = 0; i < rsp.object_count; i++) {
        ServiceObject *given = rsp.objects[i];
        if (!domain) {
            give_session(&rsp, given);
            continue;
        }
        // The lowest free slot is taken, so a closed id is reused: with 1 and 3 in use the next
        // object gets 2.
        int slot = 1;
        {
            std::lock_guard<std::mutex> hold(s_domain_lock);
            while (slot < kDomainSlots && session->domain[slot]) slot++;
            if (slot < kDomainSlots) {
                session->domain[slot] = given;
                // Counted under the lock, because another thread could close the new id as soon as
                // the slot is visible, and its release would find a count of 0.
                __atomic_fetch_add(&given->refs, 1, __ATOMIC_RELAXED);
            }
        }
        if (slot == kDomainSlots) {
            rt_log("[ipc] domain of %s is full: %s gets no id\n", session->service->name, given->name);
            continue;
        }
        new_ids[nids++] = (uint32_t)slot;
    }
    // Outside a domain nids is 0 and the new objects travel as the move handles give_session
    // added.
    ipc_write_reply(m, domain ? IPC_REPLY_DOMAIN : IPC_REPLY_CMIF, type, &rsp, new_ids, nids);
    return 0;
}
