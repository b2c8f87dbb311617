// The achievement popup: its fade and slide at the Part's times, popups one after
// another with no gap, turning popups off, and what it draws.
#include "ui/ach_popup.h"
#include "achievements/ach_earned.h"
#include "input/game.h"
#include "settings.h"
#include "temp_dir.h"
#include "ui/draw.h"
#include "ui/menu.h"

#include "ui_headless.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <stdlib.h>

namespace {

struct Popup : ::testing::Test {
    TempDir root;
    void SetUp() override {
        ui_headless();
        setenv("VXRECOMP_DATA_ROOT", root.path().c_str(), 1);
        rt_paths_init();
        ach_earned_reset();
        g_settings.achievements = true;
        g_settings.achievement_popups = true;
        game_select("twd2");
        testing::internal::CaptureStderr();
        ach_award(1, 3, "seen in play");
        ach_award(1, 4, "seen in play");
        testing::internal::GetCapturedStderr();
    }
};

TEST(PopupLook, FadeSlideAndWidth) {
    struct Case {
        double t;
        float title, alpha, y, width;
    } cases[] = {
        {0.0, 100, 0.0f, -6, 560},  {0.15, 100, 0.5f, 14, 560}, {0.3, 360, 1, 34, 560},
        {2.0, 361, 1, 34, 561},     {5.25, 500, 0.5f, 14, 700}, {5.5, 100, 0, -6, 560},
    };
    for (const Case &c : cases) {
        AchPopupLook k = achievements_popup_look(c.t, c.title, 1920);
        EXPECT_NEAR(k.alpha, c.alpha, 1e-4) << c.t;
        EXPECT_NEAR(k.y, c.y, 1e-3) << c.t;
        EXPECT_FLOAT_EQ(k.width, c.width) << c.t;
        EXPECT_FLOAT_EQ(k.x, (1920 - c.width) / 2) << c.t;
    }
    EXPECT_LE(achievements_popup_look(6.0, 0, 1920).alpha, 0);
}

TEST_F(Popup, SecondFollowsExactlyAtFiveAndAHalf) {
    t_now = 10;
    EXPECT_TRUE(achievements_popup_wanted());
    t_now = 15.49;
    EXPECT_TRUE(achievements_popup_wanted());
    t_now = 15.5;
    EXPECT_TRUE(achievements_popup_wanted()) << "the second, in the same frame";
    EXPECT_EQ(ach_next_popup(), -1) << "both taken";
    t_now = 20.99;
    EXPECT_TRUE(achievements_popup_wanted());
    t_now = 21.0;
    EXPECT_FALSE(achievements_popup_wanted());
}

TEST_F(Popup, OffKeepsTheShownOneThenDrains) {
    t_now = 10;
    EXPECT_TRUE(achievements_popup_wanted());
    g_settings.achievement_popups = false;
    t_now = 15;
    EXPECT_TRUE(achievements_popup_wanted()) << "the one on screen keeps its time";
    t_now = 15.5;
    EXPECT_FALSE(achievements_popup_wanted());
    g_settings.achievement_popups = true;
    EXPECT_FALSE(achievements_popup_wanted()) << "the queue was emptied";
}

TEST_F(Popup, DrawsTheNoteAtTheTopCentre) {
    t_now = 10;
    ASSERT_TRUE(achievements_popup_wanted());
    t_now = 11;
    ASSERT_TRUE(ui::begin(1440, 1080));
    int first = ui::dl->VtxBuffer.Size;
    achievements_popup_draw();
    float x0 = FLT_MAX, y0 = FLT_MAX, x1 = -FLT_MAX, y1 = -FLT_MAX;
    for (int i = first; i < ui::dl->VtxBuffer.Size; i++) {
        const ImDrawVert &v = ui::dl->VtxBuffer[i];
        x0 = std::min(x0, v.pos.x), y0 = std::min(y0, v.pos.y);
        x1 = std::max(x1, v.pos.x), y1 = std::max(y1, v.pos.y);
    }
    float S = ui::S, W = ui::W;
    ui::end(nullptr);
    EXPECT_NEAR((x0 + x1) / 2, W * S / 2, 3 * S) << "centred";
    EXPECT_NEAR(y0, 34 * S, 2.5f * S);  // the border line reaches past the note
    EXPECT_NEAR(y1, 142 * S, 2.5f * S);
    EXPECT_GE(x1 - x0, 560 * S - 3 * S);
    t_now = 10;  // taken at 10: t = 0 draws nothing
    ASSERT_TRUE(ui::begin(1440, 1080));
    first = ui::dl->VtxBuffer.Size;
    achievements_popup_draw();
    EXPECT_EQ(ui::dl->VtxBuffer.Size, first);
    ui::end(nullptr);
}

// The menu's renderer asks for the popup every shown picture: with the menu closed and
// nothing else to show, the popup alone starts a UI frame, and once it is over and
// none waits, no frame is started.
TEST_F(Popup, TheMenusRendererStartsAFrameForItAlone) {
    g_settings.show_fps = false;
    ASSERT_FALSE(menu_is_open());
    t_now = 30;
    menu_render(nullptr, 1440, 1080);
    EXPECT_EQ(ui::now, 30.0);
    EXPECT_EQ(ach_next_popup(), 4) << "the renderer took the first";
    t_now = 35.6;
    menu_render(nullptr, 1440, 1080);
    EXPECT_EQ(ui::now, 30.0);
}

}  // namespace
