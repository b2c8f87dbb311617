// Core modules that start-up calls before they are written.
#include "dispatch.h"
#include "layout.h"
#include "gamelib.h"
#include "loader.h"
#include "log.h"
#include "paths.h"
#include "plat.h"
#include "settings.h"
#include "start_lines.h"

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
bool gamelib_load(const char *, char *reason, size_t size) {
    snprintf(reason, size, "the game-code library loader is not built yet");
    return false;
}
GuestModule g_modules[LOADER_MAX_MODULES];
int g_nmodules;
void loader_load(const char *) {}
uint64_t loader_find_symbol(const char *) { return 0; }
const char *loader_symbol_at(uint64_t address, uint64_t *offset) {
    if (offset) *offset = address;
    return nullptr;
}
// Dispatch reaches host stubs only: enough for tests that run host code as guest
// threads before the game-code library can be loaded.
namespace {
GuestFn s_stub_fns[4096];
int s_stub_count;
std::mutex s_stub_lock;
} // namespace
void dispatch_init(void) {}
uint64_t hle_register(const char *, GuestFn fn) {
    std::lock_guard<std::mutex> hold(s_stub_lock);
    if (s_stub_count == 4096) {
        fprintf(stderr, "FATAL: too many HLE stubs\n");
        abort();
    }
    s_stub_fns[s_stub_count] = fn;
    return GUEST_STUB_BASE + 16ull * s_stub_count++;
}
void rt_dispatch(GuestCpu *cpu) {
    uint64_t index = (cpu->pc - GUEST_STUB_BASE) / 16;
    if (cpu->pc >= GUEST_STUB_BASE && index < (uint64_t)s_stub_count && s_stub_fns[index]) {
        s_stub_fns[index](cpu);
        return;
    }
    fprintf(stderr, "FATAL: no function at %llx\n", (unsigned long long)cpu->pc);
    abort();
}
extern "C" const HleImpl __start_quill_hle[], __stop_quill_hle[];
GuestFn hle_lookup_impl(const char *symbol) {
    const char *skip = getenv("VXRECOMP_HLE_SKIP");
    if (skip && strstr(symbol, skip)) return nullptr;
    for (const HleImpl *row = __start_quill_hle; row < __stop_quill_hle; row++)
        if (row->symbol && strcmp(row->symbol, symbol) == 0) return row->fn;
    return nullptr;
}
void guest_call(GuestCpu *cpu, uint64_t address) {
    uint64_t lr = cpu->x[30];
    cpu->x[30] = 0;
    cpu->pc = address;
    rt_dispatch(cpu);
    cpu->x[30] = lr;
}
void log_start_lines(const char *mode) { rt_log("[start] %s\n", mode); }
