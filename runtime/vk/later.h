/* What the guest object calls tell the graphics parts that come later: scaling's
 * twins, texture packs and prompt replacement (the frame tape has its own header,
 * vk/tape.h). Until each arrives its stand-in does nothing
 * (runtime/standins/graphics_standins.cpp). */
#ifndef QUILL_VK_LATER_H
#define QUILL_VK_LATER_H

#include <stdbool.h>
#include <stdint.h>
#include <vulkan/vulkan.h>

#include "vk/guest_map.h"
#include "vk/tape.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Scaling: the record's twins are released. */
void vk_scale_image_gone(GuestImage *image);
void vk_scale_view_gone(GuestImageView *view);
void vk_scale_framebuffer_gone(GuestFramebuffer *framebuffer);
/* Scaling: the framebuffer to begin and its factors, the view a descriptor shows, and
 * the blits around a copy that reads or writes a scaled image. */
VkFramebuffer vk_scale_framebuffer(VkFramebuffer framebuffer, float *sx, float *sy);
VkImageView vk_scale_view(VkImageView view);
void vk_scale_copy_from(VkCommandBuffer cb, VkImage image);
void vk_scale_copy_to(VkCommandBuffer cb, VkImage image);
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
