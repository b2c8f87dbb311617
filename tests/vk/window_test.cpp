// The window on a display (Xvfb) with lavapipe: a cleared frame saved as PNG, the
// swapchain's rebuilds, the frame's extra waits, the validation layer's silence and
// the closed window's exit. Each case runs in its own process and folder.
#include "vk/device.h"
#include "vk/window.h"

#include "png.h"
#include "settings.h"
#include "temp_dir.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

class VkWindow : public testing::Test {
  protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_TRUE(getenv("DISPLAY")) << "the window tests need a display (Xvfb)";
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        setenv("VXRECOMP_WINDOW", "96x64", 1);
    }
    // The window and the device, once per process.
    void open() {
        ui_window_init();
        ASSERT_NE(ui_window(), nullptr);
    }
    TempDir dir;
};

void pump() {
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
    }
}

TEST_F(VkWindow, ClearedFrameSavesThatColourInEveryPixel) {
    open();
    const float clear[4] = {1.0f, 0.0f, 0.2f, 1.0f}; // red and blue apart: a swapped channel order shows
    ASSERT_TRUE(vk_frame_begin(clear));
    std::string path = dir / "shot.png";
    testing::internal::CaptureStderr();
    vk_frame_end(path.c_str());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[vk] saved " + path + " (96x64)\n"), std::string::npos) << log;
    uint32_t w = 0, h = 0;
    char error[128];
    uint8_t *rgba = png_load(path.c_str(), &w, &h, error, sizeof error);
    ASSERT_NE(rgba, nullptr) << error;
    EXPECT_EQ(w, 96u);
    EXPECT_EQ(h, 64u);
    uint8_t blue = g_vk.format == VK_FORMAT_B8G8R8A8_SRGB ? 124 : 51; // 0.2 stored as sRGB or as it is
    int wrong = 0;
    for (uint32_t i = 0; i < w * h; i++) {
        const uint8_t *p = rgba + 4 * i;
        if (p[0] != 255 || p[1] != 0 || abs(p[2] - blue) > 1 || p[3] != 255) wrong++;
    }
    EXPECT_EQ(wrong, 0) << "first pixel " << (int)rgba[0] << " " << (int)rgba[1] << " " << (int)rgba[2] << " "
                        << (int)rgba[3];
    free(rgba);
    // A frame without a path presents only.
    ASSERT_TRUE(vk_frame_begin(clear));
    vk_frame_end(nullptr);
    vk_frame_end(nullptr); // none begun: nothing
}

TEST_F(VkWindow, ResizeAndVsyncChangeRebuildTheSwapchain) {
    testing::internal::CaptureStderr();
    open();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[vk] window 96x64, "), std::string::npos) << log;
    EXPECT_NE(log.find("[vk] present mode mailbox\n"), std::string::npos) << log; // the default vsync setting

    SDL_SetWindowSize(ui_window(), 120, 80);
    pump();
    const float clear[4] = {0, 0, 0, 1};
    testing::internal::CaptureStderr();
    ASSERT_TRUE(vk_frame_begin(clear));
    vk_frame_end(nullptr);
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[vk] window 120x80, "), std::string::npos) << log;
    EXPECT_EQ(g_vk.width, 120u);
    EXPECT_EQ(log.find("present mode"), std::string::npos) << log; // unchanged: not logged again

    g_settings.vsync = 3;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(vk_frame_begin(clear));
        vk_frame_end(nullptr);
    }
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(log, "[vk] present mode immediate\n"), 1) << log;
    EXPECT_EQ(count_of(log, "[vk] window 120x80, "), 1) << log;
}

// lavapipe offers no HDR colour space: asked for, HDR stays off and says why, once.
TEST_F(VkWindow, HdrAskedForIsDecidedOnce) {
    setenv("VXRECOMP_HDR", "1", 1);
    testing::internal::CaptureStderr();
    open();
    SDL_SetWindowSize(ui_window(), 100, 70);
    pump();
    const float clear[4] = {0, 0, 0, 1};
    ASSERT_TRUE(vk_frame_begin(clear));
    vk_frame_end(nullptr);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(log, "[hdr] off (the display has it off, the driver doesn't offer it)\n"), 1) << log;
    EXPECT_EQ(g_vk.hdr, 0);
}

// Nine semaphores given, seven kept: the submit waits on those seven (signalled
// beforehand) and the acquire; an eighth, never signalled, would hang it.
TEST_F(VkWindow, FrameWaitsOnAtMostSevenSemaphores) {
    open();
    VkSemaphore s[9];
    for (VkSemaphore &one : s) {
        VkSemaphoreCreateInfo ci = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
        ASSERT_EQ(vkCreateSemaphore(g_vk.dev, &ci, nullptr, &one), VK_SUCCESS);
    }
    VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.signalSemaphoreCount = 7;
    si.pSignalSemaphores = s;
    vk_queue_lock();
    ASSERT_EQ(vkQueueSubmit(g_vk.queue, 1, &si, VK_NULL_HANDLE), VK_SUCCESS);
    vk_queue_unlock();
    const float clear[4] = {0, 0, 0, 1};
    ASSERT_TRUE(vk_frame_begin(clear));
    vk_frame_wait_for(s, 5);
    vk_frame_wait_for(s + 5, 4);
    EXPECT_EQ(vk_frame_wait_count(), 7u);
    std::string path = dir / "waited.png"; // saving waits for the frame's fence
    vk_frame_end(path.c_str());
    EXPECT_FALSE(read_file(path).empty());
    ASSERT_TRUE(vk_frame_begin(clear)); // the list is emptied at every acquire
    EXPECT_EQ(vk_frame_wait_count(), 0u);
    vk_frame_end(nullptr);
    vk_idle();
}

TEST_F(VkWindow, ValidationLayerHasNothingToSay) {
    setenv("VXRECOMP_VK_VALIDATION", "1", 1);
    testing::internal::CaptureStderr();
    open();
    const float clear[4] = {0.5f, 0.5f, 0.5f, 1};
    for (int i = 0; i < 4; i++) {
        ASSERT_TRUE(vk_frame_begin(clear));
        vk_frame_end(i == 2 ? (dir / "v.png").c_str() : nullptr);
    }
    SDL_SetWindowSize(ui_window(), 64, 40);
    pump();
    ASSERT_TRUE(vk_frame_begin(clear));
    vk_frame_end(nullptr);
    HostBuffer b;
    vk_host_buffer(&b, 64, VK_BUFFER_USAGE_TRANSFER_DST_BIT, false);
    VkCommandBuffer cb = vk_once_begin();
    vkCmdFillBuffer(cb, b.buf, 0, 64, 0);
    vk_once_end(cb);
    vk_host_buffer_free(&b);
    vk_linear_sampler();
    vk_idle();
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_NE(log.find("[vk] validation on\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("VUID"), std::string::npos) << log;
    EXPECT_EQ(log.find("Validation"), std::string::npos) << log;
}

TEST_F(VkWindow, ClosingTheWindowExitsWithZero) {
    EXPECT_EXIT(
        {
            ui_window_init();
            SDL_Event quit = {};
            quit.type = SDL_QUIT;
            SDL_PushEvent(&quit);
            ui_run();
        },
        testing::ExitedWithCode(0), "window closed\n");
}

// A failing exit stays a failure through the window's exit hook.
TEST_F(VkWindow, ExitCodeSurvivesTheExitHook) {
    EXPECT_EXIT(
        {
            ui_window_init();
            exit(3);
        },
        testing::ExitedWithCode(3), "");
}

} // namespace
