// Until the platform layer's sleeps exist: plain monotonic sleeps.
#include "plat.h"

#include <cerrno>
#include <ctime>

// The deadline is absolute, so a sleep cut short by a signal resumes with the same timespec and
// does not grow. 2500000000 becomes 2 s and 500000000 ns.
void plat_sleep_until_ns(uint64_t deadline) {
    struct timespec ts;
    ts.tv_sec = (time_t)(deadline / 1000000000ull);
    ts.tv_nsec = (long)(deadline % 1000000000ull);
    while (plat_now_ns() < deadline &&
           clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

void plat_sleep_guest(uint64_t ns) {
    plat_sleep_until_ns(plat_now_ns() + ns);
}

// Also until then: the symbol lookup and backtrace the kernel's diagnostics use.
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>

// Gives the file name of the loaded module that holds the address, with the offset from its load
// base, not a function name.
const char *plat_symbol(const void *address, uint64_t *offset) {
    Dl_info info;
    if (!dladdr(address, &info) || !info.dli_fname) return nullptr;
    Dl_info self;
    // Addresses in the module that contains this function answer nullptr and leave offset
    // unwritten.
    if (dladdr(reinterpret_cast<const void *>(&plat_symbol), &self) && self.dli_fbase == info.dli_fbase)
        return nullptr;
    if (offset) *offset = (uint64_t)((const char *)address - (const char *)info.dli_fbase);
    const char *slash = strrchr(info.dli_fname, '/');
    return slash ? slash + 1 : info.dli_fname;
}

void plat_print_backtrace(void) {
    void *frames[64];
    int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, 2);
}
