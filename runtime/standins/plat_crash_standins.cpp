// Until the platform layer's symbols, backtraces and notice exist.
#include "dispatch.h"
#include "plat.h"

#include <execinfo.h>
#include <unistd.h>

const char *plat_symbol(const void *, uint64_t *offset) {
    if (offset) *offset = 0;
    return nullptr;
}
void plat_print_backtrace(void) {
    void *frames[64];
    int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, 2);
}
void plat_fatal_notice(void) {}
