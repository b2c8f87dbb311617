// For the tests of the layers below input (the window, the display's timer, the sound
// output): what those ask of the host input and the game's pace.
#include "input/game.h"
#include "input/host_input.h"
#include "input/skip.h"

bool input_leave_pads(void) { return false; }
bool input_user_blocked(const union SDL_Event *) { return false; }
void input_pointer_event(const union SDL_Event *) {}
void input_handle_event(const union SDL_Event *) {}
void input_rumble_pump(void) {}
void input_mouse_frame(struct SDL_Window *) {}
unsigned game_speed(void) { return 1; }
bool skip_running(void) { return false; }
