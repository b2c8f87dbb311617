// Resolution scaling: the factor table as a pure function of the device's largest
// dimension; on the device (under the validation layer where it is installed), guest
// framebuffers twinned or left alone, content carried around the game's copies, the
// pool's reuse rule, formats that cannot be filtered or blitted, and twin handles that
// come back. The window case (the demo's thin quad in a 3840x2160 window) is in
// tests/program/demo_play_test.cpp.
#include "vk/scale.h"

#include "vk/commands.h"
#include "vk/device.h"
#include "vk/guest_map.h"
#include "vk/present.h"

#include "flat_colour.h"
#include "hle_call.h"
#include "image_info.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

uint64_t ptr(const void *p) { return (uint64_t)(uintptr_t)p; }
int result(const GuestCpu &cpu) { return (int)(int32_t)cpu.x[0]; }
GuestCpu call(const char *symbol, std::initializer_list<uint64_t> args) { return call_replaced(symbol, args); }

// ---- Factors ---------------------------------------------------------------------------------------

TEST(ScaleRules, FactorTable) {
    struct {
        const char *what;
        int32_t mode, lines;
        double env;
        float pw, ph;
        uint32_t max_dim;
        float sx, sy;
    } cases[] = {
        {"match at 3840x2160", 0, 2160, 0, 3840, 2160, 16384, 2.0f, 2.0f},
        {"50% at 3840x2160", 3, 2160, 0, 3840, 2160, 16384, 1.0f, 1.0f},
        {"75% at 3840x2160", 2, 2160, 0, 3840, 2160, 16384, 1.5f, 1.5f},
        {"1440p in a 4K window", 1, 1440, 0, 3840, 2160, 16384, 2560.0f / 1920, 1440.0f / 1080},
        {"a 21:9 picture keeps its shape", 0, 0, 0, 2520, 1080, 16384, 2520.0f / 1920, 1.0f},
        // 2160 lines under a limit of 4096: e = 3840 / 4096 and f = 1584 x 2 / 4096, both below 1.
        {"2160 lines, limit 4096", 1, 2160, 0, 3840, 2160, 4096, 2.0f, 2.0f},
        // 4320 lines: e = 1.875 is the larger, so 4096 x 2304.
        {"4320 lines, limit 4096", 1, 4320, 0, 7680, 4320, 4096, 4096.0f / 1920, 2304.0f / 1080},
        // f alone cuts a tall, narrow picture: 1584 x 4 / 4096 = 1.547.
        {"a narrow picture cut by f", 1, 4320, 0, 1000, 4320, 4096, 646.0f / 1920, 2793.0f / 1080},
        {"VXRECOMP_SCALE 0.1 meets the floor", 0, 2160, 0.1, 3840, 2160, 16384, 320.0f / 1920, 180.0f / 1080},
        {"VXRECOMP_SCALE over the setting", 3, 2160, 2.0, 3840, 2160, 16384, 2.0f, 2.0f},
        {"a tiny window meets the floor", 0, 2160, 0, 160, 90, 16384, 320.0f / 1920, 180.0f / 1080},
    };
    for (auto &c : cases) {
        float sx = 0, sy = 0;
        ASSERT_TRUE(vk_scale_pick(c.mode, c.lines, c.env, c.pw, c.ph, c.max_dim, &sx, &sy)) << c.what;
        EXPECT_NEAR(sx, c.sx, 1e-5) << c.what;
        EXPECT_NEAR(sy, c.sy, 1e-5) << c.what;
    }
    float sx = 7, sy = 7;
    for (float size : {0.0f, -5.0f, NAN}) {
        EXPECT_FALSE(vk_scale_pick(0, 0, 0, size, 1080, 16384, &sx, &sy)) << size;
        EXPECT_FALSE(vk_scale_pick(0, 0, 0, 1920, size, 16384, &sx, &sy)) << size;
    }
    EXPECT_EQ(sx, 7.0f) << "a picture without size changes nothing";
}

TEST(ScaleRules, PictureInTheWindow) {
    float pw, ph;
    vk_scale_picture(3840, 2160, 1920, 1080, 1.0f, &pw, &ph);
    EXPECT_FLOAT_EQ(pw, 3840);
    EXPECT_FLOAT_EQ(ph, 2160);
    vk_scale_picture(3000, 1000, 1920, 1080, 1.0f, &pw, &ph); // bars left and right
    EXPECT_NEAR(pw, 1777.78f, 0.01f);
    EXPECT_FLOAT_EQ(ph, 1000);
    vk_scale_picture(0, 0, 1920, 1080, 1.0f, &pw, &ph); // a window without size: the last size
    EXPECT_NEAR(pw, 1777.78f, 0.01f);
}

