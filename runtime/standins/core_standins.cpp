// Core modules that start-up calls before they are written.
#include "kernel.h"
#include "loader.h"

GuestModule g_modules[LOADER_MAX_MODULES];
int g_nmodules;
void loader_load(const char *) {}
uint64_t loader_find_symbol(const char *) { return 0; }
// With no symbols to search, the whole address is passed back as the offset: 0x1234 gives null and
// 0x1234. A null `offset` is skipped.
const char *loader_symbol_at(uint64_t address, uint64_t *offset) {
    if (offset) *offset = address;
    return nullptr;
}
void kernel_init(void) {}
GuestThread *kernel_create_main_thread(uint64_t, uint64_t, int32_t) { return nullptr; }
// Accepts the null thread made above, since it reads no argument, and returns at once.
void kernel_run_main(GuestThread *, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {}
uint32_t kernel_thread_handle(const GuestThread *) { return 0; }
GuestCpu *kernel_current_cpu(void) { return nullptr; }
int kernel_phys_state(uint64_t) { return -1; }
