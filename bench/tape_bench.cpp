// Taping's cost on the demo's frame, recorded through the guest's calls with taping on
// and off: begin, a pass, a viewport, a pipeline and a set bound, then five draws of a
// scissor, 32 bytes of push constants and a triangle (the four quadrants and the
// square), the end; with taping on, the frame's submission joins the tape and the
// present takes and empties it. The host submission itself, the same either way, is
// left out. A second pair does the same with 500 such draws a frame.
#include "vk/tape.h"

#include "bench_vk_scene.h"

#include <benchmark/benchmark.h>

namespace {

void BM_TapeDemoFrame(benchmark::State &state) {
    Scene &s = scene();
    bool taping = state.range(0) != 0;
    int draws = (int)state.range(1);
    tape_override(taping ? 1 : 0);
    VkCommandBuffer cb = s.cb;
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    VkClearValue clear = {};
    VkRenderPassBeginInfo rb = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, s.pass, s.fb, {{0, 0}, {64, 64}}, 1,
                                &clear};
    VkViewport v = {0, 0, 64, 64, 0, 1};
    VkRect2D quads[5] = {{{0, 0}, {32, 32}}, {{32, 0}, {32, 32}}, {{0, 32}, {32, 32}}, {{32, 32}, {32, 32}},
                         {{16, 16}, {16, 16}}};
    float colours[5][8] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 1, 1}, {0, 0, 0, 1, 16, 16, 1}};
    VkDescriptorImageInfo ii = {VK_NULL_HANDLE, s.view, VK_IMAGE_LAYOUT_GENERAL};
    VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, s.set, 0, 0, 1,
                              VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, &ii};
    guest("vkUpdateDescriptorSets", {ptr(g_vk.dev), 1, ptr(&w), 0, 0});
    GuestFn begin = hle_lookup_impl("vkBeginCommandBuffer"), begin_pass = hle_lookup_impl("vkCmdBeginRenderPass"),
            set_viewport = hle_lookup_impl("vkCmdSetViewport"), set_scissor = hle_lookup_impl("vkCmdSetScissor"),
            bind = hle_lookup_impl("vkCmdBindPipeline"), bind_sets = hle_lookup_impl("vkCmdBindDescriptorSets"),
            push = hle_lookup_impl("vkCmdPushConstants"), draw = hle_lookup_impl("vkCmdDraw"),
            end_pass = hle_lookup_impl("vkCmdEndRenderPass");
    VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &cb};
    for (auto _ : state) {
        vkResetCommandBuffer(cb, 0);
        guest(begin, {ptr(cb), ptr(&bi)});
        guest(begin_pass, {ptr(cb), ptr(&rb), VK_SUBPASS_CONTENTS_INLINE});
        guest(set_viewport, {ptr(cb), 0, 1, ptr(&v)});
        guest(bind, {ptr(cb), VK_PIPELINE_BIND_POINT_GRAPHICS, ptr(s.pipe)});
        guest(bind_sets, {ptr(cb), VK_PIPELINE_BIND_POINT_GRAPHICS, ptr(s.layout), 0, 1, ptr(&s.set), 0, 0});
        for (int i = 0; i < draws; i++) {
            guest(set_scissor, {ptr(cb), 0, 1, ptr(&quads[i % 5])});
            guest(push, {ptr(cb), ptr(s.layout), VK_SHADER_STAGE_FRAGMENT_BIT, 0, 32, ptr(colours[i % 5])});
            guest(draw, {ptr(cb), 3, 1, 0, 0});
        }
        guest(end_pass, {ptr(cb)});
        vkEndCommandBuffer(cb);
        if (taping) {
            tape_submit(1, &si);
            benchmark::DoNotOptimize(tape_present());
            tape_done();
        }
    }
    tape_override(-1);
    state.SetItemsProcessed(state.iterations() * draws);
}

BENCHMARK(BM_TapeDemoFrame)->ArgNames({"taping", "draws"})->ArgsProduct({{0, 1}, {5, 500}})->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
