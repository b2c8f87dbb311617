// For the tests below the front end: the menu takes no event and asks nothing of the
// window.
#include "ui/menu.h"

bool menu_handle_event(const union SDL_Event *) {
    return false;
}
void menu_apply_window_requests(struct SDL_Window *) {}
