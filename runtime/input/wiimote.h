/* The Wii Remote driver: a connected remote's buttons, Nunchuk and pointer. */
#ifndef QUILL_INPUT_WIIMOTE_H
#define QUILL_INPUT_WIIMOTE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    WIIMOTE_A = 1 << 0, WIIMOTE_B = 1 << 1, WIIMOTE_ONE = 1 << 2, WIIMOTE_TWO = 1 << 3,
    WIIMOTE_PLUS = 1 << 4, WIIMOTE_MINUS = 1 << 5, WIIMOTE_HOME = 1 << 6,
    WIIMOTE_LEFT = 1 << 7, WIIMOTE_UP = 1 << 8, WIIMOTE_RIGHT = 1 << 9, WIIMOTE_DOWN = 1 << 10,
    WIIMOTE_C = 1 << 11, WIIMOTE_Z = 1 << 12,
};

typedef struct WiimoteState {
    bool connected;
    uint32_t buttons;      /* WIIMOTE_ bits, the Nunchuk's C and Z included */
    float stick_x, stick_y; /* the Nunchuk's stick, -1..1, y up */
} WiimoteState;

/* Starts the reader once. */
void wiimote_start(void);
/* The remote's state now. */
void wiimote_state(WiimoteState *out);
/* Rumble on or off, while connected. */
void wiimote_rumble(bool on);
/* Takes the pointer's middle from where the remote points; true when it did. */
bool wiimote_calibrate_middle(void);

#ifdef __cplusplus
}
#endif
#endif
