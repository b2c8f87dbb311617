// Core modules that start-up calls before they are written.
#include "dispatch.h"
#include "layout.h"
#include "gamelib.h"
#include "kernel.h"
#include "loader.h"
#include "paths.h"
#include "plat.h"
#include "settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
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
bool rt_resource(const char *packaged, const char *dev_path, char *out, size_t size) {
    (void)packaged;
    if (!dev_path) return false;
    char exe[4096];
    if (!plat_exe_path(exe, sizeof exe)) return false;
    char *slash = strrchr(exe, '/');
    if (slash) *slash = 0;
    int n = snprintf(out, size, "%s/../%s", exe, dev_path);
    return n > 0 && (size_t)n < size && access(out, F_OK) == 0;
}
void settings_load(void) {}
GuestModule g_modules[LOADER_MAX_MODULES];
int g_nmodules;
void loader_load(const char *) {}
uint64_t loader_find_symbol(const char *) { return 0; }
const char *loader_symbol_at(uint64_t address, uint64_t *offset) {
    if (offset) *offset = address;
    return nullptr;
}
void kernel_init(void) {}
GuestThread *kernel_create_main_thread(uint64_t, uint64_t, int32_t) { return nullptr; }
void kernel_run_main(GuestThread *, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {}
uint32_t kernel_thread_handle(const GuestThread *) { return 0; }
GuestCpu *kernel_current_cpu(void) { return nullptr; }
int kernel_phys_state(uint64_t) { return -1; }
