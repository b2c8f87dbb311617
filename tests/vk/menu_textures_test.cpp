// The menus' textures and draw-list renderer on a window (Xvfb) with lavapipe: two
// textures drawn in one frame each show in the window's picture, a part update, an id
// never made, a second start.
#include "vk/menu_textures.h"

#include "vk/device.h"
#include "vk/window.h"

#include "png.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

class MenuTextures : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(getenv("DISPLAY")) << "the window tests need a display (Xvfb)";
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        setenv("VXRECOMP_WINDOW", "128x96", 1);
        ui_window_init();
        ASSERT_NE(ui_window(), nullptr);
        ImGui::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;
        ASSERT_TRUE(vk_imgui_init());
    }
    void TearDown() override { ImGui::DestroyContext(); }

    // One frame of the given drawing, saved and read back.
    std::vector<uint8_t> frame(void (*draw)(ImDrawList *, void *), void *user) {
        ImGuiIO &io = ImGui::GetIO();
        io.DisplaySize = ImVec2((float)g_vk.width, (float)g_vk.height);
        io.DeltaTime = 1.0f / 60;
        ImGui::NewFrame();
        draw(ImGui::GetBackgroundDrawList(), user);
        ImGui::Render();
        const float clear[4] = {0, 0, 0, 1};
        EXPECT_TRUE(vk_frame_begin(clear));
        vk_imgui_render(ImGui::GetDrawData(), vk_frame_cmd());
        std::string path = dir / "shot.png";
        vk_frame_end(path.c_str());
        uint32_t w = 0, h = 0;
        char error[128];
        uint8_t *rgba = png_load(path.c_str(), &w, &h, error, sizeof error);
        EXPECT_TRUE(rgba) << error;
        std::vector<uint8_t> out(rgba, rgba + (rgba ? w * h * 4 : 0));
        free(rgba);
        width = w;
        return out;
    }
    const uint8_t *at(const std::vector<uint8_t> &px, int x, int y) { return &px[((size_t)y * width + x) * 4]; }

    TempDir dir;
    uint32_t width = 0;
};

std::vector<uint8_t> solid(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> v((size_t)w * h * 4);
    for (size_t i = 0; i < v.size(); i += 4) v[i] = r, v[i + 1] = g, v[i + 2] = b, v[i + 3] = 255;
    return v;
}

struct Two {
    ImTextureID a, b;
};

void draw_two(ImDrawList *dl, void *user) {
    Two *t = (Two *)user;
    dl->AddImage(t->a, ImVec2(8, 8), ImVec2(40, 40));
    dl->AddImage(t->b, ImVec2(64, 8), ImVec2(120, 72));
    dl->AddImage((ImTextureID)(uintptr_t)0x1234, ImVec2(8, 60), ImVec2(20, 80));  // never made: the font's texture
}

TEST_F(MenuTextures, EachDrawShowsItsOwnTexture) {
    EXPECT_TRUE(vk_imgui_init());  // a second start: nothing to do
    std::vector<uint8_t> red = solid(1, 1, 255, 0, 0), green = solid(64, 64, 0, 255, 0);
    Two t = {vk_imgui_texture(red.data(), 1, 1), vk_imgui_texture(green.data(), 64, 64)};
    ASSERT_TRUE(t.a);
    ASSERT_TRUE(t.b);
    std::vector<uint8_t> px = frame(draw_two, &t);
    ASSERT_FALSE(px.empty());
    EXPECT_EQ(std::vector<uint8_t>(at(px, 24, 24), at(px, 24, 24) + 3), (std::vector<uint8_t>{255, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(at(px, 90, 40), at(px, 90, 40) + 3), (std::vector<uint8_t>{0, 255, 0}));
    EXPECT_EQ(at(px, 50, 50)[0] + at(px, 50, 50)[1] + at(px, 50, 50)[2], 0);  // between them: the clear

    // A part of the green texture turns blue: the left half of the square.
    std::vector<uint8_t> blue = solid(32, 64, 0, 0, 255);
    vk_imgui_texture_part(t.b, blue.data(), 0, 0, 32, 64);
    // Outside the texture, an id never made, or no id: nothing changes.
    vk_imgui_texture_part(t.b, blue.data(), 40, 0, 32, 64);
    vk_imgui_texture_part((ImTextureID)(uintptr_t)0x1234, blue.data(), 0, 0, 32, 64);
    vk_imgui_texture_part(nullptr, blue.data(), 0, 0, 1, 1);
    px = frame(draw_two, &t);
    EXPECT_EQ(std::vector<uint8_t>(at(px, 70, 40), at(px, 70, 40) + 3), (std::vector<uint8_t>{0, 0, 255}));
    EXPECT_EQ(std::vector<uint8_t>(at(px, 115, 40), at(px, 115, 40) + 3), (std::vector<uint8_t>{0, 255, 0}));
    EXPECT_EQ(std::vector<uint8_t>(at(px, 24, 24), at(px, 24, 24) + 3), (std::vector<uint8_t>{255, 0, 0}));
}

TEST_F(MenuTextures, BadPixelsMakeNoTexture) {
    std::vector<uint8_t> one = solid(1, 1, 1, 2, 3);
    EXPECT_FALSE(vk_imgui_texture(nullptr, 4, 4));
    EXPECT_FALSE(vk_imgui_texture(one.data(), 0, 1));
    EXPECT_FALSE(vk_imgui_texture(one.data(), -1, -1));
}

}  // namespace
