/* The Wii Remote driver: one remote (with or without a Nunchuk) found, set up and
 * read through SDL's HID calls on a thread of its own, kept in one state record that
 * the controller reads, the six-axis sensor, the pointer and the rumble use. */
#ifndef QUILL_INPUT_WIIMOTE_H
#define QUILL_INPUT_WIIMOTE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The remote's own button bits as `buttons` holds them (byte 1's in the low byte,
 * byte 2's in the high byte). */
enum {
    WIIMOTE_LEFT = 0x0001, WIIMOTE_RIGHT = 0x0002, WIIMOTE_DOWN = 0x0004, WIIMOTE_UP = 0x0008,
    WIIMOTE_PLUS = 0x0010, WIIMOTE_TWO = 0x0100, WIIMOTE_ONE = 0x0200, WIIMOTE_B = 0x0400,
    WIIMOTE_A = 0x0800, WIIMOTE_MINUS = 0x1000, WIIMOTE_HOME = 0x8000,
};

typedef struct WiimoteDot {
    int32_t x, y;      /* 0..1023, 0..767 */
    uint8_t visible;
} WiimoteDot;

typedef struct WiimoteState {
    uint8_t connected, new_model, nunchuk_usable, extension_present;
    char name[64];
    uint16_t buttons;  /* ((byte 2 & 0x9F) << 8) + (byte 1 & 0x1F) of the last report */
    float accel[3];    /* g */
    WiimoteDot dots[4];
    uint64_t ir_ns;    /* host clock of the last report with IR data */
    float stick[2];    /* the Nunchuk's, -1..1 */
    uint8_t c_button, z_button;
    float nunchuk_accel[3];
    float battery;     /* percent */
    uint8_t pointer_valid; /* these three filled by wiimote_state in its copy */
    float pointer[2];
} WiimoteState;

#ifdef __cplusplus
static_assert(sizeof(WiimoteState) == 184, "the remote's state record");
static_assert(offsetof(WiimoteState, buttons) == 68 && offsetof(WiimoteState, dots) == 84 &&
                  offsetof(WiimoteState, ir_ns) == 136 && offsetof(WiimoteState, battery) == 168 &&
                  offsetof(WiimoteState, pointer) == 176,
              "the remote's state record");
#endif

/* Once, from the per-frame input step: starts the reader thread unless controllers
 * are left alone. */
void wiimote_start(void);
/* A copy of the state with the pointer filled in (all zero while no remote is set up). */
void wiimote_state(WiimoteState *out);
/* Rumble on or off; the thread takes it within its next pass. */
void wiimote_rumble(bool on);
/* Takes the pointer's middle from where the remote points; true when it did (the
 * caller saves the settings). */
bool wiimote_calibrate_middle(void);

#ifdef __cplusplus
}
#endif
#endif
