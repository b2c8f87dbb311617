// Until scaling and the frame tape exist: nothing is made for a guest object, so
// nothing is released, and no tape is kept.
#include "vk/later.h"

void vk_scale_image_gone(GuestImage *) {}
void vk_scale_view_gone(GuestImageView *) {}
void vk_scale_framebuffer_gone(GuestFramebuffer *) {}
bool tape_on(void) { return false; }
void tape_submit(uint32_t, const VkSubmitInfo *) {}
void tape_layout_made(VkDescriptorSetLayout, const VkDescriptorSetLayoutCreateInfo *) {}
void tape_set_made(VkDescriptorSet, VkDescriptorSetLayout) {}
