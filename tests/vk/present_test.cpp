// The game's swapchain and its pacing: the schedule, the grid and the letterbox as
// tables; on the device without a window, the swapchain calls and presents paced on a
// clock of the test's own, the presenter's queue fed by a frame generation of the
// test's own, the menu's hold, and one run on the real clock.
#include "vk/device.h"
#include "vk/present.h"

#include "hle_call.h"
#include "input/skip.h"
#include "plat.h"
#include "ui/menu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

// The game's pace and the menu, as each test sets them (in place of the doubles).
static std::atomic<unsigned> s_speed{1};
static std::atomic<bool> s_menu_open{false};
unsigned game_speed(void) { return s_speed; }
bool skip_running(void) { return s_speed == 0; }
bool menu_is_open(void) { return s_menu_open; }
void menu_test_open(void) { s_menu_open = true; }
int64_t menu_open_at(void) { return -1; }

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

// ---- Speeds through the present ------------------------------------------------------------------

// What reached the show step, from whichever thread showed it.
struct Seen {
    uint64_t frame;
    uint32_t between;
    VkImageView view;
    uint64_t show_at, now;
};
std::mutex s_seen_lock;
std::vector<Seen> s_seen;
void (*s_on_seen)(const Seen &) = nullptr;
void record_seen(uint64_t frame, uint32_t between, VkImageView view, uint64_t show_at, uint64_t now) {
    Seen s = {frame, between, view, show_at, now};
    {
        std::lock_guard<std::mutex> hold(s_seen_lock);
        s_seen.push_back(s);
    }
    if (s_on_seen) s_on_seen(s);
}
std::vector<Seen> seen() {
    std::lock_guard<std::mutex> hold(s_seen_lock);
    return s_seen;
}

// A clock both threads may read and sleep on: a sleep moves it to its deadline.
std::atomic<uint64_t> a_now;
uint64_t shared_now() { return a_now.load(); }
void shared_sleep(uint64_t deadline) {
    uint64_t now = a_now.load();
    while (deadline > now && !a_now.compare_exchange_weak(now, deadline)) {
    }
}

class PresentPaths : public Present {
  protected:
    void SetUp() override {
        Present::SetUp();
        {
            std::lock_guard<std::mutex> hold(s_seen_lock);
            s_seen.clear();
        }
        s_on_seen = nullptr;
        // Far past any grid an earlier test left: the first deadline is now.
        a_now = 1000000000000ull * (uint64_t)++s_epoch;
        vk_present_clock(shared_now, shared_sleep);
        vk_present_seen(record_seen);
    }
    void TearDown() override {
        drain();
        vk_present_between(nullptr);
        vk_present_seen(nullptr);
        s_speed = 1;
        s_menu_open = false;
        Present::TearDown();
    }
    // Until the presenter has shown all it was given.
    static void drain() {
        for (;;) {
            uint64_t posted, shown;
            vk_presenter_counts(&posted, &shown);
            if (shown >= posted) return;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    static inline int s_epoch = 0;
};

// Fast-forward and skipping pace on their own periods and show at most one picture
// in about 14 ms; a skip never divides by its speed of 0.
TEST_F(PresentPaths, SpeedsGiveTheirPeriodsAndThinTheShows) {
    struct {
        unsigned speed;
        uint64_t work_ns; // each frame's own work before its present
        uint64_t period;  // the grid's step
        size_t shows;     // of 30 presents
    } cases[] = {
        {1, 2000000, 16666667, 30},
        {3, 0, 5555555, 10}, // 16.7 ms between shows: every third frame
        {0, 1000000, 1000000, 2}, // no grid: each present at once; the first, then one 15 ms on
    };
    for (auto &c : cases) {
        s_speed = c.speed;
        a_now += 1000000000000ull; // a fresh grid
        uint64_t shown0 = seen().size();
        std::vector<uint64_t> presents;
        for (int i = 0; i < 30; i++) {
            a_now += c.work_ns;
            present_next();
            presents.push_back(a_now.load());
        }
        for (size_t i = 1; i < presents.size(); i++)
            ASSERT_EQ(presents[i] - presents[i - 1], c.period) << "speed " << c.speed << " present " << i;
        EXPECT_EQ(seen().size() - shown0, c.shows) << "speed " << c.speed;
    }
}

// With VXRECOMP_UNCAPPED the present does not wait: 60 presents on the real clock go
// far faster than a second.
TEST_F(PresentPaths, UncappedPresentsAsFastAsItCan) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("VXRECOMP_UNCAPPED", "1", 1);
            vk_present_clock(nullptr, nullptr);
            uint64_t t = plat_now_ns();
            for (int i = 0; i < 60; i++) present_next();
            double s = (double)(plat_now_ns() - t) / 1e9;
            fprintf(stderr, "60 presents in %.3f s\n", s);
            _exit(s < 0.5 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "60 presents in");
}

// ---- The generated path ---------------------------------------------------------------------------

// A frame generation of the test's own: every phase before the game's own picture gets
// a picture, whose view names its index.
std::atomic<int32_t> g_rate{120};
std::atomic<int> g_forgets{0}, g_frames{0};
std::atomic<int> g_format{0};
VkImageView picture_view(int32_t index) { return (VkImageView)(uintptr_t)(0x51000 + index); }
const VkBetweenSource kSource = {
    [] { return true; },
    [] { return g_rate.load(); },
    [](VkFormat format, const float *phases, uint32_t n, int32_t *out) {
        g_frames++;
        g_format = (int)format;
        for (uint32_t j = 0; j < n; j++)
            if (phases[j] < 0.999f) out[j] = (int32_t)j;
    },
    picture_view,
    [] { g_forgets++; },
};

// The frame's pictures leave at their places on the rate's grid: the in-between ones
// first, the game's own last (between 0), one present counted per frame.
TEST_F(PresentPaths, GeneratedPicturesLeaveOnTheRateGrid) {
    vk_present_between(&kSource);
    struct {
        int32_t rate;
        size_t pictures; // in 6 frames
    } cases[] = {{120, 12}, {90, 9}, {144, 14}};
    for (auto &c : cases) {
        g_rate = c.rate;
        int forgets = g_forgets;
        uint64_t count0 = renderer_present_count();
        size_t from = seen().size();
        testing::internal::CaptureStderr();
        for (int i = 0; i < 6; i++) {
            present_next();
            drain(); // the presenter's sleeps move the clock too
        }
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("[between] " + std::to_string(c.rate) + " pictures a second\n"), std::string::npos) << log;
        EXPECT_EQ(g_forgets - forgets, 1) << c.rate; // the new rate forgets the last frame
        EXPECT_EQ(renderer_present_count() - count0, 6u);
        EXPECT_EQ(g_format, (int)VK_FORMAT_R8G8B8A8_UNORM);
        std::vector<Seen> all = seen();
        std::vector<Seen> got(all.begin() + (long)from, all.end());
        ASSERT_EQ(got.size(), c.pictures) << c.rate;
        double step = 1e9 / c.rate;
        for (size_t i = 0; i < got.size(); i++) {
            const Seen &s = got[i];
            EXPECT_GE(s.now, s.show_at) << c.rate << " picture " << i;
            bool last_of_frame = i + 1 == got.size() || got[i + 1].frame != s.frame;
            EXPECT_EQ(s.between == 0, last_of_frame) << c.rate << " picture " << i;
            if (i == 0) continue;
            EXPECT_NEAR((double)(s.show_at - got[i - 1].show_at), step, 3.0) << c.rate << " picture " << i;
        }
        // At 120 a second the game's own picture is every second one, at phase 1.
        if (c.rate == 120) {
            for (size_t i = 0; i < got.size(); i++)
                EXPECT_EQ(got[i].view == picture_view(0), i % 2 == 0) << "picture " << i;
        }
    }
}

