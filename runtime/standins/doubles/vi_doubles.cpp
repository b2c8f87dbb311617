// For core tests, which link no display service: no vertical-sync event.
#include "hle/vi.h"

uint32_t vi_vsync_handle(void) { return 0; }
