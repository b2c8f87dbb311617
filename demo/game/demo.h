/* The demo title's own record of which of its guest functions ran, in order: read
 * by the tests that run the demo in their own process. */
#ifndef DEMO_H
#define DEMO_H

#include <stdint.h>

#define DEMO_TRACE_MAX 32

extern uint64_t demo_trace[DEMO_TRACE_MAX];
extern uint32_t demo_trace_count;

struct GuestCpu;
/* OutputDebugString of a formatted text ("[guest] demo: ..."), on the guest stack. */
void demo_report(struct GuestCpu *cpu, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* Records a guest function's entry address. */
void demo_note(uint64_t entry);

#endif
