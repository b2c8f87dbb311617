// Scaling's cost on the demo's frame: its render pass on a 1920x1080 target (the four
// quadrants, the thin quad and the square: six draws with their scissors), then one
// copy that reads the target, recorded through the guest's calls at factors 1.0 and
// 2.0. Recording alone gives the CPU time scaling adds to a frame; recording with the
// submission and its wait gives the whole frame on this device. Counters: blits per
// copy and twins made (both 0 at factor 1, where nothing extra runs).
#include "vk/device.h"
#include "vk/present.h"
#include "vk/scale.h"

#include "../tests/vk/image_info.h"

#include "dispatch.h"
#include "settings.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

uint64_t ptr(const void *p) { return (uint64_t)(uintptr_t)p; }

const char *kFrag = R"(#version 450
layout(push_constant) uniform P { vec4 colour; } p;
layout(location = 0) out vec4 o;
void main() { o = p.colour; })";

constexpr uint32_t W = 1920, H = 1080;

// Gives x0 after the call: the VkResult of a call that returns one, else whatever the
// first argument left there (a command buffer's address), so only the former is checked.
int32_t guest(GuestFn fn, std::initializer_list<uint64_t> args) {
    static GuestCpu cpu;
    int i = 0;
    for (uint64_t a : args) cpu.x[i++] = a;
    fn(&cpu);
    return (int32_t)cpu.x[0];
}
// A call that returns a VkResult: a failure ends the benchmark.
void guest_ok(GuestFn fn, std::initializer_list<uint64_t> args) {
    if (guest(fn, args) < 0) abort();
}
void guest(const char *name, std::initializer_list<uint64_t> args) { guest_ok(hle_lookup_impl(name), args); }

struct Scene {
    VkImage target, out;
    VkImageView view;
    VkRenderPass pass;
    VkFramebuffer fb;
    VkPipelineLayout layout;
    VkPipeline pipe;
    VkCommandBuffer cb;
};

VkImage guest_image(VkImageUsageFlags usage, bool linear) {
    VkImageCreateInfo ci =
        image_info_2d(VK_FORMAT_R8G8B8A8_UNORM, W, H, usage, linear ? VK_IMAGE_TILING_LINEAR : VK_IMAGE_TILING_OPTIMAL);
    VkImage img = VK_NULL_HANDLE;
    guest("vkCreateImage", {ptr(g_vk.dev), ptr(&ci), 0, ptr(&img)});
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(g_vk.dev, img, &req);
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size,
                               (uint32_t)vk_mem_type(req.memoryTypeBits, 0, 0)};
    VkDeviceMemory mem = VK_NULL_HANDLE;
    guest("vkAllocateMemory", {ptr(g_vk.dev), ptr(&ai), 0, ptr(&mem)});
    guest("vkBindImageMemory", {ptr(g_vk.dev), ptr(img), ptr(mem), 0});
    return img;
}

Scene &scene() {
    static Scene s = [] {
        Scene x = {};
        if (!vk_headless_init()) abort();
        x.target = guest_image(VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                   VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                               false);
        x.out = guest_image(VK_IMAGE_USAGE_TRANSFER_DST_BIT, true);
        VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        vi.image = x.target;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = VK_FORMAT_R8G8B8A8_UNORM;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        guest("vkCreateImageView", {ptr(g_vk.dev), ptr(&vi), 0, ptr(&x.view)});
        ColourPassInfo rp;
        colour_pass_info(&rp, VK_FORMAT_R8G8B8A8_UNORM, VK_ATTACHMENT_STORE_OP_STORE, VK_IMAGE_LAYOUT_UNDEFINED,
                         VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL);
        guest("vkCreateRenderPass", {ptr(g_vk.dev), ptr(&rp.info), 0, ptr(&x.pass)});
        VkFramebufferCreateInfo fi = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, x.pass, 1, &x.view, W, H, 1};
        guest("vkCreateFramebuffer", {ptr(g_vk.dev), ptr(&fi), 0, ptr(&x.fb)});
        VkPushConstantRange range = {VK_SHADER_STAGE_FRAGMENT_BIT, 0, 16};
        VkPipelineLayoutCreateInfo pl = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 0, nullptr, 1, &range};
        VK_CHECK(vkCreatePipelineLayout(g_vk.dev, &pl, nullptr, &x.layout));
        VkShaderModule vs = vk_glsl(vk_screen_vertex_glsl(), 0, "bench.vert"), fs = vk_glsl(kFrag, 1, "bench.frag");
        x.pipe = vk_screen_pipeline(x.layout, x.pass, vs, fs, VK_NULL_HANDLE);
        VkCommandBufferAllocateInfo ca = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, g_vk.pool,
                                          VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        VK_CHECK(vkAllocateCommandBuffers(g_vk.dev, &ca, &x.cb));
        return x;
    }();
    return s;
}

