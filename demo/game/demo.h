/* The demo title's own record of which of its guest functions ran, in order: read
 * by the tests that run the demo in their own process. */
#ifndef DEMO_H
#define DEMO_H

#include <stdint.h>

#define DEMO_TRACE_MAX 32

extern uint64_t demo_trace[DEMO_TRACE_MAX];
extern uint32_t demo_trace_count;

/* The sound steps: an audio renderer playing a 440 Hz tone for 2 s. */
struct GuestCpu;
void demo_sound(struct GuestCpu *cpu);

/* Records a guest function's entry address. */
void demo_note(uint64_t entry);

#endif
