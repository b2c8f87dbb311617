// The create infos the device tests and the graphics benchmarks make their targets
// from: a plain 2D image (one level, one layer, one sample, exclusive, UNDEFINED at
// the start) of a size, format, usage and tiling, and a pass of one colour attachment.
#pragma once

#include <cstdint>
#include <vulkan/vulkan.h>

inline VkImageCreateInfo image_info_2d(VkFormat format, uint32_t w, uint32_t h, VkImageUsageFlags usage,
                                       VkImageTiling tiling = VK_IMAGE_TILING_OPTIMAL) {
    VkImageCreateInfo ci = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = format;
    ci.extent = {w, h, 1};
    ci.mipLevels = ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = tiling;
    ci.usage = usage;
    return ci;
}

// One subpass drawing into one colour attachment that is cleared at the start, used in
// the subpass as `used`. The parts are kept together so the info's pointers stay good.
struct ColourPassInfo {
    VkAttachmentDescription att;
    VkAttachmentReference ref;
    VkSubpassDescription sub;
    VkRenderPassCreateInfo info;
};

inline void colour_pass_info(ColourPassInfo *p, VkFormat format, VkAttachmentStoreOp store, VkImageLayout initial,
                             VkImageLayout final_layout, VkImageLayout used) {
    p->att = {0, format, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_CLEAR, store, VK_ATTACHMENT_LOAD_OP_DONT_CARE,
              VK_ATTACHMENT_STORE_OP_DONT_CARE, initial, final_layout};
    p->ref = {0, used};
    p->sub = {0, VK_PIPELINE_BIND_POINT_GRAPHICS, 0, nullptr, 1, &p->ref};
    p->info = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO, nullptr, 0, 1, &p->att, 1, &p->sub};
}