// A presenter that falls behind drops a late in-between picture and still shows the
// game's own; an image's acquire waits until its queued picture was shown.
std::atomic<bool> s_gate_closed{false}, s_at_gate{false};
TEST_F(PresentPaths, LatePicturesAreDroppedAndAcquireWaitsForTheImage) {
    vk_present_between(&kSource);
    g_rate = 120;
    s_gate_closed = true;
    // The presenter stalls on frame 1's own picture until the gate opens.
    s_on_seen = [](const Seen &s) {
        if (s.between == 0 && s.view != picture_view(0)) {
            s_at_gate = true;
            while (s_gate_closed) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    };
    uint64_t first = renderer_present_count() + 1;
    present_next(); // image 0
    while (!s_at_gate) std::this_thread::sleep_for(std::chrono::microseconds(200));
    present_next(); // images 1 and 2
    present_next();
    // Image 0 holds frame 1's own picture, still queued: its acquire waits.
    std::atomic<bool> acquired{false};
    std::thread acquire([&] {
        uint32_t index = 99;
        call("vkAcquireNextImageKHR", {ptr(g_vk.dev), swapchain, ~0ull, 0, 0, ptr(&index)});
        EXPECT_EQ(index, 0u);
        acquired = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(acquired);
    s_on_seen = nullptr;
    s_gate_closed = false;
    acquire.join();
    EXPECT_TRUE(acquired);
    drain();
    // Frame 2's in-between picture was due before frame 2's own when the presenter got
    // to it: dropped; frame 2's own is late too, but shown.
    std::vector<std::pair<uint64_t, uint32_t>> shown;
    for (const Seen &s : seen()) shown.push_back({s.frame - first, s.between});
    std::vector<std::pair<uint64_t, uint32_t>> expected = {{0, 1}, {0, 0}, {1, 0}, {2, 1}, {2, 0}};
    EXPECT_EQ(shown, expected);
}

// While the menu is open the render thread stays in its present and shows the last
// picture again at the display's rate; the present count stands still.
TEST_F(PresentPaths, OpenMenuHoldsTheGameAndShowsTheLastPictureAgain) {
    struct {
        bool generated;
        uint64_t step; // between re-shows
    } cases[] = {{false, 16666666}, {true, 8333333}};
    for (auto &c : cases) {
        vk_present_between(c.generated ? &kSource : nullptr);
        g_rate = 120;
        present_next();
        drain();
        int forgets = g_forgets;
        size_t from = seen().size();
        // The menu opens before the next present and closes after five re-shows.
        s_menu_open = true;
        s_on_seen = [](const Seen &s) {
            static int reshows = 0;
            if (s.frame >= 10000000 && ++reshows % 5 == 0) s_menu_open = false;
        };
        uint64_t count0 = renderer_present_count();
        present_next();
        s_on_seen = nullptr;
        drain();
        EXPECT_EQ(renderer_present_count(), count0 + 1);
        std::vector<Seen> all = seen();
        std::vector<Seen> again;
        for (size_t i = from; i < all.size(); i++)
            if (all[i].frame >= 10000000) again.push_back(all[i]);
        ASSERT_EQ(again.size(), 5u);
        // (The first re-show waits for the frame's queued pictures, whose sleeps move
        // this clock too; from it on the step is the rate's.)
        for (size_t i = 1; i < again.size(); i++) {
            EXPECT_EQ(again[i].frame, again[i - 1].frame + 1);
            if (i >= 2) {
            EXPECT_EQ(again[i].now - again[i - 1].now, c.step) << "generated " << c.generated << " " << i;
        }
        }
        if (c.generated) {
            EXPECT_EQ(g_forgets - forgets, 1);
        }
    }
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
