// Until the frame tape exists: no tape is kept.
#include "vk/later.h"

void tape_begin(VkCommandBuffer) {}
bool tape_on(void) { return false; }
void tape_submit(uint32_t, const VkSubmitInfo *) {}
void tape_layout_made(VkDescriptorSetLayout, const VkDescriptorSetLayoutCreateInfo *) {}
void tape_set_made(VkDescriptorSet, VkDescriptorSetLayout) {}
