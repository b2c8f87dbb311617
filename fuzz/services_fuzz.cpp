// The guest services' handlers over arbitrary requests: any command with any raw
// input and any buffers, which are host memory of exactly the size the request names,
// so a read or write past one is caught. Needs no guest window.
//
// Input: interface index, command (u16), raw input size, descriptor counts (two bits
// each for X, A, B, C), a u16 size per descriptor, then the raw input; what is left
// fills the buffers.
#include "dispatch.h"
#include "ipc.h"
#include "kernel.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// A service and the commands that open the interface under test from it. Indexes
// name interfaces in the corpus: rows are only ever added at the end.
struct Interface {
    const char *service;
    uint32_t path[3];
    int depth;
};

const Interface kInterfaces[] = {
    {"acc:u0", {}, 0},
    {"acc:u0", {5}, 1},          // IProfile
    {"acc:u0", {101}, 1},        // IManagerForApplication
    {"appletOE", {}, 0},
    {"appletOE", {0}, 1},        // IApplicationProxy
    {"appletOE", {0, 0}, 2},     // ICommonStateGetter
    {"appletOE", {0, 1}, 2},     // ISelfController (its exit command is left out)
    {"appletOE", {0, 2}, 2},     // IWindowController
    {"appletOE", {0, 3}, 2},     // IAudioController, the generic handler
    {"appletOE", {0, 20}, 2},    // IApplicationFunctions
    {nullptr, {}, 0},            // IStorage of the launch parameter
    {nullptr, {}, 0},            // its IStorageAccessor
    {"apm", {}, 0},
    {"apm", {0}, 1},             // apm:ISession
    {"lm", {}, 0},
    {"lm", {0}, 1},              // lm:ILogger
    {"hid", {}, 0},
    {"hid", {0}, 1},             // IAppletResource
    {"hid:sys", {}, 0},
    {"set", {}, 0},
    {"set:sys", {}, 0},
    {"pctl", {}, 0},
    {"pctl:s", {0}, 1},          // IParentalControlService
    {"aoc:u", {}, 0},
    {"time:u", {}, 0},
    {"time:s", {0}, 1},          // ISystemClock
    {"time:a", {2}, 1},          // ISteadyClock
    {"time:u", {3}, 1},          // ITimeZoneService
    {nullptr, {}, 0},            // the host GetCurrentTime: x0 null or a host pointer
};
const int kCount = (int)(sizeof kInterfaces / sizeof kInterfaces[0]);
const int kStorage = 10, kAccessor = 11, kSelfController = 6, kGetCurrentTime = 28;
const char kGetCurrentTimeSymbol[] = "_ZN2nn4time23StandardUserSystemClock14GetCurrentTimeEPNS0_9PosixTimeE";
GuestFn s_get_current_time;
const uint64_t kBufferMax = 4096;

ServiceObject *s_objects[kCount];
std::vector<bool> s_kept; // handle slots live after the set-up

ServiceObject *call(ServiceObject *object, uint32_t command, uint32_t raw_word) {
    IpcRequest request{};
    IpcResponse response{};
    request.command_id = command;
    request.raw_in = reinterpret_cast<const uint8_t *>(&raw_word);
    request.raw_in_size = 4;
    object->handler(object, &request, &response);
    return response.object_count ? response.objects[0] : nullptr;
}

void set_up() {
    for (int i = 0; i < kCount; i++) {
        const Interface &row = kInterfaces[i];
        if (!row.service) continue;
        ServiceObject *object = service_lookup(row.service);
        for (int d = 0; d < row.depth && object; d++) object = call(object, row.path[d], 0);
        if (!object) {
            fprintf(stderr, "services_fuzz: %s does not open interface %d\n", row.service, i);
            abort();
        }
        s_objects[i] = object;
    }
    s_objects[kStorage] = call(s_objects[9], 1, 2);
    if (!s_objects[kStorage]) abort();
    s_objects[kAccessor] = call(s_objects[kStorage], 0, 0);
    s_get_current_time = hle_lookup_impl(kGetCurrentTimeSymbol);
    // What is made once (the applet event, both shared memories) is made before the
    // handles are counted, so that closing what an input opened never closes them.
    call(s_objects[17], 0, 0);
    call(service_lookup("time:u"), 20, 0);
    s_kept.assign(KERNEL_HANDLE_LAST + 1, false);
    for (uint32_t h = KERNEL_HANDLE_FIRST; h <= KERNEL_HANDLE_LAST; h++) s_kept[h] = handle_get(h) != nullptr;
}

