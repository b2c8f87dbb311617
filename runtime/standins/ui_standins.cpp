// Until the front end and the window exist.
#include "gamelib.h"
#include "ui/prime.h"
#include "vk/window.h"

#include "log.h"

#include <cstdio>
#include <cstdlib>

const char *rt_version(void) { return "v0.0.1"; }
void launcher_run(void) {
    rt_log("[ui] the start screen is not built yet: ending\n");
    exit(0);
}
void vk_crash_note(void) {
    rt_log("[crash] %llu frames presented, %u shaders, %u pipelines, %llu MB of GPU memory in %u blocks\n", 0ull, 0u,
           0u, 0ull, 0u);
}
