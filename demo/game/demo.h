/* The demo title's own record of which of its guest functions ran, in order: read
 * by the tests that run the demo in their own process. */
#ifndef DEMO_H
#define DEMO_H

#include <stdint.h>

#define DEMO_TRACE_MAX 32

extern uint64_t demo_trace[DEMO_TRACE_MAX];
extern uint32_t demo_trace_count;

/* Records a guest function's entry address. */
void demo_note(uint64_t entry);

/* The steps' report line ("[guest] demo: ..."), and the brk that ends a failed step. */
struct GuestCpu;
void say(struct GuestCpu *cpu, const char *text);
void check(struct GuestCpu *cpu, int ok, uint32_t step);
/* Plays the romfs movie through the SDK's movie library. */
void movie_steps(struct GuestCpu *cpu);

#endif
