/* The picture's shape: the ratio of the picture's aspect to the game's own 16:9, set
 * from the window and the `aspect` setting, and the hooks of the game code that widen
 * screen widths, layouts, fields of view and projections by it. Floats cross the
 * hooks as their 32-bit patterns. */
#ifndef QUILL_INPUT_PICTURE_H
#define QUILL_INPUT_PICTURE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The window's drawable size, on every present. */
void picture_window(unsigned w, unsigned h);
/* The picture ratio (1 while unset). */
float picture_shape(void);
/* True when the `aspect` setting is "unlocked". */
bool widescreen_allowed(void);

void rt_screen_own_width(int flag);
uint32_t rt_screen_width(uint32_t w);
uint32_t rt_screen_width_f(uint32_t w);
uint32_t rt_layout_adjust(uint32_t x);
uint32_t rt_layout_adjust_y(uint32_t y);
uint32_t rt_layout_squeeze(uint32_t x);
uint32_t rt_screen_aspect(uint32_t a);
uint32_t rt_fovy(uint32_t f);
uint32_t rt_fovy_own(uint32_t f);
void rt_widen_matrix(uint64_t m);
uint32_t rt_layout_adjust_of(uint32_t x, uint64_t layout);

#ifdef __cplusplus
}
#endif
#endif
