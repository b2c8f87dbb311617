// For the tests of the layers below input (the window, the display's timer, the sound
// output): what those ask of the host input (the pace: pace_doubles.cpp).
#include "input/game.h"
#include "input/host_input.h"

bool input_leave_pads(void) { return false; }
bool input_user_blocked(const union SDL_Event *) { return false; }
void input_pointer_event(const union SDL_Event *) {}
void input_handle_event(const union SDL_Event *) {}
void input_rumble_pump(void) {}
void input_mouse_frame(struct SDL_Window *) {}
