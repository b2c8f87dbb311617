// The graphics benchmarks' scene: a 64x64 target with its pass (made through the
// guest's call, so it has its LOAD twin), a pipeline drawing a textured triangle with
// one combined-image-sampler set and 32 bytes of push constants (the set layout and set
// made through the guest's calls, so they have their shadows), and a command buffer;
// and calling a replacement the way generated code does.
#pragma once

#include "vk/device.h"
#include "vk/present.h"

#include "../tests/vk/image_info.h"

#include "dispatch.h"

#include <cstdint>
#include <cstdlib>
#include <initializer_list>

namespace {

// Builds one small Vulkan scene on first use and hands the same one to later callers. scene makes
// most objects with direct Vulkan calls, but sends the render pass, the set layout and the set
// through guest, which puts 64-bit arguments into the x registers in order; ptr turns addresses
// into such arguments. Results come back through out-pointers into the Scene, where later steps
// read them. The unnamed namespace gives each source file that includes this its own scene.
uint64_t ptr(const void *p) { return (uint64_t)(uintptr_t)p; }

const char *kFrag = R"(#version 450
layout(set = 0, binding = 0) uniform sampler2D t;
layout(location = 0) out vec4 o;
void main() { o = texture(t, vec2(0.5)); })";

// Nothing here destroys these handles; they are kept until the process ends.
struct Scene {
    VkImage image;
    VkDeviceMemory mem;
    VkImageView view;
    VkRenderPass pass;
    VkFramebuffer fb;
    VkDescriptorSetLayout set_layout;
    VkPipelineLayout layout;
    VkPipeline pipe;
    VkDescriptorPool pool;
    VkDescriptorSet set;
    VkCommandBuffer cb;
};

// Generated code calls a replacement through its address: looked up once per name here.
void guest(GuestFn fn, std::initializer_list<uint64_t> args) {
    // One static cpu serves all calls, so only one thread may call at a time, and registers past
    // the given arguments are not reset between calls.
    static GuestCpu cpu;
    int i = 0;
    for (uint64_t a : args) cpu.x[i++] = a;
    fn(&cpu);
}
// Looks the name up on each call; a timed loop can do the lookup beforehand and pass the GuestFn
// instead.
void guest(const char *name, std::initializer_list<uint64_t> args) { guest(hle_lookup_impl(name), args); }

Scene &scene() {
    static Scene s = [] {
        Scene x = {};
        if (!vk_headless_init()) abort();
        VkImageCreateInfo ci = image_info_2d(VK_FORMAT_R8G8B8A8_UNORM, 64, 64,
                                             VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
        VK_CHECK(vkCreateImage(g_vk.dev, &ci, nullptr, &x.image));
        VkMemoryRequirements req;
        vkGetImageMemoryRequirements(g_vk.dev, x.image, &req);
        VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size,
                                   (uint32_t)vk_mem_type(req.memoryTypeBits, 0, 0)};
        VK_CHECK(vkAllocateMemory(g_vk.dev, &ai, nullptr, &x.mem));
        // Vulkan wants memory bound to the image before a view of it is made.
        VK_CHECK(vkBindImageMemory(g_vk.dev, x.image, x.mem, 0));
        VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        vi.image = x.image;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = ci.format;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VK_CHECK(vkCreateImageView(g_vk.dev, &vi, nullptr, &x.view));
        // Starting from UNDEFINED lets the pass begin on the fresh image with no barrier first, at
        // the price of not keeping old contents.
        ColourPassInfo rp;
        colour_pass_info(&rp, ci.format, VK_ATTACHMENT_STORE_OP_STORE, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL,
                         VK_IMAGE_LAYOUT_GENERAL);
        guest("vkCreateRenderPass", {ptr(g_vk.dev), ptr(&rp.info), 0, ptr(&x.pass)});
        VkFramebufferCreateInfo fi = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, x.pass, 1, &x.view, 64, 64, 1};
        VK_CHECK(vkCreateFramebuffer(g_vk.dev, &fi, nullptr, &x.fb));
        VkSampler sampler = vk_linear_sampler();
        // The sampler is immutable, a part of the layout, so a write to the set only has to supply
        // the view and its image layout.
        VkDescriptorSetLayoutBinding b = {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT,
                                          &sampler};
        VkDescriptorSetLayoutCreateInfo li = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 1, &b};
        guest("vkCreateDescriptorSetLayout", {ptr(g_vk.dev), ptr(&li), 0, ptr(&x.set_layout)});
        // kFrag reads no push constants; the range is there so that a caller may push up to 32
        // bytes to the fragment stage.
        VkPushConstantRange push = {VK_SHADER_STAGE_FRAGMENT_BIT, 0, 32};
        VkPipelineLayoutCreateInfo pl = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 1, &x.set_layout, 1,
                                         &push};
        VK_CHECK(vkCreatePipelineLayout(g_vk.dev, &pl, nullptr, &x.layout));
        VkShaderModule vs = vk_glsl(vk_screen_vertex_glsl(), 0, "bench.vert"), fs = vk_glsl(kFrag, 1, "bench.frag");
        x.pipe = vk_screen_pipeline(x.layout, x.pass, vs, fs, VK_NULL_HANDLE);
        // Room for exactly one set with one descriptor; a second set would need a larger pool.
        VkDescriptorPoolSize size = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1};
        VkDescriptorPoolCreateInfo di = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr, 0, 1, 1, &size};
        VK_CHECK(vkCreateDescriptorPool(g_vk.dev, &di, nullptr, &x.pool));
        VkDescriptorSetAllocateInfo sa = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr, x.pool, 1,
                                          &x.set_layout};
        // No image is written to the set here, so a caller must update it before drawing with it.
        guest("vkAllocateDescriptorSets", {ptr(g_vk.dev), ptr(&sa), ptr(&x.set)});
        VkCommandBufferAllocateInfo ca = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, g_vk.pool,
                                          VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        VK_CHECK(vkAllocateCommandBuffers(g_vk.dev, &ca, &x.cb));
        return x;
    }();
    return s;
}

} // namespace
