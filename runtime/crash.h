/* Fatal reports and fault diagnostics: the report that ends the process after a
 * "FATAL: " line or a fault, and the write watch on guest memory. */
#ifndef QUILL_CRASH_H
#define QUILL_CRASH_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the fatal report (host and guest backtraces) and ends the process. */
[[noreturn]] void rt_fatal_trace(void);
/* The report for a fault the platform's handler could not resolve; never returns.
 * Runs on the faulting thread's alternate signal stack. */
[[noreturn]] void rt_fault_report(const char *text, uint64_t address, uint64_t host_pc,
                                  uint64_t return_address);
/* Asked for faults on restricted (watched) guest pages; true when it handled the
 * access and the instruction may be retried. */
bool rt_fault_watch(uint64_t address, uint64_t host_pc);

#ifdef __cplusplus
}
#endif
#endif
