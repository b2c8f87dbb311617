// For the core's tests, which link no graphics: no frame is ever presented.
#include "vk/present.h"

uint64_t renderer_present_count(void) { return 0; }
