// Until the fatal report exists: report what is known and end by abort.
#include "crash.h"

#include "log.h"

#include <cstdlib>

void rt_fatal_trace(void) {
    rt_log("[crash] the fatal report is not built yet: ending\n");
    abort();
}
void rt_fault_report(const char *text, uint64_t address, uint64_t host_pc, uint64_t) {
    rt_log("[crash] %s at %llx (pc %llx)\n", text, (unsigned long long)address, (unsigned long long)host_pc);
    abort();
}
bool rt_fault_watch(uint64_t, uint64_t) { return false; }
