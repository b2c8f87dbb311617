// A colour target drawn into through the guest's own calls: an RGBA8 image in device
// memory, its view, a one-subpass pass that clears it and a framebuffer. Needs the
// device (vk_headless_init); shared by the recording and tape tests.
#pragma once

#include "vk/device.h"

#include "hle_call.h"
#include "image_info.h"

#include <gtest/gtest.h>

struct GuestPass {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkRenderPass pass = VK_NULL_HANDLE;
    VkFramebuffer fb = VK_NULL_HANDLE;
};

inline uint64_t guest_pass_ptr(const void *p) { return (uint64_t)(uintptr_t)p; }
inline int guest_pass_result(const GuestCpu &cpu) { return (int)(int32_t)cpu.x[0]; }

// An optimal RGBA8 image bound to device memory of its own, made through the calls.
inline VkImage guest_pass_image(uint32_t w, uint32_t h, VkImageUsageFlags usage, VkDeviceMemory *mem) {
    auto ptr = guest_pass_ptr;
    VkImageCreateInfo ci = image_info_2d(VK_FORMAT_R8G8B8A8_UNORM, w, h, usage);
    VkImage img = VK_NULL_HANDLE;
    EXPECT_EQ(guest_pass_result(call_replaced("vkCreateImage", {ptr(g_vk.dev), ptr(&ci), 0, ptr(&img)})), VK_SUCCESS);
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(g_vk.dev, img, &req);
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size,
                               (uint32_t)vk_mem_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0)};
    EXPECT_EQ(guest_pass_result(call_replaced("vkAllocateMemory", {ptr(g_vk.dev), ptr(&ai), 0, ptr(mem)})), VK_SUCCESS);
    EXPECT_EQ(guest_pass_result(call_replaced("vkBindImageMemory", {ptr(g_vk.dev), ptr(img), ptr(*mem), 0})),
              VK_SUCCESS);
    return img;
}

// The guest's pass: cleared, not stored, left for presenting; the rewrite stores it in
// GENERAL.
inline void guest_pass_make(GuestPass *p, uint32_t w, uint32_t h, VkImageUsageFlags usage) {
    auto ptr = guest_pass_ptr;
    p->image = guest_pass_image(w, h, usage, &p->memory);
    VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = p->image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = VK_FORMAT_R8G8B8A8_UNORM;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    ASSERT_EQ(guest_pass_result(call_replaced("vkCreateImageView", {ptr(g_vk.dev), ptr(&vi), 0, ptr(&p->view)})),
              VK_SUCCESS);
    ColourPassInfo rp;
    colour_pass_info(&rp, VK_FORMAT_R8G8B8A8_UNORM, VK_ATTACHMENT_STORE_OP_DONT_CARE, VK_IMAGE_LAYOUT_UNDEFINED,
                     VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    ASSERT_EQ(guest_pass_result(call_replaced("vkCreateRenderPass", {ptr(g_vk.dev), ptr(&rp.info), 0, ptr(&p->pass)})),
              VK_SUCCESS);
    VkFramebufferCreateInfo fi = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, p->pass, 1, &p->view, w, h, 1};
    ASSERT_EQ(guest_pass_result(call_replaced("vkCreateFramebuffer", {ptr(g_vk.dev), ptr(&fi), 0, ptr(&p->fb)})),
              VK_SUCCESS);
}

inline void guest_pass_free(GuestPass *p) {
    auto ptr = guest_pass_ptr;
    call_replaced("vkDestroyFramebuffer", {ptr(g_vk.dev), ptr(p->fb), 0});
    call_replaced("vkDestroyRenderPass", {ptr(g_vk.dev), ptr(p->pass), 0});
    call_replaced("vkDestroyImageView", {ptr(g_vk.dev), ptr(p->view), 0});
    call_replaced("vkDestroyImage", {ptr(g_vk.dev), ptr(p->image), 0});
    call_replaced("vkFreeMemory", {ptr(g_vk.dev), ptr(p->memory), 0});
    *p = GuestPass{};
}
