// The settings reader over any bytes, then the writer over what it read: neither may
// crash, and what the writer writes must read back to the same text.
#include "settings.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

static char s_first[64 * 1024], s_second[64 * 1024];

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    settings_reset();
    settings_parse_text(reinterpret_cast<const char *>(data), size);
    int n = settings_render(s_first, sizeof s_first);
    if (n < 0) abort();
    settings_reset();
    settings_parse_text(s_first, (size_t)n);
    if (settings_render(s_second, sizeof s_second) != n || memcmp(s_first, s_second, (size_t)n) != 0) abort();
    return 0;
}
