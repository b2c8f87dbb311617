/* Rumble output: the game's vibration values, kept per vibration device, played on
 * the active controller in the richest way it offers (Switch HD rumble packets, the
 * DualSense's haptics through its audio device, or its two motors), with a connected
 * Wii Remote rumbling along. */
#ifndef QUILL_INPUT_RUMBLE_H
#define QUILL_INPUT_RUMBLE_H

#include <stdbool.h>
#include <stdint.h>

#include "input/input.h"

#ifdef __cplusplus
extern "C" {
#endif

struct _SDL_GameController;

enum { RUMBLE_NONE = 0, RUMBLE_MOTORS = 1, RUMBLE_HD = 2, RUMBLE_HAPTICS = 3 };

/* Passes the current vibration to `pad` (null: none); silent while `muted`. */
void rumble_pump(struct _SDL_GameController *pad, bool muted);
/* The output kind's name; null for none. */
const char *rumble_output_name(void);
/* One side of an HD rumble packet from a value at strength `s`. */
void rumble_hd_encode(const RumbleValue *value, float s, uint8_t out[4]);
/* The motor level (0..65535) of one side at strength `s`. */
uint16_t rumble_motor_level(const RumbleValue *value, float s);
/* The left and right values the next pump plays (peaks kept when `peaks`, then cleared). */
void rumble_mix(RumbleValue *left, RumbleValue *right, bool peaks);
/* The haptics callback's work: `frames` frames of 4 float channels, the left side on
 * channel 3 and the right on channel 4. */
void rumble_haptics_fill(float *samples, int frames);
/* Sets the haptic strength (0 while haptics do not play). */
void rumble_set_haptic_strength(float s);
/* Tests: back to no values, no output, and a clock of their own (null: the real one). */
void rumble_reset(void);
void rumble_set_clock(uint64_t (*clock)(void));
/* Tests: the channel count of playback device `index` in place of SDL's (null: SDL's). */
void rumble_set_device_channels(int (*channels)(int index));
/* The pump's time of the last HD packet or motor levels sent; 0 none since the choice. */
uint64_t rumble_last_send_ns(void);

#ifdef __cplusplus
}
#endif
#endif
