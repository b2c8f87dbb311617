// The menu drawn for real on a window (Xvfb) with lavapipe over a stand-in for the
// game's picture: keys handed to the menu as the window loop hands them step to the
// Video page and change its first row; the picture shows the dimmed frame under the
// settings box, and the change is in the settings file.
#include "ui/menu.h"

#include "ui/settings_frame.h"
#include "ui_headless.h"

#include "png.h"
#include "settings.h"
#include "temp_dir.h"
#include "vk/device.h"
#include "vk/window.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

void tap(SDL_Scancode code) {
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.key.keysym.scancode = code;
    e.type = SDL_KEYDOWN;
    EXPECT_TRUE(menu_handle_event(&e));
    e.type = SDL_KEYUP;
    menu_handle_event(&e);
}

void show(const char *path) {
    const float game[4] = {1.0f, 0.5f, 0.0f, 1}; // the game's last picture
    ASSERT_TRUE(vk_frame_begin(game));
    menu_render(vk_frame_cmd(), g_vk.width, g_vk.height);
    vk_frame_end(path);
}

TEST(MenuWindow, KeysStepToTheVideoPageOverTheDimmedPicture) {
    ASSERT_TRUE(getenv("DISPLAY")) << "the window tests need a display (Xvfb)";
    TempDir dir;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    std::string ini = dir / "quill.ini";
    setenv("VXRECOMP_SETTINGS", ini.c_str(), 1);
    setenv("VXRECOMP_WINDOW", "1280x720", 1);
    ui_window_init();
    ASSERT_NE(ui_window(), nullptr);

    menu_test_open();
    show(nullptr);       // the first frame focuses the Game page's first row
    tap(SDL_SCANCODE_E); // the next page
    show(nullptr);
    EXPECT_EQ(settings_page_index(), 1);
    int rate = g_settings.frame_rate;
    tap(SDL_SCANCODE_RIGHT);
    show(nullptr);
    EXPECT_NE(g_settings.frame_rate, rate);
    std::string path = dir / "menu.png";
    show(path.c_str());
    EXPECT_TRUE(menu_is_open());

    std::string text;
    {
        FILE *f = fopen(ini.c_str(), "rb");
        ASSERT_TRUE(f) << "the settings file was not written";
        char buf[8192];
        size_t n = fread(buf, 1, sizeof buf, f);
        fclose(f);
        text.assign(buf, n);
    }
    EXPECT_NE(text.find("frame_rate = " + std::to_string(g_settings.frame_rate) + "\n"), std::string::npos)
        << text;

    uint32_t w = 0, h = 0;
    char error[128];
    uint8_t *px = png_load(path.c_str(), &w, &h, error, sizeof error);
    ASSERT_TRUE(px) << error;
    auto at = [&](uint32_t x, uint32_t y) { return px + ((size_t)y * w + x) * 4; };
    const uint8_t *corner = at(4, 4); // the game's orange, dimmed towards dark blue
    EXPECT_GT(corner[0], 60);
    EXPECT_LT(corner[0], 240);
    EXPECT_LT(corner[1], corner[0]);
    const uint8_t *middle = at(w / 2, h / 2); // inside the settings box
    EXPECT_TRUE(middle[0] != corner[0] || middle[1] != corner[1] || middle[2] != corner[2]);
    free(px);
}

} // namespace