// ---- On the device --------------------------------------------------------------------------------------

constexpr uint32_t RED = 0xFF0000FF, GREEN = 0xFF00FF00, BLUE = 0xFFFF0000; // RGBA bytes, little-endian
constexpr VkFormat RGBA = VK_FORMAT_R8G8B8A8_UNORM;
constexpr VkImageUsageFlags TARGET = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                     VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;

uint64_t g_count = 100;
uint64_t test_count() { return g_count; }

VkFormatFeatureFlags g_taken = 0; // features the seam takes away from every format
VkFormatFeatureFlags fewer_features(VkFormat format, bool linear) {
    VkFormatProperties p = {};
    vkGetPhysicalDeviceFormatProperties(g_vk.phys, format, &p);
    return (linear ? p.linearTilingFeatures : p.optimalTilingFeatures) & ~g_taken;
}

struct Image {
    VkImage img = VK_NULL_HANDLE;
    VkDeviceMemory mem = VK_NULL_HANDLE;
    uint32_t w = 0, h = 0;
};

class Scale : public testing::Test {
  protected:
    std::vector<Image> images;
    std::vector<VkImageView> views;
    std::vector<VkFramebuffer> fbs;
    std::vector<VkRenderPass> passes;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipe = VK_NULL_HANDLE;
    VkRenderPass pipe_pass = VK_NULL_HANDLE;
    VkCommandBuffer cb = VK_NULL_HANDLE;

    void SetUp() override {
        // Every device test runs under the validation layer when it is installed: an
        // invalid twin framebuffer or a filter a format forbids is a message from it.
        setenv("VXRECOMP_VK_VALIDATION", "1", 1);
        ASSERT_TRUE(vk_headless_init()) << "no Vulkan device (mesa-vulkan-drivers)";
        vk_scale_reset();
        vk_scale_clock(test_count);
        vk_scale_format_seam(nullptr);
        g_count = 100;
        g_settings.resolution_mode = 0;
        VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, g_vk.pool,
                                          VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        ASSERT_EQ(vkAllocateCommandBuffers(g_vk.dev, &ai, &cb), VK_SUCCESS);
        pipe_pass = pass(RGBA);
        ASSERT_NO_FATAL_FAILURE(flat_colour_pipeline(pipe_pass, &layout, &pipe));
        testing::internal::CaptureStderr();
    }

