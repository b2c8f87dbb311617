// Until scaling and the frame tape exist: nothing is made for a guest object, so
// nothing is released, and no tape is kept.
#include "vk/later.h"
#include "vk/texpack.h"

void vk_scale_image_gone(GuestImage *) {}
void vk_scale_view_gone(GuestImageView *) {}
void vk_scale_framebuffer_gone(GuestFramebuffer *) {}
VkFramebuffer vk_scale_framebuffer(VkFramebuffer framebuffer, float *sx, float *sy) {
    *sx = *sy = 1.0f;
    return framebuffer;
}
// Scaling's own answers a texture pack's view first, as this one does.
VkImageView vk_scale_view(VkImageView view) {
    VkImageView pack = vk_texpack_view((uint64_t)view);
    return pack ? pack : view;
}
void vk_scale_copy_from(VkCommandBuffer, VkImage) {}
void vk_scale_copy_to(VkCommandBuffer, VkImage) {}
void tape_begin(VkCommandBuffer) {}
bool tape_on(void) { return false; }
void tape_submit(uint32_t, const VkSubmitInfo *) {}
void tape_layout_made(VkDescriptorSetLayout, const VkDescriptorSetLayoutCreateInfo *) {}
void tape_set_made(VkDescriptorSet, VkDescriptorSetLayout) {}
