/* What the guest object calls tell the graphics parts beside them: texture packs and
 * prompt replacement, and the picture's shape (scaling's calls are in vk/scale.h, the
 * frame tape's in vk/tape.h). */
#ifndef QUILL_VK_LATER_H
#define QUILL_VK_LATER_H

#include <stdbool.h>
#include <stdint.h>
#include <vulkan/vulkan.h>

#include "vk/guest_map.h"
#include "vk/scale.h"
#include "vk/tape.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Prompts and texture packs: an upload from a linear image into a texture. */
void vk_prompts_upload(GuestImage *source, GuestImage *destination, const VkImageCopy *regions);
void vk_texpack_upload(GuestImage *source, GuestImage *destination, const VkImageCopy *regions);
/* Prompts and texture packs: what they made for the image is released. */
void vk_prompts_image_gone(GuestImage *image);
void vk_texpack_image_gone(GuestImage *image);
/* The picture's shape as the user chose it (1: the game's own) and the window's size
 * handed to it. */
float picture_shape(void);
void picture_window(uint32_t width, uint32_t height);

#ifdef __cplusplus
}
#endif
#endif
