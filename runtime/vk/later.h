/* What the guest object calls tell the graphics parts that come later: scaling's
 * twins, the frame tape, texture packs and prompt replacement. Until each arrives its
 * stand-in does nothing (runtime/standins/graphics_standins.cpp). */
#ifndef QUILL_VK_LATER_H
#define QUILL_VK_LATER_H

#include <stdbool.h>
#include <stdint.h>
#include <vulkan/vulkan.h>

#include "vk/guest_map.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Scaling: the record's twins are released. */
void vk_scale_image_gone(GuestImage *image);
void vk_scale_view_gone(GuestImageView *view);
void vk_scale_framebuffer_gone(GuestFramebuffer *framebuffer);
/* Prompts and texture packs: what they made for the image is released. */
void vk_prompts_image_gone(GuestImage *image);
void vk_texpack_image_gone(GuestImage *image);
/* The frame tape: on, a submission, a set layout and a set made. */
bool tape_on(void);
void tape_submit(uint32_t count, const VkSubmitInfo *submits);
void tape_layout_made(VkDescriptorSetLayout layout, const VkDescriptorSetLayoutCreateInfo *info);
void tape_set_made(VkDescriptorSet set, VkDescriptorSetLayout layout);

#ifdef __cplusplus
}
#endif
#endif
