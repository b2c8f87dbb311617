// The game's swapchain and its pacing: the schedule, the grid and the letterbox as
// tables; on the device without a window, the swapchain calls and presents paced on a
// clock of the test's own, and one run on the real clock.
#include "vk/device.h"
#include "vk/present.h"

#include "hle_call.h"
#include "plat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

namespace {

uint64_t ptr(const void *p) { return (uint64_t)(uintptr_t)p; }
int result(const GuestCpu &cpu) { return (int)(int32_t)cpu.x[0]; }
GuestCpu call(const char *symbol, std::initializer_list<uint64_t> args) { return call_replaced(symbol, args); }

constexpr double P = 16666667.0;

// ---- Rules ---------------------------------------------------------------------------------------

TEST(VkPresentRules, ScheduleOfGeneratedPictures) {
    struct {
        uint32_t rate;
        uint64_t frame;
        std::vector<double> phases; // the offset of each is (phase - gcd / rate) x P
    } cases[] = {
        {120, 0, {0.5, 1.0}},
        {120, 7, {0.5, 1.0}},
        {90, 0, {2.0 / 3}},
        {90, 1, {1.0 / 3, 1.0}},
        {144, 0, {60.0 / 144, 120.0 / 144}},
        {144, 2, {12.0 / 144, 72.0 / 144, 132.0 / 144}},
        {60, 3, {1.0}},
        {30, 0, {}},
        {30, 1, {1.0}},
        {0, 0, {}},
    };
    for (auto &c : cases) {
        float phases[8];
        int64_t offsets[8];
        uint32_t n = vk_between_schedule(c.frame, c.rate, phases, offsets);
        ASSERT_EQ(n, c.phases.size()) << c.rate << " frame " << c.frame;
        double g = std::gcd(60u, c.rate ? c.rate : 60u);
        for (uint32_t j = 0; j < n; j++) {
            EXPECT_NEAR(phases[j], c.phases[j], 1e-6) << c.rate << " frame " << c.frame << " picture " << j;
            EXPECT_NEAR((double)offsets[j], (c.phases[j] - g / c.rate) * P, 2.0) << c.rate << " picture " << j;
        }
    }
    // 120 a second: the generated picture at the deadline, the game's 8,333,333 ns later.
    float phases[8];
    int64_t offsets[8];
    vk_between_schedule(0, 120, phases, offsets);
    EXPECT_EQ(offsets[0], 0);
    EXPECT_NEAR((double)offsets[1], 8333333.0, 1.0);
    // 144 a second: 12 pictures in 5 frames, two or three each.
    uint32_t total = 0;
    for (uint64_t k = 0; k < 5; k++) total += vk_between_schedule(k, 144, phases, offsets);
    EXPECT_EQ(total, 12u);
}

TEST(VkPresentRules, PacingGrid) {
    EXPECT_EQ(vk_pace_period(1), 16666667u);
    EXPECT_EQ(vk_pace_period(3), 5555555u);
    EXPECT_EQ(vk_pace_period(0), 0u); // a skip: no division, no wait
    uint64_t next = 0, now = 1000000000;
    // A game that keeps up: every deadline on the grid from the first.
    uint64_t first = vk_pace_deadline(now, &next, 16666667, false);
    EXPECT_EQ(first, now);
    for (int i = 1; i < 120; i++) {
        now += 3000000; // the frame's work took 3 ms; the present then sleeps to the deadline
        uint64_t d = vk_pace_deadline(now, &next, 16666667, false);
        EXPECT_EQ(d, first + (uint64_t)i * 16666667) << i;
        now = d;
    }
    // A 50 ms stall: the deadline is now, and the grid goes on from there.
    now += 50000000;
    uint64_t d = vk_pace_deadline(now, &next, 16666667, false);
    EXPECT_EQ(d, now);
    EXPECT_EQ(vk_pace_deadline(now + 1000, &next, 16666667, false), now + 16666667);
    // Late by less than a period: still on the grid.
    uint64_t grid = next;
    EXPECT_EQ(vk_pace_deadline(grid + 16000000, &next, 16666667, false), grid);
    // Uncapped or skipping: now, and the grid starts from now.
    EXPECT_EQ(vk_pace_deadline(5, &next, 16666667, true), 5u);
    EXPECT_EQ(next, 5u);
    EXPECT_EQ(vk_pace_deadline(7, &next, 0, false), 7u);
}

TEST(VkPresentRules, LetterboxAndCrop) {
    auto crop = [](uint64_t x, uint64_t y, uint64_t w, uint64_t h) { return x | y << 16 | w << 32 | h << 48; };
    // A 1280x1024 window: bars above and below.
    VkShowPlace p = vk_show_place(1280, 1024, 1920, 1080, 1.0f, 0);
    EXPECT_FLOAT_EQ(p.rect[0], 0);
    EXPECT_FLOAT_EQ(p.rect[1], 152.0f / 1024);
    EXPECT_FLOAT_EQ(p.rect[2], 1);
    EXPECT_FLOAT_EQ(p.rect[3], 720.0f / 1024);
    EXPECT_EQ(p.scissor[1], 152);
    EXPECT_EQ(p.scissor[3], 720);
    // A wider window: bars left and right.
    p = vk_show_place(1920, 800, 1920, 1080, 1.0f, 0);
    EXPECT_NEAR(p.rect[0] * 1920, (1920 - 800 * 16.0 / 9) / 2, 0.01);
    EXPECT_FLOAT_EQ(p.rect[3], 1);
    // The middle quarter of the picture fills the letterbox.
    p = vk_show_place(1280, 720, 1920, 1080, 1.0f, crop(480, 270, 960, 540));
    EXPECT_FLOAT_EQ(p.viewport[0], -640);
    EXPECT_FLOAT_EQ(p.viewport[1], -360);
    EXPECT_FLOAT_EQ(p.viewport[2], 2560);
    EXPECT_FLOAT_EQ(p.viewport[3], 1440);
    EXPECT_EQ(p.scissor[2], 1280);
    // Crops that are empty or reach past the picture change nothing.
    for (uint64_t c : {crop(0, 0, 0, 0), crop(0, 0, 1920, 0), crop(1000, 0, 960, 540), crop(0, 600, 960, 540)}) {
        p = vk_show_place(1280, 720, 1920, 1080, 1.0f, c);
        EXPECT_FLOAT_EQ(p.viewport[0], 0) << std::hex << c;
        EXPECT_FLOAT_EQ(p.viewport[2], 1280) << std::hex << c;
        EXPECT_FLOAT_EQ(p.viewport[3], 720) << std::hex << c;
    }
}

// ---- On the device ----------------------------------------------------------------------------------

uint64_t s_now;
std::vector<uint64_t> s_sleeps;
uint64_t fake_now() { return s_now; }
void fake_sleep(uint64_t deadline) {
    s_sleeps.push_back(deadline);
    if (deadline > s_now) s_now = deadline;
}

class Present : public testing::Test {
  protected:
    uint64_t swapchain = 0;
    std::vector<uint64_t> images;

