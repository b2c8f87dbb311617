// The kit drawn for real on a window (Xvfb) with lavapipe: a panel with pills, a star,
// a sign from the atlas and text, checked by sampled pixels of the window's picture.
#include "ui/draw.h"

#include "ui_headless.h"

#include "png.h"
#include "settings.h"
#include "temp_dir.h"
#include "vk/device.h"
#include "vk/window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// What a colour component becomes in the window's picture (sRGB swapchains encode it).
int shown(int c) {
    if (g_vk.format != VK_FORMAT_B8G8R8A8_SRGB) return c;
    float v = c / 255.0f;
    float e = v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 1 / 2.4f) - 0.055f;
    return (int)std::lround(e * 255);
}

TEST(KitWindow, PanelPillsStarSignAndText) {
    if (!ui_test_font_present()) GTEST_SKIP() << "needs the Baloo 2 font, which scripts/setup.sh fetches";
    ASSERT_TRUE(getenv("DISPLAY")) << "the window tests need a display (Xvfb)";
    TempDir dir;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    setenv("VXRECOMP_WINDOW", "720x540", 1);  // half the design canvas: S = 0.5
    ui_window_init();
    ASSERT_NE(ui_window(), nullptr);
    std::string path = dir / "kit.png";
    for (int pass = 0; pass < 2; pass++) {  // the second frame shows the glow of the focus
        ASSERT_TRUE(ui::begin((float)g_vk.width, (float)g_vk.height));
        ui::focus("second");
        ui::panel({100, 100, 1240, 880}, "Settings");
        ui::button("first", {200, 250, 500, 100}, "Play", 30, true);
        ui::button("second", {200, 400, 500, 100}, "Quit", 30, false);
        ui::star(1000, 500, 120, ui::rgba(255, 222, 70), ui::rgba(255, 255, 255), 0);
        ui::sign(35, 900, 800, 170);  // the controller picture, or the mouse on keys
        ui::text(ui::Large, 40, 200, 800, ui::rgba(255, 255, 255), "Tumbleweald", 0, true);
        const float clear[4] = {0, 0, 0, 1};
        ASSERT_TRUE(vk_frame_begin(clear));
        ui::end(vk_frame_cmd());
        vk_frame_end(pass ? path.c_str() : nullptr);
    }
    uint32_t w = 0, h = 0;
    char error[128];
    uint8_t *px = png_load(path.c_str(), &w, &h, error, sizeof error);
    ASSERT_TRUE(px) << error;
    auto at = [&](float ux, float uy) { return px + ((size_t)(uy * ui::S) * w + (size_t)(ux * ui::S)) * 4; };
    auto near = [&](float ux, float uy, int r, int g, int b, int tol) {
        const uint8_t *p = at(ux, uy);
        return std::abs(p[0] - shown(r)) <= tol && std::abs(p[1] - shown(g)) <= tol && std::abs(p[2] - shown(b)) <= tol;
    };
    EXPECT_TRUE(near(50, 50, 0, 0, 0, 0));          // outside the panel: the clear
    EXPECT_TRUE(near(1300, 900, 0, 96, 128, 24));   // the panel's gradient near its bottom
    EXPECT_TRUE(near(1000, 500, 255, 222, 70, 6));  // the star's fill
    EXPECT_TRUE(near(1000, 368, 255, 255, 255, 6)); // its white outline above the top tip
    EXPECT_TRUE(near(230, 270, 255, 255, 255, 30)); // the enabled pill's face, white at the top
    EXPECT_TRUE(near(220, 480, 150, 160, 170, 24)); // the disabled pill's face, grey at its bottom
    // The sign: its black outline and white inside within its box (900..1066 x 715..885).
    int dark = 0, light = 0;
    for (float y = 715; y < 885; y += 4)
        for (float x = 900; x < 1066; x += 4) {
            const uint8_t *p = at(x, y);
            dark += p[0] < 20 && p[1] < 20 && p[2] < 20;
            light += p[0] > 240 && p[1] > 240 && p[2] > 240;
        }
    EXPECT_GT(dark, 20);
    EXPECT_GT(light, 100);
    // The text: white glyph pixels along its line.
    int white = 0;
    for (float x = 200; x < 700; x += 2) white += near(x, 800, 255, 255, 255, 10);
    EXPECT_GT(white, 10);
    free(px);
}

// The sign atlas: a change of controller redraws its signs on the next frame, and past
// 100 codes a sign draws nothing but keeps its width.
TEST(KitWindow, SignAtlasFollowsTheControllerAndFillsUp) {
    ASSERT_TRUE(getenv("DISPLAY")) << "the window tests need a display (Xvfb)";
    TempDir dir;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    setenv("VXRECOMP_WINDOW", "720x540", 1);
    ui_window_init();
    ASSERT_NE(ui_window(), nullptr);
    std::string path[2] = {dir / "pad.png", dir / "keys.png"};
    for (int pass = 0; pass < 2; pass++) {
        g_settings.button_icons = pass ? 4 : 2;  // Xbox, then the keyboard
        ASSERT_TRUE(ui::begin((float)g_vk.width, (float)g_vk.height));
        ui::sign(38, 100, 200, 170);  // confirm: the A button, then Return
        ui::sign(39, 400, 200, 170);  // back: the B button, then Escape
        const float clear[4] = {0, 0, 0, 1};
        ASSERT_TRUE(vk_frame_begin(clear));
        ui::end(vk_frame_cmd());
        vk_frame_end(path[pass].c_str());
    }
    uint32_t w = 0, h = 0;
    char error[128];
    uint8_t *pad = png_load(path[0].c_str(), &w, &h, error, sizeof error);
    uint8_t *keys = png_load(path[1].c_str(), &w, &h, error, sizeof error);
    ASSERT_TRUE(pad && keys) << error;
    // The round button against the keycap: their corners differ.
    int differ = 0;
    for (int y = 60; y < 140; y++)
        for (int x = 50; x < 130; x++) differ += memcmp(pad + (y * w + x) * 4, keys + (y * w + x) * 4, 3) != 0;
    EXPECT_GT(differ, 200);
    free(pad);
    free(keys);

    ASSERT_TRUE(ui::begin((float)g_vk.width, (float)g_vk.height));
    int drawn = 0, skipped = 0;
    for (int code = 0; code < 128; code++) {
        int before = ui::dl->VtxBuffer.Size;
        EXPECT_FLOAT_EQ(ui::sign(code, 10, 10, 85), 83);
        (ui::dl->VtxBuffer.Size > before ? drawn : skipped)++;
    }
    EXPECT_EQ(drawn, 100);  // 38 and 39 took their cells first
    EXPECT_EQ(skipped, 28);
    ui::end(nullptr);
}

}  // namespace
