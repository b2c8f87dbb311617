// Until the front end and the window exist.
#include "vk/window.h"

#include "log.h"


void vk_crash_note(void) {
    rt_log("[crash] %llu frames presented, %u shaders, %u pipelines, %llu MB of GPU memory in %u blocks\n", 0ull, 0u,
           0u, 0ull, 0u);
}