// Each input's own handles go again, or a long run would fill the handle table.
void close_new_handles() {
    for (uint32_t h = KERNEL_HANDLE_FIRST; h <= KERNEL_HANDLE_LAST; h++)
        if (!s_kept[h] && handle_get(h)) kernel_close_handle(h);
}

struct Reader {
    const uint8_t *data;
    size_t size, at = 0;
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint16_t u16() { return (uint16_t)(byte() | byte() << 8); }
};

} // namespace

// Kernel and service objects are never freed by design (a service may keep a pointer
// after the guest closed its handle), so what a closed handle named stays allocated.
extern "C" int __lsan_is_turned_off(void) { return 1; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = (set_up(), true);
    (void)ready;
    Reader in{data, size};
    int which = in.byte() % kCount;
    uint32_t command = in.u16();
    uint32_t raw_size = in.byte();
    uint8_t counts = in.byte();
    if (which == kSelfController && command == 0) return 0; // ends the process by design
    if (which == kGetCurrentTime) {
        if (!s_get_current_time) return 0;
        GuestCpu cpu{};
        auto *result = static_cast<uint64_t *>(malloc(8));
        cpu.x[0] = command & 1 ? reinterpret_cast<uint64_t>(result) : 0;
        s_get_current_time(&cpu);
        if (cpu.x[0] != 0) abort();
        free(result);
        return 0;
    }

    IpcRequest request{};
    request.command_id = command;
    IpcBuffer *lists[4] = {request.x, request.a, request.b, request.c};
    int32_t *list_counts[4] = {&request.x_count, &request.a_count, &request.b_count, &request.c_count};
    std::vector<uint8_t *> owned;
    std::vector<uint64_t> sizes;
    for (int kind = 0; kind < 4; kind++) {
        int n = (counts >> (2 * kind)) & 3;
        for (int k = 0; k < n; k++) {
            uint64_t buffer_size = in.u16() % (kBufferMax + 1);
            // Exactly the size named: one byte more would hide an overrun.
            auto *buffer = static_cast<uint8_t *>(malloc(buffer_size ? buffer_size : 1));
            owned.push_back(buffer);
            sizes.push_back(buffer_size);
            lists[kind][(*list_counts[kind])++] = IpcBuffer{reinterpret_cast<uint64_t>(buffer), buffer_size};
        }
    }
    if (raw_size > in.size - in.at) raw_size = (uint32_t)(in.size - in.at);
    std::vector<uint8_t> raw(in.data + in.at, in.data + in.at + raw_size);
    in.at += raw_size;
    uint8_t *raw_copy = static_cast<uint8_t *>(malloc(raw_size ? raw_size : 1));
    if (raw_size) memcpy(raw_copy, raw.data(), raw_size);
    request.raw_in = raw_copy;
    request.raw_in_size = raw_size;
    for (size_t b = 0; b < owned.size(); b++)
        for (uint64_t i = 0; i < sizes[b]; i++) owned[b][i] = in.byte();

    IpcResponse response{};
    ServiceObject *object = s_objects[which];
    object->handler(object, &request, &response);
    if (response.raw_out_size > IPC_RAW_OUT_BYTES || response.copy_count > IPC_MAX || response.object_count > IPC_MAX)
        abort();

    for (int i = 0; i < response.object_count; i++) {
        free(const_cast<char *>(response.objects[i]->name));
        free(response.objects[i]);
    }
    close_new_handles();
    for (uint8_t *buffer : owned) free(buffer);
    free(raw_copy);
    return 0;
}
