// Recording cost: 5,000 draws, pipeline binds and descriptor updates a frame recorded
// through the guest's calls beside the same loop made on Vulkan directly, and the guest's
// loop again with texture packs in the data root and the texture a pack replaces in the
// descriptor (packs are indexed once a process: this case runs after the ones without
// them, which therefore stand for a game with no packs); and the
// present's deadline error (wake-up minus deadline) at the median and 99th percentile
// over 600 paced frames on the real clock.
#include "vk/commands.h"
#include "vk/device.h"
#include "vk/present.h"
#include "vk/texpack.h"

#include "../tests/vk/guest_upload.h"
#include "input/game.h"
#include "ui/mods.h"

#include "bench_vk_scene.h"
#include "dispatch.h"
#include "plat.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kDraws = 5000;

// One frame: begin, a pass, `kDraws` of (bind, descriptor update, draw), end.
void frame(bool through_guest, benchmark::State &state) {
    Scene &s = scene();
    VkCommandBuffer cb = s.cb;
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    VkClearValue clear = {};
    VkRenderPassBeginInfo rb = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, s.pass, s.fb, {{0, 0}, {64, 64}}, 1,
                                &clear};
    VkViewport v = {0, 0, 64, 64, 0, 1};
    VkRect2D r = {{0, 0}, {64, 64}};
    VkDescriptorImageInfo ii = {VK_NULL_HANDLE, s.view, VK_IMAGE_LAYOUT_GENERAL};
    VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, s.set, 0, 0, 1,
                              VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, &ii};
    int updates = state.range(0);
    GuestFn begin = hle_lookup_impl("vkBeginCommandBuffer"), begin_pass = hle_lookup_impl("vkCmdBeginRenderPass"),
            set_viewport = hle_lookup_impl("vkCmdSetViewport"), set_scissor = hle_lookup_impl("vkCmdSetScissor"),
            bind = hle_lookup_impl("vkCmdBindPipeline"), update = hle_lookup_impl("vkUpdateDescriptorSets"),
            draw = hle_lookup_impl("vkCmdDraw"), end_pass = hle_lookup_impl("vkCmdEndRenderPass");
    for (auto _ : state) {
        vkResetCommandBuffer(cb, 0);
        if (through_guest) {
            guest(begin, {ptr(cb), ptr(&bi)});
            guest(begin_pass, {ptr(cb), ptr(&rb), VK_SUBPASS_CONTENTS_INLINE});
            guest(set_viewport, {ptr(cb), 0, 1, ptr(&v)});
            guest(set_scissor, {ptr(cb), 0, 1, ptr(&r)});
            for (int i = 0; i < kDraws; i++) {
                guest(bind, {ptr(cb), VK_PIPELINE_BIND_POINT_GRAPHICS, ptr(s.pipe)});
                if (updates) guest(update, {ptr(g_vk.dev), 1, ptr(&w), 0, 0});
                guest(draw, {ptr(cb), 3, 1, 0, 0});
            }
            guest(end_pass, {ptr(cb)});
        } else {
            vkBeginCommandBuffer(cb, &bi);
            vkCmdBeginRenderPass(cb, &rb, VK_SUBPASS_CONTENTS_INLINE);
            vkCmdSetViewport(cb, 0, 1, &v);
            vkCmdSetScissor(cb, 0, 1, &r);
            for (int i = 0; i < kDraws; i++) {
                vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s.pipe);
                if (updates) vkUpdateDescriptorSets(g_vk.dev, 1, &w, 0, nullptr);
                vkCmdDraw(cb, 3, 1, 0, 0);
            }
            vkCmdEndRenderPass(cb);
        }
        vkEndCommandBuffer(cb);
    }
    state.SetItemsProcessed(state.iterations() * kDraws);
}

