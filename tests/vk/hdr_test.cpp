// HDR output: the PQ code values, the light and its limit at the display's peak, the
// boost and the format choice as tables; on the device, known FP16 colours through the
// output pass into an offscreen 10-bit target of each HDR format and back through the
// screenshot conversion, and the metadata re-sent through a counting fake; on a display,
// HDR asked for on a driver without HDR colour spaces.
#include "vk/device.h"
#include "vk/hdr.h"
#include "vk/window.h"

#include "image_info.h"
#include "settings.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// ---- Rules ---------------------------------------------------------------------------------------

// Published PQ code values: 100 nits 0.5081, 1000 nits 0.7518, 10000 nits 1.
TEST(VkHdrRules, PqCodesAndBack) {
    struct {
        float nits, code;
    } cases[] = {{0, 0}, {100, 0.50808f}, {200, 0.57913f}, {1000, 0.75183f}, {10000, 1.0f}, {20000, 1.0f}};
    for (auto &c : cases) {
        EXPECT_NEAR(vk_hdr_pq(c.nits), c.code, 2e-5) << c.nits;
        if (c.nits <= 10000) {
            EXPECT_NEAR(vk_hdr_pq_nits(vk_hdr_pq(c.nits)), c.nits, c.nits * 1e-3 + 1e-3) << c.nits;
        }
    }
    EXPECT_EQ(vk_hdr_pq_nits(0), 0.0f);
    EXPECT_NEAR(vk_hdr_pq_nits(1.0f), 10000.0f, 1.0f);
}

// SDR white is `white` nits; (2, 1, 1) is 2^2.2 x 200 = 919 nits at its red, below a
// 1000-nit peak, and scaled down to 600 with its hue kept under a 600-nit one.
TEST(VkHdrRules, LightAndItsLimitAtThePeak) {
    struct {
        float colour[3], white, peak, nits[3];
    } cases[] = {
        {{1, 1, 1}, 200, 1000, {200, 200, 200}},
        {{2, 1, 1}, 200, 1000, {918.9f, 200, 200}},
        {{2, 1, 1}, 200, 600, {600, 130.6f, 130.6f}},
        {{-0.5f, 0.5f, 0}, 100, 1000, {0, 21.76f, 0}}, // a negative channel gives no light
        {{4, 4, 4}, 400, 4000, {4000, 4000, 4000}},
    };
    for (auto &c : cases) {
        float nits[3];
        vk_hdr_light(c.colour, c.white, c.peak, nits);
        for (int i = 0; i < 3; i++)
            EXPECT_NEAR(nits[i], c.nits[i], 0.1) << c.colour[0] << "," << c.colour[1] << "," << c.colour[2] << " peak "
                                                 << c.peak << " channel " << i;
    }
}

TEST(VkHdrRules, BoostOverWhite) {
    struct {
        bool on;
        float peak, white, boost, over;
    } cases[] = {
        {true, 1000, 200, 0.4f, 1.6f}, // the defaults
        {false, 1000, 200, 0.4f, 0},   // HDR off: colours untouched
        {true, 4000, 80, 1, 49},
        {true, 400, 400, 1, 0},        // the peak at white: nothing to lift
        {true, 1000, 200, 0, 0},
        {true, 1000, 0, 0.4f, 0},      // no white to measure from
    };
    for (auto &c : cases) {
        float out[2] = {-1, -1};
        vk_hdr_boost(c.on, c.peak, c.white, c.boost, out);
        EXPECT_NEAR(out[0], c.over, 1e-5) << c.on << " " << c.peak << "/" << c.white << " x " << c.boost;
        EXPECT_EQ(out[1], 0.72f);
    }
}

