/* Input actions and their bindings: the 24 actions named after the console
 * controller's buttons and stick directions, one key-or-mouse binding each and one
 * controller binding for the first 16 (g_bind_key, g_bind_pad), their defaults and
 * names, the capture of a new binding from the next key, click or button, the
 * settings-file lines of the bindings that differ from the defaults, and bind_face,
 * which decides what a controller's four face buttons mean. */
#ifndef QUILL_INPUT_BIND_H
#define QUILL_INPUT_BIND_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

union SDL_Event;

/* 0..23: a b x y lstick rstick l r zl zr plus minus left up right down, then the two
 * sticks' up down left right. The first 16 are also the guest's button bits. */
typedef int InputAction;
#define BIND_ACTIONS 24
#define BIND_PAD_ACTIONS 16

/* Pad codes: SDL gamepad buttons 0..25 (SDL3's numbering), 26 left trigger, 27 right. */
#define BIND_PAD_LTRIGGER 26
#define BIND_PAD_RTRIGGER 27
/* Key codes: 0 unbound, 1..511 scancodes, then the mouse. */
#define BIND_KEY_MOUSE_LEFT 512
#define BIND_KEY_WHEEL_UP 517
#define BIND_KEY_WHEEL_DOWN 518
#define BIND_KEY_CODES 519

extern int16_t g_bind_pad[BIND_PAD_ACTIONS];
extern int16_t g_bind_key[BIND_ACTIONS];

/* Display name ("?" above 23) and help text (empty above 23) of an action. */
const char *bind_input_name(int action);
const char *bind_input_action(int action);
/* The settings name of an action ("a", "ls_up", ...), null above 23. */
const char *bind_action_setting(int action);
/* The label of a pad code for the controller shown now; "(none)" above 27. */
const char *bind_pad_label(int code);
/* The stored name of a pad code ("south", ...), null outside 0..27. */
const char *bind_pad_setting(int code);
/* The shown name of a key code: mouse names, SDL's scancode name, "(none)". */
const char *bind_key_label(int code);
/* Mouse names (any case), SDL's scancode names, "scancode N": the code, else 0. */
int bind_key_from_name(const char *name);
/* The pad code whose stored name equals `name` exactly, else -1. */
int bind_pad_from_name(const char *name);
/* The pad code that physical face button `position` (0..3, SDL's) of `pad` (an SDL
 * joystick instance id, 0 for the active controller) carries. */
int bind_face(int pad, int position);
/* Device non-zero: the 24 key defaults back; zero: the 16 pad defaults. */
void bind_reset(int device);

/* Waits for a key or click (device 1, action 0..23) or a controller button (device 0,
 * action 0..15) for 5 s; other actions do nothing. */
void bind_capture_begin(int device, int action);
/* True while a capture waits (ending one whose time has come, result 4). */
bool bind_capture_active(int *device, int *action, int *ms_left);
/* Offers an event to a waiting capture; true when it consumed the event. */
bool bind_capture_event(const union SDL_Event *event);

enum { BIND_NONE = 0, BIND_BOUND = 1, BIND_SWAPPED = 2, BIND_CANCELLED = 3, BIND_TIMED_OUT = 4, BIND_RESET = 5 };
/* The last change's result, with its device, action, swapped action and the count. */
int bind_last_result(int *device, int *action, int *swapped, uint32_t *changes);

/* Takes one "bind_pad_*" or "bind_key_*" line; true for keys with either prefix. */
bool bind_settings_load(const char *key, const char *value);
/* Controller code of each of the first 16 actions (SDL gamepad buttons, 26 and 27 the
 * triggers) and key code of each of the 24 (SDL scancodes, 512..518 the mouse). */
extern int16_t g_bind_pad[16];
extern int16_t g_bind_key[24];
/* The shown name of a key code: mouse names for 512..518, SDL's scancode name, or
 * "(none)". */
const char *bind_key_label(int code);
typedef void (*BindPrintFn)(void *context, const char *format, ...);
/* Writes the binding lines that differ from their defaults through `print`. */
void bind_settings_save(BindPrintFn print, void *context);

/* For tests: the capture's clock in SDL milliseconds (null: SDL_GetTicks). */
void bind_test_clock(uint32_t (*clock)(void));

#ifdef __cplusplus
}
#endif
#endif
