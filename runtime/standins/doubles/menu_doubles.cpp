// For the tests below the front end: the menu takes no event, asks nothing of the
// window and draws nothing (whether it is open: menu_open_doubles.cpp).
#include "ui/menu.h"

bool menu_handle_event(const union SDL_Event *) {
    return false;
}
void menu_apply_window_requests(struct SDL_Window *) {}
void menu_render(struct VkCommandBuffer_T *, uint32_t, uint32_t) {}