    void SetUp() override {
        ASSERT_TRUE(vk_headless_init()) << "no Vulkan device (mesa-vulkan-drivers)";
        VkSwapchainCreateInfoKHR ci = {VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
        ci.minImageCount = 3;
        ci.imageFormat = VK_FORMAT_R8G8B8A8_SRGB;
        ci.imageExtent = {64, 36};
        ci.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        ci.presentMode = VK_PRESENT_MODE_FIFO_KHR;
        ASSERT_EQ(result(call("vkCreateSwapchainKHR", {ptr(g_vk.dev), ptr(&ci), 0, ptr(&swapchain)})), VK_SUCCESS);
        uint32_t count = 0;
        call("vkGetSwapchainImagesKHR", {ptr(g_vk.dev), swapchain, ptr(&count), 0});
        images.resize(count);
        call("vkGetSwapchainImagesKHR", {ptr(g_vk.dev), swapchain, ptr(&count), ptr(images.data())});
    }
    void TearDown() override {
        vk_present_clock(nullptr, nullptr);
        if (g_vk.dev) call("vkDestroySwapchainKHR", {ptr(g_vk.dev), swapchain, 0});
    }

    void present_next() {
        uint32_t index = 99;
        call("vkAcquireNextImageKHR", {ptr(g_vk.dev), swapchain, ~0ull, 0, 0, ptr(&index)});
        VkResult res = VK_ERROR_UNKNOWN;
        VkPresentInfoKHR pi = {VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
        pi.swapchainCount = 1;
        pi.pSwapchains = reinterpret_cast<const VkSwapchainKHR *>(&swapchain);
        pi.pImageIndices = &index;
        pi.pResults = &res;
        EXPECT_EQ(result(call("vkQueuePresentKHR", {ptr(g_vk.queue), ptr(&pi)})), VK_SUCCESS);
        EXPECT_EQ(res, VK_SUCCESS);
    }
};

TEST_F(Present, SwapchainOfFixedHandleAndItsImages) {
    EXPECT_EQ(swapchain, VK_GAME_SWAPCHAIN);
    EXPECT_EQ(images.size(), 3u);
    uint32_t seen[6];
    for (uint32_t &s : seen) call("vkAcquireNextImageKHR", {ptr(g_vk.dev), swapchain, ~0ull, 0, 0, ptr(&s)});
    for (int i = 0; i < 6; i++) EXPECT_EQ(seen[i], (uint32_t)((i + 0) % 3)) << i; // round robin
    float rect[4];
    vk_game_rect(rect);
    EXPECT_EQ(rect[2], 1.0f); // no show yet: the whole window
}

TEST_F(Present, PresentsPacedOnTheGridThroughTheClock) {
    s_now = 5000000000;
    s_sleeps.clear();
    vk_present_clock(fake_now, fake_sleep);
    uint64_t count0 = renderer_present_count();
    for (int i = 0; i < 120; i++) {
        present_next();
        s_now += 2000000;
    }
    EXPECT_EQ(renderer_present_count() - count0, 120u);
    ASSERT_EQ(s_sleeps.size(), 120u);
    // The first deadline may join a grid of an earlier test; from it on, steps of one period.
    for (size_t i = 1; i < s_sleeps.size(); i++) EXPECT_EQ(s_sleeps[i] - s_sleeps[i - 1], 16666667u) << i;
    // A 50 ms stall: the next present goes at once and the grid restarts from it.
    s_now += 50000000;
    uint64_t stalled = s_now;
    s_sleeps.clear();
    for (int i = 0; i < 3; i++) present_next();
    ASSERT_EQ(s_sleeps.size(), 3u);
    EXPECT_EQ(s_sleeps[0], stalled);
    EXPECT_EQ(s_sleeps[1], stalled + 16666667);
    EXPECT_EQ(s_sleeps[2], stalled + 2 * 16666667);
}

TEST_F(Present, PresentOfAnImageOutsideTheSwapchainIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    uint32_t index = 4;
    VkPresentInfoKHR pi = {VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    pi.swapchainCount = 1;
    pi.pSwapchains = reinterpret_cast<const VkSwapchainKHR *>(&swapchain);
    pi.pImageIndices = &index;
    EXPECT_DEATH(call("vkQueuePresentKHR", {ptr(g_vk.queue), ptr(&pi)}), "FATAL: present of image 4 of 3");
}

// On the real clock: 120 presents at 60 a second take about two seconds.
TEST_F(Present, OneHundredTwentyPresentsTakeTwoSeconds) {
    present_next(); // the grid starts here
    uint64_t t = plat_now_ns();
    for (int i = 0; i < 120; i++) present_next();
    double s = (double)(plat_now_ns() - t) / 1e9;
    EXPECT_GT(s, 1.95);
    EXPECT_LT(s, 2.3);
}

} // namespace
