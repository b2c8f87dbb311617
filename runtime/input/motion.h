/* Motion sensing as the rest of the program sees it: whether gyro aiming is in effect
 * and whether tilting comes from the stick. */
#ifndef QUILL_INPUT_MOTION_H
#define QUILL_INPUT_MOTION_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The gyro setting on, a motion source live and the keyboard not in use. */
bool motion_gyro_on(void);
/* Tilting comes from the stick (the stick_tilt setting and the motion sources). */
bool motion_stick_tilts(void);

#ifdef __cplusplus
}
#endif
#endif
