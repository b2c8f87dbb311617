// Any bytes as a font file of each kind (a scrambled ".bfttf" under a made-up key, a
// collection, a plain font): a font or a log line, never a crash or a read past the
// input, and every table of a standalone face inside what it says it holds.
#include "hle/font.h"

#include "bytes.h"
#include "log.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = (log_quiet(true), shared_font_set_key(0x5A17C3E9), true);
    (void)quiet;
    if (size < 1) return 0;
    const char *const names[] = {"fuzz.bfttf", "fuzz.ttc", "fuzz.ttf"};
    const char *name = names[data[0] % 3];
    uint64_t font_size = 0;
    uint8_t *font = shared_font_extract(name, data + 1, size - 1, &font_size);
    if (!font) return 0;
    const bool collection = data[0] % 3 == 1 && size - 1 >= 4 && memcmp(data + 1, "ttcf", 4) == 0;
    if (collection) {
        uint64_t tables = rd_be16(font + 4);
        if (tables * 16 + 12 > font_size) abort();
        for (uint64_t t = 0; t < tables; t++) {
            const uint8_t *rec = font + 12 + 16 * t;
            if (!bytes_fit(font_size, rd_be32(rec + 8), rd_be32(rec + 12))) abort();
        }
    }
    if (font_size) {
        volatile uint8_t last = font[font_size - 1];
        (void)last;
    }
    free(font);
    return 0;
}
