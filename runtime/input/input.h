/* What the guest's services hand to the input code: vibration values for the
 * controllers' motors. */
#ifndef QUILL_INPUT_INPUT_H
#define QUILL_INPUT_INPUT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One vibration value, 16 bytes as the guest sends it. */
typedef struct RumbleValue {
    float low_amplitude, low_frequency;   /* frequency in Hz */
    float high_amplitude, high_frequency;
} RumbleValue;

/* Takes a vibration device handle whose second byte is 0 (player 1) or 0x20
 * (handheld), bit 0 choosing the left (0) or right (1) motor; other handles are
 * ignored. Amplitudes are clamped to 0..1, non-finite ones count as 0. */
void input_set_vibration(uint32_t handle, const RumbleValue *value);

#ifdef __cplusplus
}
#endif
#endif