    void TearDown() override {
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.find("VUID"), std::string::npos) << log;
        EXPECT_EQ(log.find("Validation"), std::string::npos) << log;
        if (!g_vk.dev) return;
        vk_idle();
        vkFreeCommandBuffers(g_vk.dev, g_vk.pool, 1, &cb);
        vkDestroyPipeline(g_vk.dev, pipe, nullptr);
        vkDestroyPipelineLayout(g_vk.dev, layout, nullptr);
        for (VkFramebuffer f : fbs) call("vkDestroyFramebuffer", {ptr(g_vk.dev), ptr(f), 0});
        for (VkImageView v : views) call("vkDestroyImageView", {ptr(g_vk.dev), ptr(v), 0});
        for (VkRenderPass p : passes) call("vkDestroyRenderPass", {ptr(g_vk.dev), ptr(p), 0});
        for (Image &i : images) {
            call("vkDestroyImage", {ptr(g_vk.dev), ptr(i.img), 0});
            call("vkFreeMemory", {ptr(g_vk.dev), ptr(i.mem), 0});
        }
        vk_scale_format_seam(nullptr);
        vk_scale_reset();
        vk_scale_clock(nullptr);
    }

    Image image(VkFormat format, uint32_t w, uint32_t h, VkImageUsageFlags usage, uint32_t levels = 1,
                uint32_t layers = 1, bool linear = false) {
        VkImageCreateInfo ci =
            image_info_2d(format, w, h, usage, linear ? VK_IMAGE_TILING_LINEAR : VK_IMAGE_TILING_OPTIMAL);
        ci.mipLevels = levels;
        ci.arrayLayers = layers;
        Image i;
        i.w = w, i.h = h;
        EXPECT_EQ(result(call("vkCreateImage", {ptr(g_vk.dev), ptr(&ci), 0, ptr(&i.img)})), VK_SUCCESS);
        VkMemoryRequirements req;
        vkGetImageMemoryRequirements(g_vk.dev, i.img, &req);
        VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size,
                                   (uint32_t)vk_mem_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, 0)};
        EXPECT_EQ(result(call("vkAllocateMemory", {ptr(g_vk.dev), ptr(&ai), 0, ptr(&i.mem)})), VK_SUCCESS);
        EXPECT_EQ(result(call("vkBindImageMemory", {ptr(g_vk.dev), ptr(i.img), ptr(i.mem), 0})), VK_SUCCESS);
        images.push_back(i);
        return i;
    }

    VkImageView view(const Image &i, VkFormat format, uint32_t level = 0, uint32_t layer = 0,
                     uint32_t levels = 1, VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT) {
        VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        vi.image = i.img;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = format;
        vi.subresourceRange = {aspect, level, levels, layer, 1};
        VkImageView v = VK_NULL_HANDLE;
        EXPECT_EQ(result(call("vkCreateImageView", {ptr(g_vk.dev), ptr(&vi), 0, ptr(&v)})), VK_SUCCESS);
        views.push_back(v);
        return v;
    }

    // A cleared single-subpass pass on a colour attachment, with a depth one when given.
    VkRenderPass pass(VkFormat colour, VkFormat depth = VK_FORMAT_UNDEFINED) {
        VkAttachmentDescription att[2] = {
            {0, colour, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_STORE,
             VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE, VK_IMAGE_LAYOUT_UNDEFINED,
             VK_IMAGE_LAYOUT_GENERAL},
            {0, depth, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_STORE,
             VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE, VK_IMAGE_LAYOUT_UNDEFINED,
             VK_IMAGE_LAYOUT_GENERAL}};
        VkAttachmentReference ref = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
        VkAttachmentReference dref = {1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
        VkSubpassDescription sub = {0, VK_PIPELINE_BIND_POINT_GRAPHICS, 0, nullptr, 1, &ref, nullptr,
                                    depth ? &dref : nullptr};
        VkRenderPassCreateInfo rp = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO, nullptr, 0, depth ? 2u : 1u, att, 1,
                                     &sub};
        VkRenderPass p = VK_NULL_HANDLE;
        EXPECT_EQ(result(call("vkCreateRenderPass", {ptr(g_vk.dev), ptr(&rp), 0, ptr(&p)})), VK_SUCCESS);
        passes.push_back(p);
        return p;
    }

    VkFramebuffer framebuffer(VkRenderPass p, std::vector<VkImageView> attachments, uint32_t w, uint32_t h) {
        VkFramebufferCreateInfo fi = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, p,
                                      (uint32_t)attachments.size(), attachments.data(), w, h, 1};
        VkFramebuffer f = VK_NULL_HANDLE;
        EXPECT_EQ(result(call("vkCreateFramebuffer", {ptr(g_vk.dev), ptr(&fi), 0, ptr(&f)})), VK_SUCCESS);
        fbs.push_back(f);
        return f;
    }

    void factors(float picture_w, float picture_h) { vk_scale_set(picture_w, picture_h); }

    void begin() {
        VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        ASSERT_EQ(result(call("vkBeginCommandBuffer", {ptr(cb), ptr(&bi)})), VK_SUCCESS);
    }

    void submit() {
        ASSERT_EQ(vkEndCommandBuffer(cb), VK_SUCCESS);
        VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &cb};
        ASSERT_EQ(result(call("vkQueueSubmit", {ptr(g_vk.queue), 1, ptr(&si), 0})), VK_SUCCESS);
        vk_idle();
    }

    // The pass on `f` cleared blue and, when `draw`, its left half drawn red and its
    // right half green, all in the game's coordinates.
    void draw_halves(VkRenderPass p, VkFramebuffer f, uint32_t w, uint32_t h, bool draw = true) {
        VkClearValue clear[2] = {};
        clear[0].color = {{0, 0, 1, 1}};
        clear[1].depthStencil = {1, 0};
        VkRenderPassBeginInfo rb = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, p, f, {{0, 0}, {w, h}}, 2, clear};
        call("vkCmdBeginRenderPass", {ptr(cb), ptr(&rb), VK_SUBPASS_CONTENTS_INLINE});
        for (uint32_t half = 0; half < 2 && draw; half++) {
            VkViewport v = {0, 0, (float)w, (float)h, 0, 1};
            call("vkCmdSetViewport", {ptr(cb), 0, 1, ptr(&v)});
            call("vkCmdBindPipeline", {ptr(cb), VK_PIPELINE_BIND_POINT_GRAPHICS, ptr(pipe)});
            VkRect2D s = {{(int32_t)(half * w / 2), 0}, {w / 2, h}};
            call("vkCmdSetScissor", {ptr(cb), 0, 1, ptr(&s)});
            float colour[4] = {half ? 0.0f : 1.0f, half ? 1.0f : 0.0f, 0, 1};
            call("vkCmdPushConstants", {ptr(cb), ptr(layout), VK_SHADER_STAGE_FRAGMENT_BIT, 0, 16, ptr(colour)});
            call("vkCmdDraw", {ptr(cb), 3, 1, 0, 0});
        }
        call("vkCmdEndRenderPass", {ptr(cb)});
    }

    void guest_copy(const Image &from, const Image &to) {
        VkImageCopy region = {{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {0, 0, 0}, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
                              {0, 0, 0}, {from.w, from.h, 1}};
        call("vkCmdCopyImage", {ptr(cb), ptr(from.img), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, ptr(to.img),
                                VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, ptr(&region)});
    }

    // The game copies `from` into a linear image of its own; its pixels, after submitting.
    std::vector<uint32_t> read_linear(const Image &from, VkFormat format = RGBA) {
        Image out = image(format, from.w, from.h, VK_IMAGE_USAGE_TRANSFER_DST_BIT, 1, 1, true);
        guest_copy(from, out);
        submit();
        VkImageSubresource sub = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
        VkSubresourceLayout sl;
        vkGetImageSubresourceLayout(g_vk.dev, out.img, &sub, &sl);
        void *mapped = nullptr;
        EXPECT_EQ(vkMapMemory(g_vk.dev, out.mem, 0, VK_WHOLE_SIZE, 0, &mapped), VK_SUCCESS);
        std::vector<uint32_t> px((size_t)from.w * from.h);
        for (uint32_t y = 0; y < from.h; y++)
            memcpy(&px[(size_t)y * from.w], (uint8_t *)mapped + sl.offset + y * sl.rowPitch, from.w * 4);
        vkUnmapMemory(g_vk.dev, out.mem);
        return px;
    }

    GuestImage *record(const Image &i) {
        return static_cast<GuestImage *>(vk_guest_record(ptr(i.img), GUEST_KIND_IMAGE));
    }
};

