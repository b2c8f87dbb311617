// For the tests below the front end: the menu takes no event, asks nothing of the
// window, is never open and draws nothing.
#include "ui/menu.h"

bool menu_handle_event(const union SDL_Event *) {
    return false;
}
void menu_apply_window_requests(struct SDL_Window *) {}
bool menu_is_open(void) { return false; }
void menu_render(struct VkCommandBuffer_T *, uint32_t, uint32_t) {}
