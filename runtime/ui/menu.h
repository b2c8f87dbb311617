/* The in-game menu: the settings over the dimmed picture while the game is held, the
 * small overlays of the running game while it is closed, and the requests (full
 * screen, text input, leaving) that only the window thread may carry out. */
#ifndef QUILL_UI_MENU_H
#define QUILL_UI_MENU_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

union SDL_Event;
struct SDL_Window;

bool menu_is_open(void);
/* True while the menu takes the player's input from the game: while open and for
 * 250 ms after it closed. */
bool menu_input_captured(void);
/* Opens the menu if closed (the present step, at the frame VXRECOMP_MENU_AT names). */
void menu_test_open(void);
/* The menu's share of one event, on the window thread; true when the game must not
 * see it. */
bool menu_handle_event(const union SDL_Event *event);
/* Once per pass of the event loop, on the window thread: full screen, text input,
 * leaving. */
void menu_apply_window_requests(struct SDL_Window *window);
/* Once per shown picture, on the presenting thread: records the UI (the menu, or the
 * closed menu's overlays) into the command buffer, or starts no frame at all. */
void menu_render(struct VkCommandBuffer_T *command_buffer, uint32_t width, uint32_t height);
/* The frame number VXRECOMP_MENU_AT names (read once), or -1. */
int64_t menu_open_at(void);

/* Raised by the settings pages, carried out by menu_apply_window_requests. */
enum { MENU_LEAVE_NONE = 0, MENU_LEAVE_START_SCREEN = 1, MENU_LEAVE_QUIT = 2 };
void menu_request_leave(int request);
int menu_leave_request(void);
void menu_request_fullscreen(void);

/* For tests: the clock of the capture window after closing (null: plat_now_ns). */
void menu_test_clock(uint64_t (*clock)(void));
/* The frame-rate mark's source: the presentation's shown rate; tests put their own
 * here (null: no mark). */
extern double (*menu_shown_rate)(void);

#ifdef __cplusplus
}
#endif
#endif