void record(Scene &s) {
    static const GuestFn begin = hle_lookup_impl("vkBeginCommandBuffer"),
                         begin_pass = hle_lookup_impl("vkCmdBeginRenderPass"),
                         set_viewport = hle_lookup_impl("vkCmdSetViewport"),
                         set_scissor = hle_lookup_impl("vkCmdSetScissor"), bind = hle_lookup_impl("vkCmdBindPipeline"),
                         push = hle_lookup_impl("vkCmdPushConstants"), draw = hle_lookup_impl("vkCmdDraw"),
                         end_pass = hle_lookup_impl("vkCmdEndRenderPass"), copy = hle_lookup_impl("vkCmdCopyImage");
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    VkClearValue clear = {};
    VkRenderPassBeginInfo rb = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, s.pass, s.fb, {{0, 0}, {W, H}}, 1,
                                &clear};
    VkViewport v = {0, 0, W, H, 0, 1};
    VkRect2D scissors[6] = {{{0, 0}, {W / 2, H / 2}},     {{W / 2, 0}, {W / 2, H / 2}}, {{0, H / 2}, {W / 2, H / 2}},
                            {{W / 2, H / 2}, {W / 2, H / 2}}, {{0, 0}, {W, H}},             {{40, 508}, {64, 64}}};
    float colour[4] = {1, 0, 0, 1};
    VkImageCopy region = {{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {0, 0, 0}, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
                          {0, 0, 0}, {W, H, 1}};
    vkResetCommandBuffer(s.cb, 0);
    guest_ok(begin, {ptr(s.cb), ptr(&bi)});
    guest(begin_pass, {ptr(s.cb), ptr(&rb), VK_SUBPASS_CONTENTS_INLINE});
    guest(set_viewport, {ptr(s.cb), 0, 1, ptr(&v)});
    guest(bind, {ptr(s.cb), VK_PIPELINE_BIND_POINT_GRAPHICS, ptr(s.pipe)});
    for (const VkRect2D &r : scissors) {
        guest(set_scissor, {ptr(s.cb), 0, 1, ptr(&r)});
        guest(push, {ptr(s.cb), ptr(s.layout), VK_SHADER_STAGE_FRAGMENT_BIT, 0, 16, ptr(colour)});
        guest(draw, {ptr(s.cb), 3, 1, 0, 0});
    }
    guest(end_pass, {ptr(s.cb)});
    guest(copy, {ptr(s.cb), ptr(s.target), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, ptr(s.out),
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, ptr(&region)});
    VK_CHECK(vkEndCommandBuffer(s.cb));
}

// Arg: the factor in tenths; arg 2: 1 to submit each frame and wait for it.
void BM_DemoFrame(benchmark::State &state) {
    Scene &s = scene();
    g_settings.resolution_mode = 0;
    float f = (float)state.range(0) / 10.0f;
    vk_scale_set(1920.0f * f, 1080.0f * f);
    bool submit = state.range(1) != 0;
    record(s); // the twins of this factor are made here, outside the measurement
    VkScaleCounts before = vk_scale_counts();
    for (auto _ : state) {
        record(s);
        if (submit) {
            VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &s.cb};
            guest("vkQueueSubmit", {ptr(g_vk.queue), 1, ptr(&si), 0});
            vk_idle();
        }
    }
    VkScaleCounts after = vk_scale_counts();
    state.counters["blits_per_copy"] = (double)(after.blits - before.blits) / (double)state.iterations();
    state.counters["twins_made"] = (double)after.twins_made;
}
BENCHMARK(BM_DemoFrame)
    ->Args({10, 0}) // factor 1 first: once twins exist they stay, at any factor
    ->Args({10, 1})
    ->Args({20, 0})
    ->Args({20, 1})
    ->ArgNames({"factor_x10", "submit"})
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
