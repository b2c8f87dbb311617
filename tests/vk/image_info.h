// The create info of a plain 2D image (one level, one layer, one sample, exclusive,
// UNDEFINED at the start) of a size, format, usage and tiling: what the device tests
// and the graphics benchmarks make their images from.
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