// A colour target wide enough to be scaled.
constexpr uint32_t TW = 480, TH = 270;

TEST_F(Scale, FramebuffersThatAreNeverTwinned) {
    factors(3840, 2160); // 2.0
    Image wide = image(RGBA, 1920, 1080, TARGET);
    Image narrow = image(RGBA, 320, 180, TARGET);
    Image mips = image(RGBA, 1920, 1080, TARGET, 2);
    Image layered = image(RGBA, 1920, 1080, TARGET, 1, 2);
    struct {
        const char *what;
        VkImageView view;
        uint32_t w, h;
        bool twinned;
    } cases[] = {
        {"1920 wide", view(wide, RGBA), 1920, 1080, true},
        {"320 wide", view(narrow, RGBA), 320, 180, false},
        {"level 1 of a mip chain", view(mips, RGBA, 1), 960, 540, false},
        {"level 0 of a mip chain", view(mips, RGBA, 0), 1920, 1080, false},
        {"layer 1", view(layered, RGBA, 0, 1), 1920, 1080, false},
    };
    for (auto &c : cases) {
        VkFramebuffer f = framebuffer(pipe_pass, {c.view}, c.w, c.h);
        float sx = 0, sy = 0;
        VkFramebuffer got = vk_scale_framebuffer(f, &sx, &sy);
        EXPECT_EQ(got != f, c.twinned) << c.what;
        EXPECT_EQ(sx, c.twinned ? 2.0f : 1.0f) << c.what;
        EXPECT_EQ(sy, c.twinned ? 2.0f : 1.0f) << c.what;
        // What is not twinned is sampled from the game's own image.
        if (!c.twinned) {
            EXPECT_EQ(vk_scale_view(c.view), c.view) << c.what;
        }
    }
    // The level-1 framebuffer renders unscaled, into the game's own level.
    begin();
    VkFramebuffer level1 = framebuffer(pipe_pass, {cases[2].view}, 960, 540);
    draw_halves(pipe_pass, level1, 960, 540);
    submit();
    EXPECT_EQ(record(mips)->twin, VK_NULL_HANDLE);
}