TEST(VkHdrRules, FormatPick) {
    const VkSurfaceFormatKHR sdr = {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
                             abgr_pq = {VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_COLOR_SPACE_HDR10_ST2084_EXT},
                             argb_pq = {VK_FORMAT_A2R10G10B10_UNORM_PACK32, VK_COLOR_SPACE_HDR10_ST2084_EXT},
                             abgr_srgb = {VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
                             fp16_pq = {VK_FORMAT_R16G16B16A16_SFLOAT, VK_COLOR_SPACE_HDR10_ST2084_EXT};
    struct {
        std::vector<VkSurfaceFormatKHR> offered;
        bool forced;
        int picked; // index into offered, -1 for none
    } cases[] = {
        {{sdr}, false, -1},
        {{sdr}, true, -1},
        {{sdr, abgr_pq}, false, 1},
        {{sdr, argb_pq, abgr_pq}, false, 1},
        {{abgr_srgb, argb_pq}, false, 1}, // 10 bits but not PQ: only when forced
        {{abgr_srgb, argb_pq}, true, 0},
        {{fp16_pq, sdr}, false, -1},     // PQ, but not a 10-bit format
        {{}, true, -1},
    };
    for (auto &c : cases) {
        VkSurfaceFormatKHR out = {VK_FORMAT_UNDEFINED, VK_COLOR_SPACE_MAX_ENUM_KHR};
        bool got = vk_hdr_pick(c.offered.data(), (uint32_t)c.offered.size(), c.forced, &out);
        ASSERT_EQ(got, c.picked >= 0) << c.offered.size() << " formats, forced " << c.forced;
        if (!got) continue;
        EXPECT_EQ(out.format, c.offered[c.picked].format);
        EXPECT_EQ(out.colorSpace, c.offered[c.picked].colorSpace);
    }
}

// ---- On the device: an offscreen 10-bit target in place of the swapchain --------------------------

constexpr uint32_t kColours = 7;
struct Colour {
    float fp16[4];
    uint8_t png[3]; // at white 200 and a 1000-nit peak
    uint8_t png_peak600[3];
};
const Colour kTable[kColours] = {
    {{1, 1, 1, 1}, {255, 255, 255}, {255, 255, 255}},
    {{0, 0, 0, 1}, {0, 0, 0}, {0, 0, 0}},
    {{0.5f, 0.25f, 0.75f, 1}, {128, 64, 191}, {128, 64, 191}},
    {{0.2f, 0.6f, 0.4f, 1}, {51, 153, 102}, {51, 153, 102}},
    {{1, 0.5f, 0.25f, 1}, {255, 128, 64}, {255, 128, 64}},
    {{0.3f, 0.5f, 0.9f, 1}, {77, 128, 230}, {77, 128, 230}},
    {{2, 1, 1, 1}, {255, 255, 255}, {255, 210, 210}}, // brighter than white; limited at 600 nits
};

int g_metadata_calls;
VkHdrMetadataEXT g_metadata;
VkSwapchainKHR g_metadata_swapchain;
void VKAPI_CALL counting_metadata(VkDevice, uint32_t count, const VkSwapchainKHR *swapchains,
                                  const VkHdrMetadataEXT *metadata) {
    ASSERT_EQ(count, 1u);
    g_metadata_calls++;
    g_metadata_swapchain = swapchains[0];
    g_metadata = metadata[0];
}

class VkHdrOutput : public testing::TestWithParam<VkFormat> {
  protected:
    void SetUp() override {
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        ASSERT_TRUE(vk_headless_init()) << "no Vulkan device (mesa-vulkan-drivers)";
        settings_reset();
        VkFormatProperties fp;
        vkGetPhysicalDeviceFormatProperties(g_vk.phys, GetParam(), &fp);
        ASSERT_TRUE(fp.optimalTilingFeatures & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT) << GetParam();
        window_pass();
        vk_hdr_window(GetParam(), kColours, 1);
        ASSERT_NE(vk_hdr_framebuffer(), VK_NULL_HANDLE);
        ASSERT_NE(vk_hdr_out_pass(), VK_NULL_HANDLE);
        target();
    }
    void TearDown() override { (void)chdir("/"); }

    // The window pass as the swapchain build makes it under HDR: cleared, in FP16.
    void window_pass() { g_vk.pass = vk_colour_pass(vk_hdr_format(), VK_ATTACHMENT_LOAD_OP_CLEAR); }

    // A swapchain image's stand-in: the HDR format, a framebuffer on the output pass.
    void target() {
        VkImageCreateInfo ii = image_info_2d(GetParam(), kColours, 1,
                                             VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
        ASSERT_EQ(vkCreateImage(g_vk.dev, &ii, nullptr, &image), VK_SUCCESS);
        VkMemoryRequirements req;
        vkGetImageMemoryRequirements(g_vk.dev, image, &req);
        VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size,
                                   (uint32_t)vk_mem_type(req.memoryTypeBits, 0, 0)};
        ASSERT_EQ(vkAllocateMemory(g_vk.dev, &ai, nullptr, &memory), VK_SUCCESS);
        ASSERT_EQ(vkBindImageMemory(g_vk.dev, image, memory, 0), VK_SUCCESS);
        VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        vi.image = image;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = GetParam();
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        ASSERT_EQ(vkCreateImageView(g_vk.dev, &vi, nullptr, &view), VK_SUCCESS);
        VkFramebufferCreateInfo fi = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
        fi.renderPass = vk_hdr_out_pass();
        fi.attachmentCount = 1;
        fi.pAttachments = &view;
        fi.width = kColours;
        fi.height = 1;
        fi.layers = 1;
        ASSERT_EQ(vkCreateFramebuffer(g_vk.dev, &fi, nullptr, &framebuffer), VK_SUCCESS);
        vk_host_buffer(&readback, kColours * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    }

    // One window frame: the table's colours drawn into the FP16 picture one pixel each,
    // the output pass, the target read back.
    std::vector<uint32_t> frame() {
        VkCommandBuffer cb = vk_once_begin();
        VkClearValue first;
        memcpy(first.color.float32, kTable[0].fp16, 16);
        VkRenderPassBeginInfo bi = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
        bi.renderPass = g_vk.pass;
        bi.framebuffer = vk_hdr_framebuffer();
        bi.renderArea = {{0, 0}, {kColours, 1}};
        bi.clearValueCount = 1;
        bi.pClearValues = &first;
        vkCmdBeginRenderPass(cb, &bi, VK_SUBPASS_CONTENTS_INLINE);
        for (uint32_t i = 1; i < kColours; i++) {
            VkClearAttachment ca = {VK_IMAGE_ASPECT_COLOR_BIT, 0, {}};
            memcpy(ca.clearValue.color.float32, kTable[i].fp16, 16);
            VkClearRect rect = {{{(int32_t)i, 0}, {1, 1}}, 0, 1};
            vkCmdClearAttachments(cb, 1, &ca, 1, &rect);
        }
        vkCmdEndRenderPass(cb);
        vk_hdr_finish(cb, framebuffer);
        vk_image_barrier(cb, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        VkBufferImageCopy copy = {};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {kColours, 1, 1};
        vkCmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buf, 1, &copy);
        vk_once_end(cb);
        std::vector<uint32_t> pixels(kColours);
        memcpy(pixels.data(), readback.ptr, kColours * 4);
        return pixels;
    }

    // The field of a channel (0 red, 1 green, 2 blue) in this target's bit order.
    uint32_t field(uint32_t pixel, int channel) const {
        int shift = channel == 1 ? 10 : (channel == 0) == (GetParam() == VK_FORMAT_A2B10G10R10_UNORM_PACK32) ? 0 : 20;
        return (pixel >> shift) & 1023;
    }

    TempDir dir;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    HostBuffer readback = {};
};

// The screenshot's brightest light, from its log line.
double brightest(const std::string &log) {
    size_t at = log.find("[hdr] screenshot: at most ");
    return at == std::string::npos ? -1 : atof(log.c_str() + at + strlen("[hdr] screenshot: at most "));
}

TEST_P(VkHdrOutput, KnownColoursComeBackAsTheirEightBitValues) {
    g_settings.hdr_white = 200;
    for (float peak : {1000.0f, 600.0f}) {
        g_settings.hdr_peak = peak;
        std::vector<uint32_t> pixels = frame();
        // SDR white is PQ of 200 nits in every channel; alpha is whole.
        for (int c = 0; c < 3; c++) EXPECT_NEAR(field(pixels[0], c), 592.45, 1.0) << "channel " << c;
        EXPECT_EQ(pixels[0] >> 30, 3u);
        EXPECT_EQ(pixels[1] & 0x3FFFFFFF, 0u); // black
        // Orange has more red than blue: the two outer fields are told apart.
        EXPECT_GT(field(pixels[4], 0), field(pixels[4], 2) + 100);

        testing::internal::CaptureStderr();
        vk_hdr_to_png(reinterpret_cast<uint8_t *>(pixels.data()), kColours);
        std::string log = testing::internal::GetCapturedStderr();
        const uint8_t *png = reinterpret_cast<const uint8_t *>(pixels.data());
        for (uint32_t i = 0; i < kColours; i++) {
            const uint8_t *want = peak == 1000 ? kTable[i].png : kTable[i].png_peak600;
            for (int c = 0; c < 3; c++)
                EXPECT_NEAR(png[4 * i + c], want[c], 1) << "colour " << i << " channel " << c << " peak " << peak;
            EXPECT_EQ(png[4 * i + 3], 255);
        }
        // (2, 1, 1) is 919 nits at its red, or the peak of 600 when that is lower.
        EXPECT_NEAR(brightest(log), peak == 1000 ? 918.9 : 600.0, 8.0) << log;
        char tail[96];
        snprintf(tail, sizeof tail, " nits (white is 200, the display's peak %.0f)\n", peak);
        EXPECT_NE(log.find(tail), std::string::npos) << log;
    }
}

TEST_P(VkHdrOutput, MetadataIsSentAfterEachBuildAndWhenThePeakChanges) {
    g_metadata_calls = 0;
    vk_hdr_metadata_call(counting_metadata);
    const VkSwapchainKHR window = g_vk.swapchain;
    g_vk.swapchain = VK_NULL_HANDLE;
    vk_hdr_metadata(); // no swapchain: nothing to give it to
    EXPECT_EQ(g_metadata_calls, 0);
    const VkSwapchainKHR fake = (VkSwapchainKHR)(uintptr_t)0x5C;
    g_vk.swapchain = fake;
    vk_hdr_metadata();
    ASSERT_EQ(g_metadata_calls, 1);
    EXPECT_EQ(g_metadata_swapchain, fake);
    EXPECT_EQ(g_metadata.sType, VK_STRUCTURE_TYPE_HDR_METADATA_EXT);
    EXPECT_FLOAT_EQ(g_metadata.displayPrimaryRed.x, 0.708f);
    EXPECT_FLOAT_EQ(g_metadata.displayPrimaryGreen.y, 0.797f);
    EXPECT_FLOAT_EQ(g_metadata.displayPrimaryBlue.x, 0.131f);
    EXPECT_FLOAT_EQ(g_metadata.whitePoint.x, 0.3127f);
    EXPECT_FLOAT_EQ(g_metadata.whitePoint.y, 0.3290f);
    EXPECT_EQ(g_metadata.maxLuminance, 1000.0f);
    EXPECT_EQ(g_metadata.maxContentLightLevel, 1000.0f);
    EXPECT_FLOAT_EQ(g_metadata.minLuminance, 0.001f);
    EXPECT_EQ(g_metadata.maxFrameAverageLightLevel, 200.0f);

    struct {
        float peak, white;
        int calls; // after the frame
    } frames[] = {
        {1000, 200, 2}, // the output pass's first frame sends it too
        {1000, 200, 2},
        {1500, 200, 3}, // the peak changed in the menu
        {1500, 200, 3},
        {1500, 120, 4},
    };
    for (auto &f : frames) {
        g_settings.hdr_peak = f.peak;
        g_settings.hdr_white = f.white;
        frame();
        EXPECT_EQ(g_metadata_calls, f.calls) << f.peak << " " << f.white;
        EXPECT_EQ(g_metadata.maxLuminance, f.peak);
        EXPECT_EQ(g_metadata.maxFrameAverageLightLevel, f.white);
    }
    g_vk.swapchain = window;
}

INSTANTIATE_TEST_SUITE_P(TenBit, VkHdrOutput,
                         testing::Values(VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_FORMAT_A2R10G10B10_UNORM_PACK32),
                         [](const testing::TestParamInfo<VkFormat> &info) {
                             return info.param == VK_FORMAT_A2B10G10R10_UNORM_PACK32 ? std::string("A2B10G10R10")
                                                                                       : std::string("A2R10G10B10");
                         });

// ---- On a display -----------------------------------------------------------------------------------

// lavapipe has no HDR colour space: asked for, the window stays SDR, says so, and the
// game's picture gets no boost even with the setting on.
TEST(VkHdrWindow, AskedForOnADriverWithoutItStaysSdr) {
    ASSERT_TRUE(getenv("DISPLAY")) << "the window tests need a display (Xvfb)";
    TempDir dir;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    setenv("VXRECOMP_WINDOW", "64x48", 1);
    setenv("VXRECOMP_HDR", "1", 1);
    testing::internal::CaptureStderr();
    ui_window_init();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(log, "[hdr] off (the display has it off, the driver doesn't offer it)\n"), 1) << log;
    EXPECT_EQ(g_vk.hdr, 0);
    EXPECT_NE(g_vk.format, VK_FORMAT_A2B10G10R10_UNORM_PACK32);
    EXPECT_EQ(vk_hdr_framebuffer(), VK_NULL_HANDLE);
    g_settings.hdr = true;
    float show[2];
    vk_hdr_show(show);
    EXPECT_EQ(show[0], 0.0f);
    const float clear[4] = {1, 1, 1, 1};
    ASSERT_TRUE(vk_frame_begin(clear));
    vk_frame_end(nullptr);
    (void)chdir("/");
}

} // namespace
