/* The host's view of the player's devices and what the game reads of them: held keys
 * and mouse buttons, the mouse, the opened controllers and the active one with its
 * face labels, the controller bits and sticks that the keyboard and the active
 * controller give after bindings and dead zones, which device is in use, who moves
 * the game's pointer, the cursor, and the test-run decisions (scripted input, no
 * controllers, muted rumble). Also the controller state handed to the guest (the npad
 * replacements), the two input scripts of test runs, and vibration values. */
#ifndef QUILL_INPUT_INPUT_H
#define QUILL_INPUT_INPUT_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

union SDL_Event;
struct SDL_Window;
struct _SDL_GameController;

/* One vibration value, 16 bytes as the guest sends it. */
typedef struct RumbleValue {
    float low_amplitude, low_frequency;   /* frequency in Hz */
    float high_amplitude, high_frequency;
} RumbleValue;

/* Takes a vibration device handle whose second byte is 0 (player 1) or 0x20
 * (handheld), bit 0 choosing the left (0) or right (1) motor; other handles are
 * ignored. Amplitudes are clamped to 0..1, non-finite ones count as 0. */
void input_set_vibration(uint32_t handle, const RumbleValue *value);

/* ---- Host input state ---- */

/* Controller bits 0..15 (bit i = action i) and sticks (left x, y, right x, y; y up). */
typedef struct InputResult {
    uint64_t bits;
    int32_t stick[4];
} InputResult;

/* The tag of synthetic events: in the device-id field (windowID for keyboard and text
 * events, `which` for mouse and pad events). */
#define INPUT_TEST_TAG 0x7E57

/* The input share of one event; ends with input_rumble_pump. */
void input_handle_event(const union SDL_Event *event);
/* Notes which device the event shows in use; for every event not blocked. */
void input_pointer_event(const union SDL_Event *event);
/* True for the user's own input while scripted input runs. */
bool input_user_blocked(const union SDL_Event *event);
/* Once per presented frame with the present count. */
void input_frame(uint64_t frame);
/* Once per event-loop pass: vibration out, pad result again when its settings changed. */
void input_rumble_pump(void);
/* Once per event-loop pass: shows or hides the system cursor. */
void input_mouse_frame(struct SDL_Window *window);
/* The mouse position (fractions of the window); true when the mouse moves the pointer. */
bool input_mouse_points(float *x, float *y);
/* True when the keyboard or mouse was used more recently than a controller. */
bool input_keys_in_use(void);
/* SDL3's gamepad type of the active pad, -1 with none; VXRECOMP_PAD_TYPE forces one. */
int input_pad_type(void);
/* SDL3's label of face button i (0..3) of the active pad; 0 above 3 or with none. */
int input_pad_label(int i);
/* Releases every key and mouse button and ends the keyboard's speed hold. */
void input_reset(void);
/* True for test runs, in which no controller is opened. */
bool input_leave_pads(void);
/* True when scripted input runs (the user's devices ignored). */
bool input_scripted(void);
/* Opens the gamepad with that SDL joystick instance id into a free slot. */
void input_open_pad(int instance_id);
/* Makes `pad` (null: none) the active pad. */
void input_set_active_pad(struct _SDL_GameController *pad);
/* The active pad, or null. */
struct _SDL_GameController *input_active_pad(void);
/* The keyboard's and the pad's results as they stand. */
void input_keys_state(InputResult *out);
void input_pad_state(InputResult *out);
/* The left click for the controller state: held now, and the sampling number up to
 * which a short click still counts. */
bool input_click_held(void);
int64_t input_click_until(void);
/* Player 1's reads of the controller (the click window counts these). */
int64_t input_player_reads(void);
/* A controller (or the Wii Remote) is in use: it takes the pointer, keys are not. */
void input_pad_takes_pointer(void);
/* The key array or the script's keys changed / the pad's source changed: results again. */
void input_keys_changed(void);
void input_pad_changed(void);

/* ---- The guest's controller ---- */

/* Fills the 40-byte guest controller state at `state` for `npad_id`. */
void input_npad_state(uint64_t state, uint32_t npad_id);
/* The button set handed to the game by the last read. */
uint64_t input_buttons(void);
/* How often button bit i (0..11) went from released to pressed; 0 above 11. */
uint32_t input_presses(int i);

/* ---- Scripts of test runs ---- */

/* The window screenshot asked for ("build/NAME.png"), empty when none. */
extern char g_window_shot_request[256];
/* The button script's set and sticks of this frame (VXRECOMP_INPUT). */
void input_script_buttons(uint64_t *buttons, int32_t stick[4]);
/* Plays the host-input script for a frame (VXRECOMP_HOST_INPUT). */
void input_host_script_frame(uint64_t frame);
/* Plays the button script for a frame. */
void input_button_script_frame(uint64_t frame);
/* Held by the host-input script: key code (0..518), pad bits, sticks. */
bool input_script_key(int code);
void input_script_pad(uint32_t *bits, int32_t stick[4]);
/* For tests: forget the decisions and scripts read once, so the environment is read again. */
void input_test_reset(void);
void input_script_test_reset(void);

#ifdef __cplusplus
}
#endif
#endif
