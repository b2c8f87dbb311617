// The applet manager "appletOE": the application's proxy and its sub-interfaces. The
// only state is one applet message (15, "focus in") queued at the first request, the
// launch parameter that can be taken once, and the storage blocks handed out.
#include "hle/acc.h"
#include "hle/hle_service.h"
#include "vk/window.h"

#include "crash.h"
#include "env.h"
#include "kernel.h"
#include "log.h"
#include "plat.h"
#include "settings.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// ---- The applet message queue ------------------------------------------------------

const uint32_t kFocusMessage = 15;
// Sizes the array and nothing else: the code here stores a single message, so anything that adds
// one must itself compare count with this limit.
const int kQueueMax = 16;

// The waiting messages are messages[0] to messages[count - 1], oldest first. The event is signaled
// while count is above zero, so count and signal have to change under one hold of g_klock.
struct AppletQueue {
    uint32_t messages[kQueueMax]; // guarded by g_klock
    int count;
    KernelEvent *event;
    uint32_t read_handle;
};

// Starts zeroed, with no event and no handle. A handler has to call applet_queue_start before it
// reads read_handle or takes a message.
AppletQueue s_queue;
std::once_flag s_queue_once;

// Two guest threads reaching "appletOE" together must see one event and one message.
void applet_queue_start() {
    // A second caller waits here until the first has finished, so read_handle is set whenever
    // applet_queue_start returns and can then be read without g_klock.
    std::call_once(s_queue_once, [] {
        uint32_t write_handle = 0, read_handle = 0;
        KernelEvent *event = kernel_create_event_pair(&write_handle, &read_handle);
        // Message, count and signal are set in one locked step; a taker cannot find the message
        // while its event is still unsignaled.
        pthread_mutex_lock(&g_klock);
        s_queue.messages[0] = kFocusMessage;
        s_queue.count = 1;
        s_queue.event = event;
        s_queue.read_handle = read_handle;
        kernel_signal(&event->header);
        pthread_mutex_unlock(&g_klock);
    });
}

// Hands out the oldest message, or returns false and leaves *message untouched. From the starting
// queue {15}, the first call gives 15 and clears the event; the second returns false.
bool applet_queue_take(uint32_t *message) {
    pthread_mutex_lock(&g_klock);
    bool taken = s_queue.count > 0;
    if (taken) {
        *message = s_queue.messages[0];
        // Uses count before it is lowered: count - 1 messages remain to be shifted. With one
        // message queued this moves zero bytes.
        memmove(s_queue.messages, s_queue.messages + 1, sizeof(uint32_t) * (size_t)(s_queue.count - 1));
        s_queue.count--;
        // The signal drops just when the last message leaves, so a wait on the handle blocks on an
        // empty queue and still returns at once while messages remain.
        if (s_queue.count == 0 && s_queue.event) s_queue.event->header.signaled = 0;
    }
    pthread_mutex_unlock(&g_klock);
    return taken;
}

// ---- Storage -------------------------------------------------------------------------

struct AmStorage {
    uint8_t *block; // host memory, never freed
    uint64_t size;
};

const uint32_t kLaunchMagic = 0xC79497CAu;
const uint64_t kLaunchSize = 0x88;
// One flag for the whole process, not one per session: a second IApplicationFunctions object
// cannot take the launch parameter again.
std::atomic<bool> s_launch_taken{false};

// The bytes of [offset, offset + wanted) that lie inside a block of `size`; 0 for an
// offset at or past its end.
uint64_t storage_span(uint64_t size, uint64_t offset, uint64_t wanted) {
    // Has to come first, as size - offset would wrap below zero otherwise. Comparing with the
    // remainder also avoids the sum offset + wanted, which could overflow. For size 0x88, offset
    // 0x80 and wanted 0x20 the result is 8.
    if (offset >= size) return 0;
    return wanted < size - offset ? wanted : size - offset;
}

void unhandled(const ServiceObject *object, const IpcRequest *request) {
    rt_log("[am] %s cmd %u (unhandled, ok)\n", object->name, request->command_id);
}

