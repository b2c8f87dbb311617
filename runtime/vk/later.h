/* What the guest object calls tell the graphics parts that come later: the frame
 * tape, texture packs and prompt replacement (scaling's calls are in vk/scale.h). Until
 * each arrives its stand-in does nothing (runtime/standins/graphics_standins.cpp). */
#ifndef QUILL_VK_LATER_H
#define QUILL_VK_LATER_H

#include <stdbool.h>
#include <stdint.h>
#include <vulkan/vulkan.h>

#include "vk/guest_map.h"
#include "vk/scale.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Prompts and texture packs: an upload from a linear image into a texture. */
void vk_prompts_upload(GuestImage *source, GuestImage *destination, const VkImageCopy *regions);
void vk_texpack_upload(GuestImage *source, GuestImage *destination, const VkImageCopy *regions);
/* Prompts and texture packs: what they made for the image is released. */
void vk_prompts_image_gone(GuestImage *image);
void vk_texpack_image_gone(GuestImage *image);
/* The frame tape: on, a submission, a set layout and a set made. */
bool tape_on(void);
void tape_begin(VkCommandBuffer cb);
void tape_submit(uint32_t count, const VkSubmitInfo *submits);
void tape_layout_made(VkDescriptorSetLayout layout, const VkDescriptorSetLayoutCreateInfo *info);
void tape_set_made(VkDescriptorSet set, VkDescriptorSetLayout layout);
/* The picture's shape as the user chose it (1: the game's own) and the window's size
 * handed to it. */
float picture_shape(void);
void picture_window(uint32_t width, uint32_t height);

#ifdef __cplusplus
}
#endif
#endif
