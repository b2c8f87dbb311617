// The updater's JSON string reader over any text: it may not read past the text's end
// or write past the output, and its output is always terminated within the size.
#include "ui/update.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    size_t out_size = data[0] % 40; // 0 too: nothing may be written then
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    char *out = static_cast<char *>(malloc(out_size ? out_size : 1));
    for (const char *key : {"tag_name", "a", "body"}) {
        const char *after = json_str(text.c_str(), key, out, out_size);
        if (after && (after < text.c_str() || after > text.c_str() + text.size())) abort();
        if (out_size && strnlen(out, out_size) >= out_size) abort();
    }
    free(out);
    return 0;
}
