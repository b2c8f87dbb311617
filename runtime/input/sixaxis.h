/* The game's six-axis sensor: the nn::hid six-axis functions answered with one of four
 * motion pictures (the fused gyroscope, the Wii Remote's accelerometer, a tilt made
 * from the left stick on the gliding stages, or a level controller while the stick
 * moves the pointer), and the tilt hooks that let the stick steer the ball-rolling and
 * ray-riding stages. */
#ifndef QUILL_INPUT_SIXAXIS_H
#define QUILL_INPUT_SIXAXIS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The guest's nn::hid::SixAxisSensorState. */
typedef struct SixAxisState {
    int64_t delta_ns;
    int64_t sampling;
    float accel[3];     /* g */
    float rate[3];      /* revolutions per second */
    float angle[3];     /* revolutions */
    float direction[3][3];
    uint32_t attributes; /* 1 connected */
    uint32_t reserved;
} SixAxisState;

/* Hooks of the generated game code; each writes only while the stick tilts. */
void rt_ball_tilt(uint64_t x, uint64_t y);
void rt_ray_tilt(uint64_t direction);
void rt_ray_tutorial(uint64_t object);
void rt_ball_tutorial(uint64_t vector);

/* The state the game reads now (what GetSixAxisSensorState writes). */
void sixaxis_state(SixAxisState *out);
/* Back to the starting values (smoothing, counters, tilt constants); tests. */
void sixaxis_reset(void);

#ifdef __cplusplus
}
#endif
#endif
