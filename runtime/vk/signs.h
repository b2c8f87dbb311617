/* Button signs: 83 x 85-unit pictures of the control the player has to press (a
 * Switch, Xbox or PlayStation button, or the keyboard key or mouse button bound to the
 * action), drawn on the CPU with the sign painter. Owns the sign codes and the state
 * that says what the signs show. */
#ifndef QUILL_VK_SIGNS_H
#define QUILL_VK_SIGNS_H

#include "vk/sign_paint.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { SIGN_SWITCH = 1, SIGN_XBOX = 2, SIGN_PLAYSTATION = 3, SIGN_KEYS = 4 };

/* What the signs show. Cleared whole before it is filled, so two states compare equal
 * byte for byte when nothing changed (100 bytes). */
typedef struct SignState {
    int32_t shown;        /* SIGN_SWITCH..SIGN_KEYS */
    int32_t pad;          /* 1..3: the controller style of pad signs, even while keys show */
    int32_t face_layout;  /* 0 labels, 1 nintendo */
    int32_t gyro_on;
    int32_t stick_tilts;
    int16_t pad_bind[16];
    int16_t key_bind[24];
} SignState;

/* The game's own picture of a sign (83 x 85 RGBA8 pixels in rows of 1,024 bytes), or
 * null. */
typedef const uint8_t *(*SignArtFn)(void *user, int art, int kind);

void signs_state(SignState *out);
/* The letter (0 A, 1 B, 2 X, 3 Y) that face code 0..3 carries. */
int sign_letter(const SignState *state, int face);
/* A controller is shown and action a's button carries the letter A. */
bool sign_is_a(const SignState *state);
/* The sign of one code into the cell at the canvas's origin. Codes that are no sign
 * leave the canvas as it was. */
void sign_draw(const SignCanvas *canvas, const SignState *state, int code, SignArtFn art, void *user);
/* One keycap in the box (x0, y0)-(x1, y1). */
void sign_cap(const SignCanvas *canvas, float x0, float y0, float x1, float y1, int key, bool highlighted);
/* The four keycaps of a stick: keys up, down, left, right; `highlighted` 0..3 or -1. */
void sign_keys(const SignCanvas *canvas, const int keys[4], int highlighted);
/* A sign drawn small and tinted 0xRRGGBB, centred on the unit point (x, y) of another
 * canvas, at no more than 3 pixels a unit. */
void sign_stamp(const SignCanvas *canvas, const SignState *state, int code, float x, float y, float size_factor,
                uint32_t tint);

#ifdef __cplusplus
}
#endif
#endif
