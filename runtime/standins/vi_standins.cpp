// Until the display service exists: no vertical-sync event yet.
#include "hle/vi.h"

uint32_t vi_vsync_handle(void) { return 0; }
