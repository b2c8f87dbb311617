/* Where the presentation draws the game's picture in the window. */
#ifndef QUILL_VK_GAME_RECT_H
#define QUILL_VK_GAME_RECT_H

#ifdef __cplusplus
extern "C" {
#endif

/* The game picture's rectangle {x, y, w, h} in fractions of the window; {0, 0, 1, 1}
 * while the picture has no size. */
void vk_game_rect(float out[4]);

#ifdef __cplusplus
}
#endif
#endif
