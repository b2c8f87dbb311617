// Until scaling exists: nothing is made for a guest object, so nothing is released.
#include "vk/later.h"

void vk_scale_image_gone(GuestImage *) {}
void vk_scale_view_gone(GuestImageView *) {}
void vk_scale_framebuffer_gone(GuestFramebuffer *) {}
VkFramebuffer vk_scale_framebuffer(VkFramebuffer framebuffer, float *sx, float *sy) {
    *sx = *sy = 1.0f;
    return framebuffer;
}
VkImageView vk_scale_view(VkImageView view) { return view; }
void vk_scale_copy_from(VkCommandBuffer, VkImage) {}
void vk_scale_copy_to(VkCommandBuffer, VkImage) {}
