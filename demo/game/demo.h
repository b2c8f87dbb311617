/* The demo title's own record of which of its guest functions ran, in order: read
 * by the tests that run the demo in their own process. */
#ifndef DEMO_H
#define DEMO_H

#include "cpu.h"

#include <stdint.h>

#define DEMO_TRACE_MAX 32

extern uint64_t demo_trace[DEMO_TRACE_MAX];
extern uint32_t demo_trace_count;

/* The sound steps: an audio renderer playing a 440 Hz tone for 2 s. */
struct GuestCpu;
void demo_sound(struct GuestCpu *cpu);
/* The audio out steps: one output playing a short 880 Hz tone. */
void demo_audout(struct GuestCpu *cpu);
/* A session to the named service through "sm:"; a CMIF request on a session with an
 * optional A (input) and B (output) buffer, returning the reply's result (the reply's
 * handles and raw output stay in the message buffer); sin(2 pi t) for t in [0, 1). */
uint32_t demo_service(struct GuestCpu *cpu, const char *service);
uint32_t demo_request(struct GuestCpu *cpu, uint32_t session, uint32_t command, const void *raw, uint32_t size,
                      uint64_t in, uint32_t in_size, uint64_t out, uint32_t out_size);
double demo_sine(double t);
/* OutputDebugString of a formatted text ("[guest] demo: ..."), on the guest stack. */
void demo_report(struct GuestCpu *cpu, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* Records a guest function's entry address. */
void demo_note(uint64_t entry);

/* OutputDebugString of "[guest] ..."-reported text; a brk naming the step when !ok. */
void demo_say(GuestCpu *cpu, const char *text);
void demo_check(GuestCpu *cpu, int ok, uint32_t step);
/* ConnectToNamedPort("sm:") at the guest address `pc`: X(0) its result, X(1) the session. */
void demo_connect_sm(GuestCpu *cpu, uint64_t pc);

/* The graphics start: instance, device and queue through the loader's lookup, the
 * console surface and its queries, and 60 ticks of the display's vertical sync. */
void graphics_steps(GuestCpu *cpu);
/* The Vulkan objects, made, used in one submission and destroyed (vkobjects.c). */
void vkobject_steps(GuestCpu *cpu);
/* Plays the romfs movie through the SDK's movie library (movie.c). */
void movie_steps(GuestCpu *cpu);
/* Player 1's buttons now, read as the game reads them each frame (input.c). */
uint64_t demo_pad_buttons(GuestCpu *cpu);
/* 300 frames drawn on the game's swapchain and presented (frames.c). */
void frame_steps(GuestCpu *cpu);

#endif
