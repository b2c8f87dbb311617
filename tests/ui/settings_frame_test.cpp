// The settings frame, headless: paging across the tabs with the first row focused, a
// modal page that owns the keys and Back, a stale page index, Back leaving, and a new
// binding saved once.
#include "ui/settings_frame.h"

#include "input/bind.h"
#include "pages_support.h"
#include "ui_headless.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstring>

namespace {

const ui::Box kBox = {100, 60, 1240, 900};

// Each draw call plays one whole frame, so keys are pressed first and take effect in the next
// draw. The page list is a global that a test may replace, hence it is put back on both sides of a
// test.
class Frame : public testing::Test {
  protected:
    void SetUp() override {
        ui_headless();
        settings_page_list = settings_pages;
        settings_set_page_index(0);
    }
    void TearDown() override { settings_page_list = settings_pages; }
    // Returns what settings_draw returns: false once the settings want to close. The clock moves
    // on 0.1 s per frame.
    bool draw(bool in_game = true) {
        t_now += 0.1;
        EXPECT_TRUE(ui::begin(1440, 1080));
        bool open = settings_draw(kBox, in_game);
        ui::end(nullptr);
        return open;
    }
    SettingsFile file;
};

TEST_F(Frame, TabRightWrapsAndFocusesTheFirstRow) {
    int n = (int)settings_pages(true).size();
    // Starts on the last tab, so one step right has to wrap to 0 and one step left has to come
    // back.
    settings_set_page_index(n - 1);
    ui::press(ui::TabRight);
    EXPECT_TRUE(draw());
    EXPECT_EQ(settings_page_index(), 0);
    EXPECT_TRUE(ui::focused("page/Game/Language"));
    ui::press(ui::TabLeft);
    draw();
    EXPECT_EQ(settings_page_index(), n - 1);
    EXPECT_TRUE(ui::focused("page/Achievements/Achievements"));
    ui::press(ui::TabRight);
    draw();
    ui::press(ui::TabRight);
    draw();
    EXPECT_EQ(settings_page_index(), 1);
    // The first row that is not a heading.
    settings_set_page_index(2);
    // Setting the index is not a tab press, so the focus is cleared by hand to make the frame
    // choose a row.
    ui::focus("");
    draw();
    EXPECT_TRUE(ui::focused("page/Controls/Pointer on the left stick"));
}

// Globals, so that the lambdas need no captures and the test can end the modal state between two
// frames.
bool g_modal = true;
int g_backs = 0;
std::vector<Page> modal_pages(bool) {
    Page a;
    a.title = "A";
    a.rows.push_back(ui::action("One", "", [] {}));
    a.modal = [] { return g_modal; };
    a.back = [] { g_backs++; };
    // Gives TabRight a page to go to; with one page, staying on index 0 would prove nothing.
    Page b;
    b.title = "B";
    return {a, b};
}

TEST_F(Frame, AModalPageOwnsTheKeysAndBack) {
    settings_page_list = modal_pages;
    g_modal = true;
    g_backs = 0;
    ui::press(ui::TabRight);
    ui::press(ui::Down);
    EXPECT_TRUE(draw());
    EXPECT_EQ(settings_page_index(), 0);
    EXPECT_FALSE(ui::pressed(ui::Down)); // taken out of the frame's presses
    ui::press(ui::Back);
    EXPECT_TRUE(draw());
    EXPECT_EQ(g_backs, 1);
    g_modal = false;
    ui::press(ui::Back);
    EXPECT_FALSE(draw()); // not modal: Back leaves the settings
    EXPECT_EQ(g_backs, 1);
}

TEST_F(Frame, AStalePageIndexFallsBackToTheFirst) {
    // With seven tabs the last index is 6, so 7 is just past the end.
    settings_set_page_index(7);
    draw(false);
    EXPECT_EQ(settings_page_index(), 0);
    settings_set_page_index(-2);
    draw(true);
    EXPECT_EQ(settings_page_index(), 0);
}

SDL_Event key_down(SDL_Scancode code) {
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = SDL_KEYDOWN;
    e.key.keysym.scancode = code;
    return e;
}

TEST_F(Frame, ANewBindingSavesOnceAndACancelledOneNot) {
    bind_reset(1);
    draw();
    file.written(); // whatever the reset left
    bind_capture_begin(1, 1);
    EXPECT_TRUE(draw());
    ui::press(ui::Back);
    EXPECT_TRUE(draw()); // Back belongs to the capture while it waits
    EXPECT_FALSE(file.written());
    SDL_Event e = key_down(SDL_SCANCODE_K);
    // The event sets the binding, but the file is written by the next frame, which notices that
    // the capture has ended.
    ASSERT_TRUE(bind_capture_event(&e));
    draw();
    ASSERT_TRUE(file.written());
    EXPECT_NE(file.text().find("bind_key_b"), std::string::npos) << file.text();
    draw();
    EXPECT_FALSE(file.written());
    bind_capture_begin(1, 1);
    e = key_down(SDL_SCANCODE_ESCAPE);
    // Escape is taken by the capture as well, hence true, but it leaves the binding alone and
    // nothing is saved.
    ASSERT_TRUE(bind_capture_event(&e));
    draw();
    EXPECT_FALSE(file.written());
    // Bindings are global, so K must not stay bound for later tests.
    bind_reset(1);
}

TEST(SettingsHints, ChooseBackPages) {
    std::vector<ui::Hint> h = settings_hints();
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[0].text, "Choose");
    EXPECT_EQ(h[0].signs, std::vector<int>{38});
    EXPECT_EQ(h[1].signs, std::vector<int>{39});
    EXPECT_EQ(h[2].signs, (std::vector<int>{40, 41}));
    EXPECT_EQ(h[2].text, "Pages");
}

} // namespace
