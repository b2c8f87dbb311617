// The show step in a window (Xvfb, lavapipe): the game's picture letterboxed into a
// window of another shape, the guest layer's crop, a skipped scene's black, the
// in-between pictures of frame generation saved beside their frame's own, and the
// menu opened at the frame its variable names, holding the game. Each case runs in
// its own process (the shot variables are read once).
#include "vk/device.h"
#include "vk/guest_map.h"
#include "vk/present.h"
#include "vk/window.h"

#include "hle/vi.h"
#include "hle_call.h"
#include "image_info.h"
#include "input/input.h"
#include "input/skip.h"
#include "png.h"
#include "temp_dir.h"
#include "ui/menu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

// The game's pace and the menu, as each case sets them (in place of the doubles).
static std::atomic<bool> s_skip{false};
static std::atomic<bool> s_menu_open{false};
static std::atomic<uint64_t> s_menu_opened_in{0};
static std::atomic<uint64_t> s_showing{0};
static std::atomic<int64_t> s_menu_at{-1};
unsigned game_speed(void) { return s_skip ? 0 : 1; }
bool skip_running(void) { return s_skip; }
bool menu_is_open(void) { return s_menu_open; }
void menu_test_open(void) {
    s_menu_open = true;
    s_menu_opened_in = s_showing.load();
}
int64_t menu_open_at(void) { return s_menu_at; }

namespace {

uint64_t ptr(const void *p) { return (uint64_t)(uintptr_t)p; }
GuestCpu call(const char *symbol, std::initializer_list<uint64_t> args) { return call_replaced(symbol, args); }

constexpr uint32_t kGw = 64, kGh = 36;
struct Rgb {
    uint8_t r, g, b;
};
constexpr Rgb kRed = {255, 0, 0}, kGreen = {0, 255, 0}, kBlue = {0, 0, 255}, kBlack = {0, 0, 0};

// Writes the pixels `colour(x, y)` into an image in GENERAL layout (the first transition
// of the game's images, still due, is submitted first).
template <typename F> void fill(VkImage image, uint32_t w, uint32_t h, bool fresh, F colour) {
    vk_queue_lock();
    vk_guest_images_ready();
    vk_queue_unlock();
    HostBuffer hb;
    vk_host_buffer(&hb, (uint64_t)w * h * 4, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, false);
    uint8_t *p = (uint8_t *)hb.ptr;
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++, p += 4) {
            Rgb c = colour(x, y);
            p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 255;
        }
    VkCommandBuffer cb = vk_once_begin();
    if (fresh) vk_image_barrier(cb, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
    VkBufferImageCopy r = {};
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.imageExtent = {w, h, 1};
    vkCmdCopyBufferToImage(cb, hb.buf, image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
    vk_once_end(cb);
    vk_host_buffer_free(&hb);
}

// A picture as frame generation would draw one: a sampled image of one colour.
VkImageView solid_picture(Rgb colour) {
    VkImageCreateInfo ii =
        image_info_2d(VK_FORMAT_R8G8B8A8_UNORM, kGw, kGh, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    VkImage image = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateImage(g_vk.dev, &ii, NULL, &image), VK_SUCCESS);
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(g_vk.dev, image, &req);
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size,
                               (uint32_t)vk_mem_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0)};
    VkDeviceMemory mem = VK_NULL_HANDLE;
    EXPECT_EQ(vkAllocateMemory(g_vk.dev, &ai, NULL, &mem), VK_SUCCESS);
    EXPECT_EQ(vkBindImageMemory(g_vk.dev, image, mem, 0), VK_SUCCESS);
    fill(image, kGw, kGh, true, [&](uint32_t, uint32_t) { return colour; });
    VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = VK_FORMAT_R8G8B8A8_UNORM;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateImageView(g_vk.dev, &vi, NULL, &view), VK_SUCCESS);
    return view;
}

struct Picture {
    std::vector<uint8_t> rgba;
    uint32_t w = 0, h = 0;
    Rgb at(uint32_t x, uint32_t y) const {
        const uint8_t *p = &rgba[((size_t)y * w + x) * 4];
        return {p[0], p[1], p[2]};
    }
};