TEST_F(Scale, HalfOfA4kWindowMakesNoTwins) {
    g_settings.resolution_mode = 3; // "50%"
    factors(3840, 2160);
    float sx, sy;
    vk_scale_factors(&sx, &sy, nullptr);
    EXPECT_EQ(sx, 1.0f);
    EXPECT_EQ(sy, 1.0f);
    Image i = image(RGBA, 1920, 1080, TARGET);
    VkFramebuffer f = framebuffer(pipe_pass, {view(i, RGBA)}, 1920, 1080);
    uint64_t made = vk_scale_counts().twins_made;
    EXPECT_EQ(vk_scale_framebuffer(f, &sx, &sy), f);
    EXPECT_EQ(vk_scale_counts().twins_made, made);
    g_settings.resolution_mode = 0;
}

// Drawn at twice the size, copied out by the game into a linear image: the blit down
// brings what was drawn; a copy into the scaled target then reaches its twin, so
// copying it out again gives the copied picture, not the drawn one.
TEST_F(Scale, CopiesCarryTheContentBothWays) {
    factors(3840, 2160);
    Image t = image(RGBA, TW, TH, TARGET);
    VkFramebuffer f = framebuffer(pipe_pass, {view(t, RGBA)}, TW, TH);
    begin();
    draw_halves(pipe_pass, f, TW, TH);
    std::vector<uint32_t> px = read_linear(t);
    EXPECT_NE(record(t)->twin, VK_NULL_HANDLE);
    EXPECT_EQ(record(t)->twin_width, 2 * TW);
    for (uint32_t y : {0u, TH / 2, TH - 1})
        for (uint32_t x : {0u, TW / 2 - 2, TW / 2 + 1, TW - 1})
            EXPECT_EQ(px[y * TW + x], x < TW / 2 ? RED : GREEN) << x << "," << y;

    Image blue = image(RGBA, TW, TH, TARGET);
    begin();
    VkClearColorValue c = {{0, 0, 1, 1}};
    VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(cb, blue.img, VK_IMAGE_LAYOUT_GENERAL, &c, 1, &range);
    vk_full_barrier(cb);
    guest_copy(blue, t);
    px = read_linear(t);
    for (uint32_t x : {0u, TW - 1}) EXPECT_EQ(px[x], BLUE) << x;
}

// A picture of one-pixel columns copied into a scaled target and out again: where the
// format allows no linear filtering the blits are nearest ones and the columns come
// back as they were; with linear filtering they come back blended. Without blits the
// image is never twinned.
TEST_F(Scale, FormatsWithoutLinearFilteringOrBlits) {
    vk_scale_format_seam(fewer_features);
    factors(3840, 2160);
    struct {
        const char *what;
        VkFormatFeatureFlags taken;
        bool twinned, exact;
    } cases[] = {
        {"all features", 0, true, false},
        {"no linear filter", VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT, true, true},
        {"no blits", VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT, false, true},
    };
    for (auto &c : cases) {
        g_taken = c.taken;
        Image t = image(RGBA, TW, TH, TARGET);
        VkFramebuffer f = framebuffer(pipe_pass, {view(t, RGBA)}, TW, TH);
        begin();
        draw_halves(pipe_pass, f, TW, TH);
        // One-pixel columns of red and green, written by the host into the source.
        HostBuffer hb;
        vk_host_buffer(&hb, (uint64_t)TW * TH * 4, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, false);
        for (uint32_t i = 0; i < TW * TH; i++) ((uint32_t *)hb.ptr)[i] = (i % TW) % 2 ? GREEN : RED;
        Image columns = image(RGBA, TW, TH, TARGET);
        VkBufferImageCopy bic = {0, 0, 0, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {0, 0, 0}, {TW, TH, 1}};
        vk_full_barrier(cb);
        vkCmdCopyBufferToImage(cb, hb.buf, columns.img, VK_IMAGE_LAYOUT_GENERAL, 1, &bic);
        vk_full_barrier(cb);
        guest_copy(columns, t);
        std::vector<uint32_t> px = read_linear(t);
        vk_host_buffer_free(&hb);
        EXPECT_EQ(record(t)->twin != VK_NULL_HANDLE, c.twinned) << c.what;
        bool same = true;
        for (uint32_t x = 1; x < TW - 1; x++) same = same && px[(TH / 2) * TW + x] == (x % 2 ? GREEN : RED);
        EXPECT_EQ(same, c.exact) << c.what;
    }
    g_taken = 0;
}

