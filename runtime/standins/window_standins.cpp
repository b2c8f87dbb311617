// Until the menu exists: what the window's event loop asks of it.
#include "ui/menu.h"

bool menu_handle_event(const union SDL_Event *) { return false; }
void menu_apply_window_requests(struct SDL_Window *) {}
