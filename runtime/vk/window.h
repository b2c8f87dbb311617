/* The host window and its event loop: the one SDL window the program draws into,
 * made with the Vulkan device on the main thread, and the loop that runs the main
 * thread while the game runs on its own threads. */
#ifndef QUILL_VK_WINDOW_H
#define QUILL_VK_WINDOW_H

#ifdef __cplusplus
extern "C" {
#endif

struct SDL_Window;

/* Creates the window, the Vulkan device and the window swapchain; once per process,
 * on the main thread (later calls return at once). */
void ui_window_init(void);
/* The window; null before ui_window_init. */
struct SDL_Window *ui_window(void);
/* Blocks until ui_run has the window ready; the guest's vkCreateInstance waits here. */
void backend_init(void);
/* Runs the host's event loop on the main thread; never returns. */
void ui_run(void);
/* The window's exit hook: waits for the GPU, saves the pipeline cache, ends the log
 * and the process. Returns at once, doing nothing, when no window was made. */
void ui_window_exit(void);
/* One "[crash] ..." line on what the graphics were doing, for the fatal report. */
void vk_crash_note(void);

#ifdef __cplusplus
}
#endif
#endif
