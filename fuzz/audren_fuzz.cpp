// The audio renderer's update parser over any bytes: the first byte picks one of two
// renderers (revision '8' with splitters and submixes, revision '6'), the rest is the
// request. Nothing may be read past the request or written past the status buffer.
// Only the parser runs: rendering would read guest memory, which is not reserved here.
#include "hle/audren.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

AudioRenderer *renderer(char revision, uint32_t submixes, uint32_t splitters) {
    uint8_t p[AUDREN_PARAMS_BYTES] = {};
    uint32_t words[13] = {48000, 240, 24, submixes, 8, 2, 4, 0, 0, splitters, splitters * 4, 0,
                          0x00564552u | (uint32_t)(uint8_t)revision << 24};
    memcpy(p, words, sizeof words);
    return audren_create_tables(p);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static AudioRenderer *renderers[2] = {renderer('8', 4, 4), renderer('6', 2, 0)};
    if (size < 1) return 0;
    AudioRenderer *r = renderers[data[0] & 1];
    // Copies of exactly the sizes given, so that a read or write past either is caught.
    std::vector<uint8_t> in(data + 1, data + size);
    size_t out_size = 64 + (data[0] >> 1) * 64;
    uint8_t *out = static_cast<uint8_t *>(malloc(out_size));
    audren_update(r, in.data(), in.size(), out, out_size);
    free(out);
    return 0;
}
