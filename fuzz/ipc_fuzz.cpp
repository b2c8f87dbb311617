// The message layer over arbitrary message words: decoding never reads past the
// message buffer and a reply never writes past it, whatever the words say.
#include "ipc.h"
#include "log.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Most inputs are rejected, each with a log line: gigabytes of them slow the search.
    static const bool quiet = (log_quiet(true), true);
    (void)quiet;
    // The message area and a guard after it that must stay as it was.
    uint32_t words[128];
    memset(words, 0xA5, sizeof words);
    memset(words, 0, IPC_MESSAGE_BYTES);
    memcpy(words, data, size < IPC_MESSAGE_BYTES ? size : IPC_MESSAGE_BYTES);

    IpcRequest request{};
    IpcLayout layout{};
    uint32_t result = ipc_decode(words, &request, &layout);
    if (result == 0 && layout.raw_word + layout.raw_words > IPC_MESSAGE_BYTES / 4) abort();
    // The payload as a plain session and as a domain: raw input stays inside the buffer.
    for (int domain = 0; domain < 2 && result == 0; domain++) {
        IpcRequest in = request;
        IpcPayload payload{};
        ipc_decode_payload(words, &layout, domain != 0, &in, &payload);
        const uint8_t *base = reinterpret_cast<const uint8_t *>(words);
        if (in.raw_in && (in.raw_in < base || in.raw_in + in.raw_in_size > base + IPC_MESSAGE_BYTES)) abort();
        if (in.in_object_count > IPC_MAX) abort();
    }

    // A reply shaped by the rest of the input.
    IpcResponse response{};
    const uint8_t *rest = size > IPC_MESSAGE_BYTES ? data + IPC_MESSAGE_BYTES : nullptr;
    size_t rest_size = rest ? size - IPC_MESSAGE_BYTES : 0;
    if (rest_size >= 4) {
        response.raw_out_size = (uint32_t)(rest[0] | rest[1] << 8);
        response.copy_count = rest[2] % 12;
        response.move_count = rest[3] % 12;
    }
    uint32_t ids[IPC_MAX] = {1, 2, 3, 4, 5, 6, 7, 8};
    int form = rest_size >= 5 ? rest[4] % 3 : 0;
    ipc_write_reply(words, (IpcReplyForm)form, request.message_type, &response, ids, rest_size >= 6 ? rest[5] % 9 : 0);
    for (int i = IPC_MESSAGE_BYTES / 4; i < 128; i++)
        if (words[i] != 0xA5A5A5A5u) abort();
    return 0;
}
