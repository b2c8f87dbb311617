// Module files of any shape through the loader's checks, as either module. The
// checks decode into host memory of their own and need no guest window.
#include "loader.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char reason[256];
    for (int index = 0; index < LOADER_MAX_MODULES; index++)
        loader_validate(data, size, index, "fuzz/main", reason, sizeof reason);
    return 0;
}
