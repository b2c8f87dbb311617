/* What the rest of the program asks of the in-game menu. */
/* What the window's event loop hands to the in-game menu. */
#ifndef QUILL_UI_MENU_H
#define QUILL_UI_MENU_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

union SDL_Event;
struct SDL_Window;

/* The menu's share of one event; true when the game must not see it. */
bool menu_handle_event(const union SDL_Event *event);
/* Once per pass of the event loop, on the main thread: full screen, text input, leaving. */
void menu_apply_window_requests(struct SDL_Window *window);
/* True while the menu takes the player's input from the game. */
bool menu_input_captured(void);

#ifdef __cplusplus
}
#endif
#endif
