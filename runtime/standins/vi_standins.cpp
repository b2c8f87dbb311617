// Until the display service exists: no vertical-sync event yet.
#include <cstdint>

extern "C" uint32_t vi_vsync_handle(void) {
    return 0;
}
