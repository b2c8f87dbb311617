/* What the window's event loop hands to input: each SDL event, and the per-pass
 * rumble and cursor work. */
#ifndef QUILL_INPUT_HOST_INPUT_H
#define QUILL_INPUT_HOST_INPUT_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

union SDL_Event;
struct SDL_Window;

/* The active controller's SDL gamepad type (SDL3 numbering), -1 with none. */
int input_pad_type(void);
/* True when the keyboard or mouse was used more recently than a controller. */
bool input_keys_in_use(void);
/* True for test runs, which leave the controllers alone (SDL starts without them). */
bool input_leave_pads(void);
/* True for real user input that scripted input drops. */
bool input_user_blocked(const union SDL_Event *event);
/* Which device is in use; every event that is not blocked, before the menu. */
void input_pointer_event(const union SDL_Event *event);
/* Input's share of an event the menu did not take. */
void input_handle_event(const union SDL_Event *event);
/* Once per pass of the event loop, after the events. */
void input_rumble_pump(void);
/* Once per pass of the event loop, last: shows or hides the cursor. */
void input_mouse_frame(struct SDL_Window *window);

#ifdef __cplusplus
}
#endif
#endif
