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
/* OutputDebugString of a formatted text ("[guest] demo: ..."), on the guest stack. */
void demo_report(struct GuestCpu *cpu, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* Records a guest function's entry address. */
void demo_note(uint64_t entry);

/* OutputDebugString of "[guest] ..."-reported text; a brk naming the step when !ok. */
void demo_say(GuestCpu *cpu, const char *text);
void demo_check(GuestCpu *cpu, int ok, uint32_t step);

/* The graphics start: instance, device and queue through the loader's lookup, the
 * console surface and its queries, and 60 ticks of the display's vertical sync. */
void graphics_steps(GuestCpu *cpu);
/* The Vulkan objects, made, used in one submission and destroyed (vkobjects.c). */
void vkobject_steps(GuestCpu *cpu);
/* The guest's Vulkan calls as the game makes them (vkobjects.c): zeroed guest memory
 * handed out in order (reset starts again at its beginning), 8-byte result slots, a
 * function looked up through the loader, and a call with up to six arguments (x0 back). */
void *demo_vk_space(uint64_t bytes);
void demo_vk_space_reset(void);
uint64_t demo_vk_out(int slot);
uint64_t demo_vk_result(int slot);
uint64_t demo_vk_fn(GuestCpu *cpu, const char *name);
uint64_t demo_vk_call(GuestCpu *cpu, uint64_t fn, uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e,
                      uint64_t f);
uint64_t demo_vk6(GuestCpu *cpu, const char *name, uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e,
                  uint64_t f);
/* A shader module made from SPIR-V copied into guest memory; its handle via `slot`. */
uint64_t demo_vk_shader(GuestCpu *cpu, uint64_t dev, const uint32_t *code, uint32_t bytes, int slot, uint32_t step);
/* Player 1's buttons now, read as the game reads them each frame (input.c). */
uint64_t demo_pad_buttons(GuestCpu *cpu);
/* 300 frames drawn on the game's swapchain and presented (frames.c). */
void frame_steps(GuestCpu *cpu);

#endif
