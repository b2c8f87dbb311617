// Core modules that start-up calls before they are written.
#include "dispatch.h"
#include "gamelib.h"
#include "kernel.h"
#include "loader.h"
#include "log.h"
#include "paths.h"
#include "settings.h"
#include "start_lines.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {
char s_root[4096];
}

void rt_paths_init(void) {
    const char *root = getenv("VXRECOMP_DATA_ROOT");
    if (root && root[0] && chdir(root) != 0) {
        fprintf(stderr, "FATAL: the data folder %s can't be used\n", root);
        exit(1);
    }
    if (!getcwd(s_root, sizeof s_root)) s_root[0] = 0;
}
const char *rt_data_root(void) { return s_root; }
void settings_load(void) {}
bool gamelib_load(const char *, char *reason, size_t size) {
    snprintf(reason, size, "the game-code library loader is not built yet");
    return false;
}
void loader_load(const char *) {}
uint64_t loader_find_symbol(const char *) { return 0; }
void kernel_init(void) {}
void dispatch_init(void) {}
uint64_t hle_register(const char *, GuestFn) { return 0; }
GuestThread *kernel_create_main_thread(uint64_t, uint64_t, int32_t) { return nullptr; }
void kernel_run_main(GuestThread *, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {}
uint32_t kernel_thread_handle(const GuestThread *) { return 0; }
void log_start_lines(const char *mode) { rt_log("[start] %s\n", mode); }
