/* Fatal reports and fault diagnostics: the report that ends the process after a
 * "FATAL: " line or an unhandled fault (host and guest backtraces, guest registers,
 * what the game and the graphics were doing, the cause), the generated code's
 * undefined-instruction and brk reports, the write watch on a window of guest memory
 * and the notes of float-to-integer conversion sites. */
#ifndef QUILL_CRASH_H
#define QUILL_CRASH_H

#include "cpu.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the fatal report and ends the process by abort. Call it after writing the
 * "FATAL: " line to stderr. */
[[noreturn]] void rt_fatal_trace(void);
/* The report for a host fault that nothing resolved; runs on the faulting thread's
 * alternate signal stack. */
[[noreturn]] void rt_fault_report(const char *description, uint64_t address, uint64_t host_pc,
                                  uint64_t return_address);
/* Asked for faults on restricted guest pages: true when the access was inside the
 * watched page and may be retried. */
bool rt_fault_watch(uint64_t address, uint64_t host_pc);
/* Called by generated code for an undefined instruction or trap, and for brk. */
[[noreturn]] void rt_udf(GuestCpu *cpu, uint64_t guest_address);
[[noreturn]] void rt_brk(GuestCpu *cpu, uint32_t immediate, uint64_t guest_address);

/* The watch window [g_watch_lo, g_watch_hi); 0 in g_watch_lo is off. Set from outside
 * (the generated code or a debugger), then watch_arm() starts the watch. */
extern uint64_t g_watch_lo, g_watch_hi;
void watch_arm(void);
/* Notes the calling site of a float-to-integer conversion once, with its value. */
void rt_cvt_note(double value);

/* Per-thread and process-wide crash handling; at the start of every guest thread,
 * followed by rt_crash_test(). */
void crash_handler_install(void);
/* With VXRECOMP_CRASH_TEST set, the first call crashes on purpose. */
void rt_crash_test(void);

#ifdef __cplusplus
}
#endif
#endif