// Works on the AmStorage its IStorage passed on in object->user. Accessors opened from one storage
// share the block, so bytes written through one are read back through another.
void accessor_handler(ServiceObject *object, IpcRequest *request, IpcResponse *response) {
    auto *storage = static_cast<AmStorage *>(object->user);
    switch (request->command_id) {
    case 0:
        hle_raw_u64(response, 0, storage ? storage->size : 0);
        break;
    case 10:
    case 11: {
        // Command 10 copies from the guest's input buffer into the block, command 11 from the
        // block into the guest's output buffer.
        bool write = request->command_id == 10;
        const IpcBuffer *buffer = write ? hle_in_buffer(request) : hle_out_buffer(request);
        // Without an offset the guest asked for nothing we can place.
        uint64_t offset = hle_in_u64(request, 0, UINT64_MAX);
        if (!buffer || !storage) break;
        // A missing offset arrives as UINT64_MAX, which no size exceeds, so the span is 0 and
        // nothing is copied. Reading 0x100 bytes at offset 0 of the launch block copies 0x88.
        uint64_t count = storage_span(storage->size, offset, buffer->size);
        if (!count) break;
        void *guest = reinterpret_cast<void *>(buffer->address);
        if (write) memcpy(storage->block + offset, guest, count);
        else memcpy(guest, storage->block + offset, count);
        break;
    }
    default:
        rt_log("[am] IStorageAccessor cmd %u (ok)\n", request->command_id);
    }
}

void storage_handler(ServiceObject *object, IpcRequest *request, IpcResponse *response) {
    if (request->command_id == 0) {
        ipc_return_object(response, service_new("IStorageAccessor", accessor_handler, object->user));
        return;
    }
    rt_log("[am] IStorage cmd %u (ok)\n", request->command_id);
}

// Builds the launch block: the magic in bytes 0 to 3, the kind in 4 to 7, the user id in 8 to 23.
// The remaining 112 of the 0x88 bytes stay zero from calloc.
AmStorage *launch_storage() {
    auto *storage = static_cast<AmStorage *>(calloc(1, sizeof(AmStorage)));
    auto *block = static_cast<uint8_t *>(calloc(1, kLaunchSize));
    if (!storage || !block) {
        rt_log("FATAL: out of host memory for the launch parameter\n");
        rt_fatal_trace();
    }
    uint32_t kind = 1;
    memcpy(block, &kLaunchMagic, 4);
    memcpy(block + 4, &kind, 4);
    memcpy(block + 8, g_user_id, 16);
    storage->block = block;
    storage->size = kLaunchSize;
    return storage;
}

// ---- The proxy's interfaces ---------------------------------------------------------

void generic_handler(ServiceObject *object, IpcRequest *request, IpcResponse *response) {
    rt_log("[am] %s cmd %u (ok)\n", object->name, request->command_id);
    hle_raw_min(response, 16);
}

// The range is checked on the 64-bit value, before the cast to int could cut it. 2560 is kept; 0,
// a negative width or one above 0x7FFFFFFF gives 1920.
int display_width() {
    int64_t width = env_int("VXRECOMP_DISPLAY_W", 1920);
    return width > 0 && width <= 0x7FFFFFFF ? (int)width : 1920;
}

void state_getter_handler(ServiceObject *object, IpcRequest *request, IpcResponse *response) {
    switch (request->command_id) {
    case 0:
        applet_queue_start();
        hle_reply_copy_handle(response, s_queue.read_handle);
        break;
    case 1: {
        applet_queue_start();
        uint32_t message = 0;
        // An empty queue is answered with a result code instead of a message, which is what a
        // second request gets after the focus message was taken.
        if (!applet_queue_take(&message)) {
            response->result = AM_NO_MESSAGE;
            break;
        }
        hle_raw_u32(response, 0, message);
        break;
    }
    case 5:
    case 9:
        hle_raw_u8(response, 0, 1);
        break;
    case 6:
        hle_raw_u32(response, 0, 1);
        break;
    case 8:
        hle_raw_u8(response, 0, 0);
        break;
    case 13:
    case 61:
        hle_reply_event(response);
        break;
    case 60: {
        int width = display_width();
        rt_log("[am] GetDefaultDisplayResolution -> %dx1080\n", width);
        hle_raw_u32(response, 0, (uint32_t)width);
        hle_raw_u32(response, 4, 1080);
        break;
    }
    default:
        unhandled(object, request);
    }
}

