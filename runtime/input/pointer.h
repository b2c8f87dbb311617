/* The game's on-screen pointer moved by the mouse or a stick, and its hooks. */
#ifndef QUILL_INPUT_POINTER_H
#define QUILL_INPUT_POINTER_H

#include <stdbool.h>

#include "cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The stick that moves the pointer, -1..1 each (0, 0 when none does). */
void pointer_stick(float x, float y);
/* The stick values last stored. */
void pointer_stick_now(float *x, float *y);
/* Installs the pointer's overrides of the game code. */
void pointer_hooks_init(void);
/* The host replacement of the game's pointer routine. */
void pointer_hooks_callback(GuestCpu *cpu);
/* The companion's aim hides the pointer (no stick pointer then). */
bool dabbo_aim_hides_pointer(void);

#ifdef __cplusplus
}
#endif
#endif
