// Until the menu and achievements exist: what the window's event loop asks of them.
#include "achievements/ra.h"
#include "ui/menu.h"

bool menu_handle_event(const union SDL_Event *) { return false; }
void menu_apply_window_requests(struct SDL_Window *) {}
void ra_start(void) {}
