/* The host window and its event loop. */
#ifndef QUILL_VK_WINDOW_H
#define QUILL_VK_WINDOW_H

#ifdef __cplusplus
extern "C" {
#endif

/* Runs the host's event loop on the main thread; does not return while the game runs. */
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
