// Any bytes through the PNG decoder: it must return a picture or a reason, never crash
// or read past its input.
#include "png.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint32_t w = 0, h = 0;
    char error[200];
    uint8_t *picture = png_decode(data, size, &w, &h, error, sizeof error);
    if (picture) {
        // Touch the last pixel, so that a picture shorter than it claims shows up.
        volatile uint8_t last = picture[(size_t)w * h * 4 - 1];
        (void)last;
        free(picture);
    }
    return 0;
}
