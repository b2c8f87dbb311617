/* Motion fusion: one process-wide orientation fed by gyroscope and accelerometer
 * samples from any source (the controller in use, the direct HID readers), with
 * bias learning while the controller lies still and a gentle pull toward gravity.
 * Everything here is guarded by the motion lock. */
#ifndef QUILL_INPUT_MOTION_FUSE_H
#define QUILL_INPUT_MOTION_FUSE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { MOTION_ACCEL = 1, MOTION_GYRO = 2 };

typedef struct MotionState {
    void *source_pad;          /* the active controller when it has a gyroscope */
    bool accel_seen;
    float a[3];                /* fusion frame, g */
    float rate[3];             /* rad/s, as last integrated */
    float bias[3];             /* rad/s */
    float turns[3];            /* revolutions */
    float m[3][3];             /* orientation, rows */
    uint64_t last_sample_ns;   /* the sample's own clock; 0 none */
    uint64_t last_integration_ns;
    int64_t last_dt_ns;
    uint64_t integrations;
    float still_s;
    float jitter;
    float lp[3];
    float noise;
    bool synthetic;
    bool gyro_logged;          /* "motion arriving" has been said */
} MotionState;

extern MotionState g_motion;

/* The motion lock exists from program load, so a guest thread may take it at once. */
void motion_lock(void);
void motion_unlock(void);
/* Back to the starting state (identity, jitter and noise 1); tests and start-up. */
void motion_reset(void);
/* The host clock in ns; tests put their own in place (null: the real one). */
void motion_set_clock(uint64_t (*clock)(void));
uint64_t motion_now_ns(void);

/* One sample in SDL's gamepad sensor convention (m/s^2 or rad/s); takes the lock. */
void motion_sample(int kind, const float v[3], uint64_t timestamp_ns, bool direct);
/* One rotation step with `rate` (fusion frame, rad/s) over `dt` s; lock held. */
void motion_integrate(const float rate[3], float dt);
/* `m` turned on by `rate` (rad/s) for `t` s, for reads between integrations; no lock. */
void motion_extrapolate(const float m[3][3], const float rate[3], float t, float out[3][3]);

#ifdef __cplusplus
}
#endif
#endif
