// For core tests, which link no window: the event loop only waits while the game
// runs; the game ends the process itself (ExitProcess), or a fatal report does.
#include "vk/window.h"

#include "log.h"

#include <unistd.h>

void ui_run(void) {
    rt_log("[window] no window in this build: the game runs without one\n");
    for (;;) pause();
}
void ui_window_exit(void) {}
