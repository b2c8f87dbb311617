/* Frame generation's late list: guest images, views and framebuffers that the guest
 * destroyed (and the memory they were bound to) are destroyed 8 presents later, when
 * no frame in flight can still use them. The rest of frame generation comes later;
 * its gone hooks already hand the records' shadows to the list. */
#ifndef QUILL_VK_BETWEEN_H
#define QUILL_VK_BETWEEN_H

#include <stdbool.h>
#include <stdint.h>
#include <vulkan/vulkan.h>

#include "vk/guest_map.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Presents an object waits on the list. */
#define BETWEEN_LATE_PRESENTS 8

/* Host objects of the guest onto the list (each may be null; all null adds nothing). */
void between_late(VkImage image, VkImageView view, VkFramebuffer framebuffer);
/* An image onto the list with the memory it was bound to, so that freeing that memory
 * waits for it. */
void between_late_image(VkImage image, VkDeviceMemory bound);
/* The guest freed `memory`: true when an image on the list is bound to it, and the
 * memory then waits on the list too (freed after the image); false: free it now. */
bool between_late_memory(VkDeviceMemory memory);
/* Once per present: destroys what waited 8 presents (objects first, then memory). */
void between_sweep(void);
/* The same at a given present count (the count seam for tests). */
void between_sweep_at(uint64_t present_count);
/* Entries waiting now. */
uint32_t between_late_count(void);

/* The record's shadow objects go to the list. */
void between_image_gone(GuestImage *image);
void between_view_gone(GuestImageView *view);
void between_framebuffer_gone(GuestFramebuffer *framebuffer);

#ifdef __cplusplus
}
#endif
#endif
