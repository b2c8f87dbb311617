// The logging service "lm": the game's own log packets become "[lm] ..." lines of the
// session log.
#include "hle/hle_service.h"

#include "log.h"

#include <cstring>

namespace {

const uint64_t kHeaderBytes = 24;
const size_t kTextMax = 1024;

// Field types that carry text: message, file, function, module, thread.
bool text_field(uint8_t type) { return type == 2 || (type >= 4 && type <= 7); }

// Appends a value, stopping at a NUL. Control characters become spaces: a guest text
// must not be able to start a line of its own in the session log.
void append(char *text, size_t *length, const uint8_t *value, size_t count) {
    for (size_t i = 0; i < count && value[i] && *length < kTextMax; i++)
        text[(*length)++] = value[i] < 0x20 || value[i] == 0x7F ? ' ' : (char)value[i];
}

void log_packet(const uint8_t *packet, uint64_t size) {
    if (!packet || size <= kHeaderBytes + 1) return;
    char text[kTextMax + 1];
    size_t length = 0;
    uint64_t at = kHeaderBytes;
    while (at + 2 <= size && length < kTextMax) {
        uint8_t type = packet[at], count = packet[at + 1];
        if (count > size - at - 2) break;
        if (text_field(type)) {
            if (length) append(text, &length, reinterpret_cast<const uint8_t *>(" | "), 3);
            append(text, &length, packet + at + 2, count);
        }
        at += 2 + (uint64_t)count;
    }
    while (length && text[length - 1] == ' ') length--; // the newline most messages end with
    if (!length) return;
    text[length] = 0;
    rt_log("[lm] %s\n", text);
}

void logger_handler(ServiceObject *, IpcRequest *request, IpcResponse *) {
    if (request->command_id != 0) return;
    const IpcBuffer *in = hle_in_buffer(request);
    if (in && in->size) log_packet(reinterpret_cast<const uint8_t *>(in->address), in->size);
}

void lm_handler(ServiceObject *, IpcRequest *request, IpcResponse *response) {
    if (request->command_id == 0) ipc_return_object(response, service_new("lm:ILogger", logger_handler, nullptr));
}

} // namespace

SERVICE_IMPL("lm", lm_handler);
