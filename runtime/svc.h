/* The supervisor-call entry that generated code calls for every svc instruction:
 * the table of call numbers the runtime serves, with its optional tracing,
 * profiling and timeline notes, and the guest's system tick. */
#ifndef QUILL_SVC_H
#define QUILL_SVC_H

#include "cpu.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Runs call `number` on the calling guest thread's registers (x0..x7 in, results
 * written in place); `pc` is the guest address of the svc instruction. ExitThread,
 * ExitProcess and a Break that is not a notification do not return. */
void rt_svc(GuestCpu *cpu, uint32_t number, uint64_t pc);
/* The guest's system tick: 19.2 MHz from the host clock, times VXRECOMP_TICK_SCALE. */
uint64_t rt_ticks(void);
/* The system tick of a host time in nanoseconds: ns x 192 / 10000, rounded down. */
uint64_t rt_ticks_of(uint64_t ns);

#ifdef __cplusplus
}
#endif
#endif
