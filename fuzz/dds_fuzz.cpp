// Any bytes through the texture packs' DDS reader: levels or a reason, never a read
// past the input or levels longer than the data they were copied from.
#include "vk/texpack.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    TexpackPicture pic;
    const char *error = nullptr;
    if (texpack_read_dds(data, size, true, 16384, &pic, &error)) {
        volatile uint8_t last = pic.data[pic.size - 1];
        (void)last;
        free(pic.data);
    }
    return 0;
}
