/* The companion's aim: while the hero rides the companion, its tongue grabs what the
 * pointer is on. Aim help lets a target the pointer nearly reaches count, the one
 * needing the least leeway first; auto-aim (second game) goes for the nearest target
 * that can be grabbed and hides the pointer. One target is chosen per presented frame. */
#ifndef QUILL_INPUT_AIM_H
#define QUILL_INPUT_AIM_H

#include <stdint.h>

#include "cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The tongue's lock-on target of the calling thread. */
void rt_dabbo_aim_in(uint64_t target);
/* Auto-aim: 0 when it does not apply, else 1 with the answer in x0. */
int rt_dabbo_aim_ask(GuestCpu *cpu, uint64_t ref);
/* Aim help, with the game's own reach-test arguments: 0 when it does not apply, else
 * 1 with the answer in x0. */
int rt_dabbo_aim_point(GuestCpu *cpu);

/* For tests: the frame count comes from `frames` (null: the presented frames). */
void aim_test_frames(uint64_t (*frames)(void));

#ifdef __cplusplus
}
#endif
#endif