// The real device's integer format: blits, but no linear filter; under the validation
// layer a linear blit of it would be a message.
TEST_F(Scale, IntegerTargetIsBlittedNearest) {
    constexpr VkFormat UINT = VK_FORMAT_R8G8B8A8_UINT;
    VkFormatProperties p;
    vkGetPhysicalDeviceFormatProperties(g_vk.phys, UINT, &p);
    if (!(p.optimalTilingFeatures & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT)) GTEST_SKIP() << "no RGBA8 uint target";
    ASSERT_FALSE(p.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT);
    factors(3840, 2160);
    Image t = image(UINT, TW, TH, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                          VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    VkRenderPass up = pass(UINT);
    VkFramebuffer f = framebuffer(up, {view(t, UINT)}, TW, TH);
    float sx, sy;
    EXPECT_NE(vk_scale_framebuffer(f, &sx, &sy), f);
    begin();
    VkClearValue clear = {};
    clear.color.uint32[0] = 7;
    clear.color.uint32[3] = 255;
    VkRenderPassBeginInfo rb = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, up, f, {{0, 0}, {TW, TH}}, 1, &clear};
    call("vkCmdBeginRenderPass", {ptr(cb), ptr(&rb), VK_SUBPASS_CONTENTS_INLINE});
    call("vkCmdEndRenderPass", {ptr(cb)});
    std::vector<uint32_t> px = read_linear(t, UINT);
    EXPECT_EQ(px[0], 0xFF000007u);
    EXPECT_EQ(px[TW * TH - 1], 0xFF000007u);
}

