/* Motion sensing: the gyro and accelerometer sources (the active controller's
 * sensors, the direct readers, the Wii Remote) fused for aiming and tilting. */
#ifndef QUILL_INPUT_MOTION_H
#define QUILL_INPUT_MOTION_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct _SDL_GameController;
union SDL_Event;

/* Starts the motion readers once; `real_gyro` asks for the host's sensors. */
void motion_init(bool real_gyro);
/* The active controller changed (null: none). */
void motion_pad(struct _SDL_GameController *pad);
/* A gamepad sensor event. */
void motion_event(const union SDL_Event *event);
/* Once per presented frame. */
void motion_frame(uint64_t frame);
/* True while a motion source is live. */
bool motion_available(void);
/* The left stick as the game will see it, for stick tilting. */
void motion_tilt_stick(float x, float y);
/* Gyro aiming in effect / tilting from the stick (for the button signs). */
bool motion_gyro_on(void);
bool motion_stick_tilts(void);
/* The last six-axis read on a gliding stage took its tilt from the stick (kept by the
 * six-axis sensor, which decides it). */
bool motion_tilting(void);
/* The left stick as last stored by motion_tilt_stick. */
void motion_tilt_stick_now(float *x, float *y);
/* The synthetic rate of `frame` from a VXRECOMP_GYRO_TEST value, in degrees per
 * second; false when no entry covers it. */
bool motion_test_rate(const char *value, uint64_t frame, float rate[3]);

#ifdef __cplusplus
}
#endif
#endif