// The program's own way out: the window's exit hook when there is a window (it waits
// for the GPU and saves the pipeline cache), else the log's end line; then the
// children and the process end at once. Static destructors must not run while the
// guest, audio and display threads still use what they would tear down.
[[noreturn]] void application_exit() {
    rt_log("[am] application requested exit\n");
    ui_window_exit();
    log_finish("the program ended");
    // Flushed by hand, since a process ended without a normal exit does not flush its stdio
    // buffers.
    fflush(stdout);
    fflush(stderr);
    plat_terminate();
    abort(); // not reached: plat_terminate ends the process
}

void self_controller_handler(ServiceObject *object, IpcRequest *request, IpcResponse *response) {
    switch (request->command_id) {
    case 0:
        // Does not return, so control cannot fall into the next case.
        application_exit();
    case 9:
        hle_reply_event(response);
        break;
    case 40:
        hle_raw_u64(response, 0, 1);
        break;
    case 69:
        hle_raw_u8(response, 0, 0);
        break;
    default:
        unhandled(object, request);
    }
}

void window_controller_handler(ServiceObject *object, IpcRequest *request, IpcResponse *response) {
    if (request->command_id == 1) hle_raw_u64(response, 0, 0x1234);
    else unhandled(object, request);
}

void functions_handler(ServiceObject *object, IpcRequest *request, IpcResponse *response) {
    switch (request->command_id) {
    case 1: {
        bool wanted = hle_in_u32(request, 0, 0) == 2;
        bool expected = false;
        // The kind is tested first, so asking for another kind does not use up the parameter. The
        // exchange lets one of two racing threads through; the other gets AM_NO_LAUNCH_PARAMETER.
        if (!wanted || !s_launch_taken.compare_exchange_strong(expected, true)) {
            response->result = AM_NO_LAUNCH_PARAMETER;
            break;
        }
        ipc_return_object(response, service_new("IStorage", storage_handler, launch_storage()));
        break;
    }
    case 20:
        hle_raw_u64(response, 0, 0);
        break;
    case 21: {
        char code[8] = {};
        const char *language = settings_language();
        // Copies at most 7 characters into 8 zeroed bytes, so the code stays terminated and the
        // bytes after it are zero. "en-US" leaves three zero bytes.
        strncpy(code, language ? language : "", 7);
        rt_log("[am] GetDesiredLanguage: %s\n", code);
        hle_raw_write(response, 0, code, 8);
        break;
    }
    case 23: {
        char version[16] = "1.2.0";
        hle_raw_write(response, 0, version, 16);
        break;
    }
    case 26:
        hle_raw_u64(response, 0, 0x4000000);
        hle_raw_u64(response, 8, 0x4000000);
        break;
    case 40:
        hle_raw_u8(response, 0, 0);
        break;
    case 130:
    case 140:
        hle_reply_event(response);
        break;
    default:
        unhandled(object, request);
    }
}

struct ProxyRow {
    uint32_t command;
    const char *name;
    ServiceHandler handler;
};

// Maps a proxy command to the interface it opens. The name also appears in the log lines of
// generic_handler and unhandled, so it tells rows with the same handler apart.
const ProxyRow kProxyRows[] = {
    {0, "ICommonStateGetter", state_getter_handler},
    {1, "ISelfController", self_controller_handler},
    {2, "IWindowController", window_controller_handler},
    {3, "IAudioController", generic_handler},
    {4, "IDisplayController", generic_handler},
    {10, "IProcessWindingController", generic_handler},
    {11, "ILibraryAppletCreator", generic_handler},
    {20, "IApplicationFunctions", functions_handler},
    {1000, "IDebugFunctions", generic_handler},
};

// Each request makes a new object with no user data; what the interfaces must remember lives in
// this file's globals.
void proxy_handler(ServiceObject *object, IpcRequest *request, IpcResponse *response) {
    for (const ProxyRow &row : kProxyRows) {
        if (row.command != request->command_id) continue;
        ipc_return_object(response, service_new(row.name, row.handler, nullptr));
        return;
    }
    unhandled(object, request);
}

void applet_oe_handler(ServiceObject *object, IpcRequest *request, IpcResponse *response) {
    // Runs for any command, so the focus message is already waiting when the guest first asks for
    // the event handle.
    applet_queue_start();
    if (request->command_id == 0) {
        ipc_return_object(response, service_new("IApplicationProxy", proxy_handler, nullptr));
        return;
    }
    unhandled(object, request);
}

} // namespace

SERVICE_IMPL("appletOE", applet_oe_handler);
