/* Resolution scaling: the game renders for 1920x1080, and its framebuffers are swapped
 * for twins at the window's resolution (or a chosen one) without the game knowing.
 * This module owns the factors (decided once per presented frame), the twins of guest
 * images, views and framebuffers (made lazily, when a framebuffer is next begun), the
 * pool of retired twin images, the late destruction of twin views and framebuffers,
 * the blits that carry a scaled image's content around the game's copies, and the
 * shown view of a scaled swapchain image.
 *
 * Only single-sampled images of one level and one layer are twinned, and only views of
 * exactly that level and layer are substituted: a twin holds one level and one layer,
 * so anything else stays on the game's own image. A colour image whose format cannot
 * be blitted is never twinned (its content could not follow the game's copies). */
#ifndef QUILL_VK_SCALE_H
#define QUILL_VK_SCALE_H

#include <stdbool.h>
#include <stdint.h>
#include <vulkan/vulkan.h>

#include "vk/guest_map.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Framebuffers narrower than this are never scaled (shadow maps, small effects). */
#define VK_SCALE_MIN_WIDTH 400
/* Retired twins are reused no sooner and freed no later than this many presents. */
#define VK_SCALE_REUSE_PRESENTS 4
#define VK_SCALE_FREE_PRESENTS 600
#define VK_SCALE_POOL 64
/* Twin views and framebuffers are destroyed this many presents after they go. */
#define VK_SCALE_LATE_PRESENTS 8

/* ---- Factors ------------------------------------------------------------------------- */

/* The factors for a picture of `picture_w` x `picture_h` in the window: the setting's
 * mode and lines (`resolution_mode`, `resolution_height` of g_settings), the scale of
 * VXRECOMP_SCALE (0: unset), and the device's largest image dimension. False (and
 * nothing written) when the picture has no size. */
bool vk_scale_pick(int32_t mode, int32_t lines, double env_scale, float picture_w, float picture_h,
                   uint32_t max_dim, float *sx, float *sy);
/* Once per presented frame: the factors from the picture's size in the window. */
void vk_scale_set(float picture_w, float picture_h);
/* The size the game picture occupies in a W x H window for a game image gw x gh shown
 * at `shape` (the picture shape); a window without size gives the last size given. */
void vk_scale_picture(uint32_t W, uint32_t H, uint32_t gw, uint32_t gh, float shape, float *pw, float *ph);
/* The current factors and the number of times they changed. */
void vk_scale_factors(float *sx, float *sy, uint32_t *generation);

/* ---- Twins --------------------------------------------------------------------------- */

/* At vkCmdBeginRenderPass: the framebuffer to begin (the twin, or the guest's own) and
 * the factors of its render area, viewports and scissors (1 and 1 for the guest's). */
VkFramebuffer vk_scale_framebuffer(VkFramebuffer framebuffer, float *sx, float *sy);
/* The view to sample instead of a guest view: a texture-pack view first, else the
 * view's twin when its image has one, else the view itself. */
VkImageView vk_scale_view(VkImageView view);
/* Whether a view is one that scaling twins and substitutes (level 0 and layer 0 of an
 * image of one level, one layer and one sample); frame generation follows the rule. */
bool vk_scale_view_fits(const GuestImageView *view);
/* Around the game's copies: before one reads `image` the twin is blitted down into it;
 * after one wrote it, it is blitted up into the twin. Depth is never blitted. */
void vk_scale_copy_from(VkCommandBuffer cb, VkImage image);
void vk_scale_copy_to(VkCommandBuffer cb, VkImage image);
/* The view to show for a game swapchain image: a view of its twin in `format`, or
 * `view` when it has none. One thread at a time. */
VkImageView vk_scale_presented(VkImage image, VkImageView view, VkFormat format);
/* Once per presented frame: destroys the twin views and framebuffers gone 8 presents ago. */
void vk_scale_frame(void);

/* The guest destroyed the object: an image's twin is retired to the pool, a view's and
 * a framebuffer's twins are destroyed later. */
void vk_scale_image_gone(GuestImage *image);
void vk_scale_view_gone(GuestImageView *view);
void vk_scale_framebuffer_gone(GuestFramebuffer *framebuffer);

/* ---- Seams and counts (tests, benchmarks) -------------------------------------------------- */

typedef struct VkScaleCounts {
    uint32_t pool;      /* retired twins waiting in the pool */
    uint32_t late;      /* twin views and framebuffers waiting for destruction */
    uint64_t twins_made, twins_reused, blits;
} VkScaleCounts;
VkScaleCounts vk_scale_counts(void);
/* The present counter the pool and the late list read (null: the real one). */
void vk_scale_clock(uint64_t (*present_count)(void));
/* The optimal- or linear-tiling features of a format (null: the device's). */
void vk_scale_format_seam(VkFormatFeatureFlags (*features)(VkFormat format, bool linear));
/* Factors back to 1 without a log line; the pool and the late list emptied (tests). */
void vk_scale_reset(void);

#ifdef __cplusplus
}
#endif
#endif
