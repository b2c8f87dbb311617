// Until input and the menu exist: what the window's event loop and the
// vertical-sync timer ask of them.
#include "input/game.h"
#include "input/host_input.h"
#include "ui/menu.h"

bool input_leave_pads(void) { return false; }
bool input_user_blocked(const union SDL_Event *) { return false; }
void input_pointer_event(const union SDL_Event *) {}
void input_handle_event(const union SDL_Event *) {}
void input_rumble_pump(void) {}
void input_mouse_frame(struct SDL_Window *) {}
bool menu_handle_event(const union SDL_Event *) { return false; }
void menu_apply_window_requests(struct SDL_Window *) {}
unsigned game_speed(void) { return 1; }