void BM_FrameDirect(benchmark::State &state) { frame(false, state); }
void BM_FrameGuest(benchmark::State &state) { frame(true, state); }
BENCHMARK(BM_FrameDirect)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameGuest)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A data root of its own with one pack whose picture replaces the scene's texture: the
// game's upload into it is matched and loaded before the frames are recorded.
bool packs_in_place(const Scene &s) {
    std::vector<uint8_t> game(64 * 64 * 4), encoded(wii_tex_size(6, 64, 64)), pack(64 * 64 * 4, 0x80);
    for (size_t i = 0; i < game.size(); i++) game[i] = (uint8_t)(i * 7);
    wii_tex_encode(6, game.data(), 64, 64, encoded.data());
    char root[] = "/tmp/quill_bench_XXXXXX", name[128];
    if (!mkdtemp(root)) return false;
    std::filesystem::create_directories(std::string(root) + "/mods/twd2/pack");
    snprintf(name, sizeof name, "%s/mods/twd2/pack/tex1_64x64_%016llx_6.png", root,
             (unsigned long long)texpack_xxh64(encoded.data(), encoded.size()));
    std::filesystem::path before = std::filesystem::current_path();
    if (!vk_save_png(name, pack.data(), 64, 64) || chdir(root) != 0) return false;
    game_select("twd2");
    mods_scan();
    GuestUpload u = guest_upload_make(game, 64, 64);
    VkImageCopy r = guest_upload_whole(64, 64);
    vk_texpack_upload(u.src, u.dst, &r);
    // The scene's view is the game's view of the matched texture.
    auto *view = (GuestImageView *)vk_guest_record_new(GUEST_KIND_VIEW, sizeof(GuestImageView));
    view->image_rec = (GuestImage *)vk_guest_hold(u.dst_handle, GUEST_KIND_IMAGE);
    view->info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vk_guest_put_record((uint64_t)s.view, view);
    for (int i = 0; i < 500 && !vk_texpack_view((uint64_t)s.view); i++) usleep(10000);
    // Loaded once and for all: the folder is not needed any more.
    bool loaded = vk_texpack_view((uint64_t)s.view) != VK_NULL_HANDLE;
    std::filesystem::current_path(before);
    std::filesystem::remove_all(root);
    return loaded;
}

void BM_FrameGuestWithPacks(benchmark::State &state) {
    static bool ready = packs_in_place(scene());
    if (!ready) {
        state.SkipWithError("the pack's picture didn't load");
        return;
    }
    frame(true, state);
}
BENCHMARK(BM_FrameGuestWithPacks)->Arg(1)->Unit(benchmark::kMicrosecond);

// ---- Deadline error ------------------------------------------------------------------------------

std::vector<int64_t> s_errors;
void measured_sleep(uint64_t deadline) {
    plat_sleep_until_ns(deadline);
    s_errors.push_back((int64_t)(plat_now_ns() - deadline));
}

void BM_PresentDeadlineError(benchmark::State &state) {
    scene();
    uint64_t swapchain = 0;
    VkSwapchainCreateInfoKHR ci = {VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    ci.minImageCount = 3;
    ci.imageFormat = VK_FORMAT_R8G8B8A8_SRGB;
    ci.imageExtent = {64, 36};
    ci.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    guest("vkCreateSwapchainKHR", {ptr(g_vk.dev), ptr(&ci), 0, ptr(&swapchain)});
    vk_present_clock(nullptr, measured_sleep);
    for (auto _ : state) {
        s_errors.clear();
        for (uint32_t i = 0; i < 600; i++) {
            uint32_t index = 0;
            guest("vkAcquireNextImageKHR", {ptr(g_vk.dev), swapchain, ~0ull, 0, 0, ptr(&index)});
            VkPresentInfoKHR pi = {VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
            pi.swapchainCount = 1;
            pi.pSwapchains = reinterpret_cast<const VkSwapchainKHR *>(&swapchain);
            pi.pImageIndices = &index;
            guest("vkQueuePresentKHR", {ptr(g_vk.queue), ptr(&pi)});
        }
    }
    vk_present_clock(nullptr, nullptr);
    std::vector<int64_t> e(s_errors.begin() + 1, s_errors.end()); // the first starts the grid
    std::sort(e.begin(), e.end());
    state.counters["median_us"] = (double)e[e.size() / 2] / 1e3;
    state.counters["p99_us"] = (double)e[e.size() * 99 / 100] / 1e3;
    state.counters["max_us"] = (double)e.back() / 1e3;
}
BENCHMARK(BM_PresentDeadlineError)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