Picture load(const std::string &path) {
    Picture p;
    char error[128];
    uint8_t *px = png_load(path.c_str(), &p.w, &p.h, error, sizeof error);
    EXPECT_NE(px, nullptr) << path << ": " << error;
    if (!px) return p;
    p.rgba.assign(px, px + (size_t)p.w * p.h * 4);
    free(px);
    return p;
}

void expect_colour(const Picture &p, uint32_t x, uint32_t y, Rgb c, const std::string &what) {
    Rgb got = p.at(x, y);
    EXPECT_TRUE(got.r == c.r && got.g == c.g && got.b == c.b)
        << what << " at " << x << "," << y << ": " << (int)got.r << " " << (int)got.g << " " << (int)got.b;
}

class PresentWindow : public testing::Test {
  protected:
    uint64_t swapchain = 0;
    std::vector<uint64_t> images;

    // A window of `size` and the game's 64x36 swapchain, its images left red, right green.
    void open(const char *size) {
        ASSERT_TRUE(getenv("DISPLAY")) << "the window tests need a display (Xvfb)";
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        setenv("VXRECOMP_WINDOW", size, 1);
        ui_window_init();
        ASSERT_NE(ui_window(), nullptr);
        VkSwapchainCreateInfoKHR ci = {VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
        ci.minImageCount = 3;
        ci.imageFormat = VK_FORMAT_R8G8B8A8_SRGB;
        ci.imageExtent = {kGw, kGh};
        ci.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        ASSERT_EQ((int)call("vkCreateSwapchainKHR", {ptr(g_vk.dev), ptr(&ci), 0, ptr(&swapchain)}).x[0], VK_SUCCESS);
        uint32_t count = 0;
        call("vkGetSwapchainImagesKHR", {ptr(g_vk.dev), swapchain, ptr(&count), 0});
        images.resize(count);
        call("vkGetSwapchainImagesKHR", {ptr(g_vk.dev), swapchain, ptr(&count), ptr(images.data())});
        for (uint64_t image : images)
            fill((VkImage)image, kGw, kGh, false, [](uint32_t x, uint32_t) { return x < kGw / 2 ? kRed : kGreen; });
    }
    void present() {
        uint32_t index = 99;
        call("vkAcquireNextImageKHR", {ptr(g_vk.dev), swapchain, ~0ull, 0, 0, ptr(&index)});
        VkPresentInfoKHR pi = {VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
        pi.swapchainCount = 1;
        pi.pSwapchains = reinterpret_cast<const VkSwapchainKHR *>(&swapchain);
        pi.pImageIndices = &index;
        s_showing = renderer_present_count() + 1;
        call("vkQueuePresentKHR", {ptr(g_vk.queue), ptr(&pi)});
    }
    // The next shown picture, saved.
    Picture shot(const std::string &name) {
        std::string path = dir / name;
        snprintf(g_window_shot_request, sizeof g_window_shot_request, "%s", path.c_str());
        present();
        return load(path);
    }
    TempDir dir;
};

// A 1280x1024 window shows the 16:9 picture across its width with bars above and
// below, where vk_game_rect says.
TEST_F(PresentWindow, TallWindowGivesBarsAboveAndBelow) {
    open("1280x1024");
    ASSERT_EQ(g_vk.width, 1280u);
    ASSERT_EQ(g_vk.height, 1024u);
    Picture p = shot("tall.png");
    ASSERT_EQ(p.w, 1280u);
    float rect[4];
    vk_game_rect(rect);
    EXPECT_FLOAT_EQ(rect[0], 0);
    EXPECT_FLOAT_EQ(rect[1], 152.0f / 1024);
    EXPECT_FLOAT_EQ(rect[2], 1);
    EXPECT_FLOAT_EQ(rect[3], 720.0f / 1024);
    struct {
        uint32_t x, y;
        Rgb colour;
    } points[] = {{320, 10, kBlack},  {320, 150, kBlack},  {320, 154, kRed}, {960, 154, kGreen},
                  {320, 869, kRed},   {960, 869, kGreen},  {320, 874, kBlack}, {960, 1020, kBlack}};
    for (auto &pt : points) expect_colour(p, pt.x, pt.y, pt.colour, "tall window");
}

// The guest layer's crop: its right half fills the picture; a crop of nothing or one
// reaching past the picture is ignored.
TEST_F(PresentWindow, CropZoomsInAndBadCropsAreIgnored) {
    open("320x180");
    auto crop = [](uint64_t x, uint64_t y, uint64_t w, uint64_t h) { return x | y << 16 | w << 32 | h << 48; };
    struct {
        uint64_t crop;
        Rgb left, right;
    } cases[] = {
        {0, kRed, kGreen},
        {crop(32, 0, 32, 36), kGreen, kGreen},
        {crop(0, 0, 32, 36), kRed, kRed},
        {crop(0, 0, 0, 0), kRed, kGreen},
        {crop(40, 0, 32, 36), kRed, kGreen}, // 40 + 32 > 64
        {crop(0, 10, 32, 30), kRed, kGreen}, // 10 + 30 > 36
    };
    int n = 0;
    for (auto &c : cases) {
        g_layer_crop = c.crop;
        Picture p = shot("crop" + std::to_string(n++) + ".png");
        ASSERT_EQ(p.w, 320u);
        expect_colour(p, 40, 90, c.left, "crop " + std::to_string(n));
        expect_colour(p, 280, 90, c.right, "crop " + std::to_string(n));
    }
    g_layer_crop = 0;
}

// A skipped scene shows black where the picture would be.
TEST_F(PresentWindow, SkippedSceneShowsBlack) {
    open("320x180");
    s_skip = true;
    Picture p = shot("skip.png");
    s_skip = false;
    ASSERT_EQ(p.w, 320u);
    for (uint32_t x : {40u, 160u, 280u}) expect_colour(p, x, 90, kBlack, "skipping");
}

// With frame generation on, a frame's in-between picture is saved beside the frame's
// own when VXRECOMP_SHOT_BETWEEN asks for it: "<frame>_1.png" shows the generated
// picture, "<frame>.png" the game's.
TEST_F(PresentWindow, InBetweenPicturesAreShownAndSavedBesideTheirFrame) {
    setenv("VXRECOMP_SHOT_AT", "2", 1);
    setenv("VXRECOMP_SHOT_BETWEEN", "1", 1);
    open("320x180");
    setenv("VXRECOMP_SHOT_DIR", (dir / "frames").c_str(), 1);
    static VkImageView blue = solid_picture(kBlue);
    VkBetweenSource source = {
        [] { return true; },
        [] { return (int32_t)120; },
        [](VkFormat, const float *phases, uint32_t n, int32_t *out) {
            for (uint32_t j = 0; j < n; j++) out[j] = phases[j] < 0.999f ? 0 : -1;
        },
        [](int32_t) { return blue; },
        nullptr,
    };
    vk_present_between(&source);
    for (int i = 0; i < 3; i++) present();
    vk_present_between(nullptr);
    for (;;) {
        uint64_t posted, shown;
        vk_presenter_counts(&posted, &shown);
        if (shown >= posted) break;
        usleep(1000);
    }
    Picture between = load(dir / "frames/frame_00002_1.png"), own = load(dir / "frames/frame_00002.png");
    ASSERT_EQ(between.w, 320u);
    ASSERT_EQ(own.w, 320u);
    for (uint32_t x : {40u, 280u}) expect_colour(between, x, 90, kBlue, "in-between picture");
    expect_colour(own, 40, 90, kRed, "the game's picture");
    expect_colour(own, 280, 90, kGreen, "the game's picture");
    EXPECT_NE(access((dir / "frames/frame_00001.png").c_str(), F_OK), 0); // only the frames asked for
}

// VXRECOMP_MENU_AT (3 here) opens the menu while frame 3 is shown; the game is held in
// that present, which shows the last picture again, and goes on once it closes.
TEST_F(PresentWindow, MenuOpensAtItsFrameAndHoldsTheGame) {
    open("320x180");
    s_menu_at = 3;
    static std::atomic<int> reshows{0};
    vk_present_seen([](uint64_t frame, uint32_t, VkImageView, uint64_t, uint64_t) {
        if (frame >= 10000000 && ++reshows == 4) s_menu_open = false;
    });
    for (int i = 0; i < 5; i++) present();
    vk_present_seen(nullptr);
    EXPECT_EQ(s_menu_opened_in.load(), 3u);
    EXPECT_EQ(reshows.load(), 4);
    EXPECT_EQ(renderer_present_count(), 5u); // the re-shows count no frame
}

} // namespace
