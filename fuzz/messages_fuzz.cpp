// Any bytes through the message patcher: an input that begins with "MsgStdBn" is an
// MSBT file, any other is a BMG file whose last quarter is its message-ID table. It
// must never read or write outside the bytes it is given.
#include "input/messages.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<uint8_t> copy(data, data + size);
    if (size >= 8 && memcmp(data, "MsgStdBn", 8) == 0) {
        messages_patch_msbt(copy.data(), copy.size());
    } else {
        size_t ids = size / 4;
        std::vector<uint8_t> table(copy.end() - ids, copy.end());
        copy.resize(size - ids);
        messages_patch_bmg(copy.data(), copy.size(), table.data(), table.size());
    }
    return 0;
}
