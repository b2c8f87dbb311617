/* The demo's record of the guest functions that ran. */
#include "demo.h"

__attribute__((visibility("default"))) uint64_t demo_trace[DEMO_TRACE_MAX];
__attribute__((visibility("default"))) uint32_t demo_trace_count;

void demo_note(uint64_t entry) {
    if (demo_trace_count < DEMO_TRACE_MAX) demo_trace[demo_trace_count++] = entry;
}
