// Any words through the shader fixer, with and without NonUniform marking: it must
// give back no change or a whole module, never crash or read past its input.
#include "vk/device.h"
#include "vk/spirv_fix.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<uint32_t> words(size / 4);
    if (!words.empty()) memcpy(words.data(), data, words.size() * 4);
    for (uint8_t nonuniform = 0; nonuniform < 2; nonuniform++) {
        vk_spirv_nonuniform = nonuniform;
        uint64_t n = 0;
        uint32_t *out = vk_spirv_fix(words.data(), words.size(), &n);
        if (out) {
            volatile uint32_t last = out[n - 1];
            (void)last;
            free(out);
        }
    }
    return 0;
}