// The framebuffer's own size, not its first image's, gives the factors; a depth image
// of another size beside it still makes a valid twin framebuffer, and a copy out of
// the scaled depth image reads the game's own with its message.
TEST_F(Scale, FactorsComeFromTheFramebuffersOwnSize) {
    factors(2880, 1620); // 1.5
    constexpr VkFormat DEPTH = VK_FORMAT_D32_SFLOAT;
    Image colour = image(RGBA, 1920, 1080, TARGET);
    Image depth = image(DEPTH, 1280, 720, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    VkRenderPass p = pass(RGBA, DEPTH);
    VkFramebuffer f =
        framebuffer(p, {view(colour, RGBA), view(depth, DEPTH, 0, 0, 1, VK_IMAGE_ASPECT_DEPTH_BIT)}, 1001, 501);
    float sx, sy;
    VkFramebuffer twin = vk_scale_framebuffer(f, &sx, &sy);
    ASSERT_NE(twin, f);
    EXPECT_FLOAT_EQ(sx, 1502.0f / 1001); // lround(1001 x 1.5) = 1502
    EXPECT_FLOAT_EQ(sy, 752.0f / 501);
    EXPECT_EQ(record(colour)->twin_width, 2880u);
    EXPECT_EQ(record(depth)->twin_width, 1920u);
    begin();
    draw_halves(p, f, 1001, 501, false);
    HostBuffer hb;
    vk_host_buffer(&hb, 1280 * 720 * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, false);
    VkBufferImageCopy region = {0, 0, 0, {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1}, {0, 0, 0}, {1280, 720, 1}};
    call("vkCmdCopyImageToBuffer", {ptr(cb), ptr(depth.img), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, ptr(hb.buf), 1,
                                    ptr(&region)});
    uint64_t blits = vk_scale_counts().blits;
    submit();
    vk_host_buffer_free(&hb);
    EXPECT_EQ(vk_scale_counts().blits, blits) << "depth is never blitted";
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[scale] a depth buffer is read at another size (1280x720, format 126)\n"), std::string::npos)
        << log;
    testing::internal::CaptureStderr();
}

// Factors 2.0, then 1.5, then 2.0 again within 4 presents: the retired 2.0 twin is not
// taken back yet; at the 4th present after its retirement the 1.5 one is.
TEST_F(Scale, RetiredTwinsWaitFourPresents) {
    Image t = image(RGBA, 1920, 1080, TARGET);
    VkFramebuffer f = framebuffer(pipe_pass, {view(t, RGBA)}, 1920, 1080);
    float sx, sy;
    struct {
        uint64_t count;
        float pw, ph;
        uint64_t made, reused;
        uint32_t pool;
    } steps[] = {
        {100, 3840, 2160, 1, 0, 0}, // 2.0: made
        {101, 2880, 1620, 2, 0, 1}, // 1.5: made, the 2.0 one retired at 101
        {102, 3840, 2160, 3, 0, 2}, // 2.0 again: its twin waits until 105
        {106, 2880, 1620, 3, 1, 2}, // 1.5 again: retired at 102, taken at 106
    };
    VkScaleCounts base = vk_scale_counts();
    for (auto &s : steps) {
        g_count = s.count;
        factors(s.pw, s.ph);
        EXPECT_NE(vk_scale_framebuffer(f, &sx, &sy), f);
        VkScaleCounts c = vk_scale_counts();
        EXPECT_EQ(c.twins_made - base.twins_made, s.made) << s.count;
        EXPECT_EQ(c.twins_reused - base.twins_reused, s.reused) << s.count;
        EXPECT_EQ(c.pool, s.pool) << s.count;
    }
    EXPECT_EQ(record(t)->twin_width, 2880u);
    // The old twin views and framebuffers go 8 presents after they were replaced.
    EXPECT_GT(vk_scale_counts().late, 0u);
    g_count = 113;
    vk_scale_frame();
    EXPECT_GT(vk_scale_counts().late, 0u) << "the last replacement, at 106, is not due";
    g_count = 114;
    vk_scale_frame();
    EXPECT_EQ(vk_scale_counts().late, 0u);
}

// A new twin that the driver gives the handle of a destroyed one: views made for the
// old twin are not taken for the new one, nor framebuffers made of them, nor the shown
// view.
TEST_F(Scale, ATwinHandleThatComesBackRevivesNothing) {
    factors(3840, 2160);
    Image t = image(RGBA, 1920, 1080, TARGET);
    VkImageView v = view(t, RGBA);
    VkFramebuffer f = framebuffer(pipe_pass, {v}, 1920, 1080);
    float sx, sy;
    VkFramebuffer twin_fb = vk_scale_framebuffer(f, &sx, &sy);
    VkImageView twin_view = vk_scale_view(v);
    VkImageView shown = vk_scale_presented(t.img, v, RGBA);
    ASSERT_NE(twin_view, v);
    ASSERT_NE(shown, v);
    EXPECT_EQ(vk_scale_view(v), twin_view);
    EXPECT_EQ(vk_scale_presented(t.img, v, RGBA), shown);
    EXPECT_EQ(vk_scale_framebuffer(f, &sx, &sy), twin_fb);
    // The same twin handle, but another twin.
    record(t)->twin_gen += 1000;
    uint32_t late = vk_scale_counts().late;
    EXPECT_NE(vk_scale_view(v), twin_view);
    EXPECT_NE(vk_scale_presented(t.img, v, RGBA), shown);
    EXPECT_NE(vk_scale_framebuffer(f, &sx, &sy), twin_fb);
    EXPECT_EQ(vk_scale_counts().late, late + 2) << "the old twin view and framebuffer wait for their end";
}

// The guest's destroys: the image's twin goes to the pool, the view's and the
// framebuffer's twins to the late list.
TEST_F(Scale, GoneObjectsHandTheirTwinsOn) {
    factors(3840, 2160);
    Image t = image(RGBA, 1920, 1080, TARGET);
    VkImageView v = view(t, RGBA);
    VkFramebuffer f = framebuffer(pipe_pass, {v}, 1920, 1080);
    float sx, sy;
    vk_scale_framebuffer(f, &sx, &sy);
    VkScaleCounts before = vk_scale_counts();
    call("vkDestroyFramebuffer", {ptr(g_vk.dev), ptr(f), 0});
    call("vkDestroyImageView", {ptr(g_vk.dev), ptr(v), 0});
    call("vkDestroyImage", {ptr(g_vk.dev), ptr(t.img), 0});
    fbs.clear();
    views.clear();
    images.back().img = VK_NULL_HANDLE;
    VkScaleCounts after = vk_scale_counts();
    EXPECT_EQ(after.pool, before.pool + 1);
    EXPECT_EQ(after.late, before.late + 2);
}

} // namespace
