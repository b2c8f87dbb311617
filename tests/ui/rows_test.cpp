// The rows of a settings page, headless: scrolling by keys and the wheel (and never by
// hovering), rows out of view, slider drags, choices stepped by keys and clicks, and
// disabled rows.
#include "ui/rows.h"

#include "ui_headless.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <functional>

namespace {

class Rows : public testing::Test {
  protected:
    void SetUp() override { ui_headless(); }
    void frame(const std::function<void()> &body) {
        t_now += 0.1;  // the longest step: easing settles within a few frames
        ASSERT_TRUE(ui::begin(1440, 1080));
        body();
        ui::end(nullptr);
    }
    // The focus box of the row named `name` in the last frame.
    ui::Box box_of(const std::string &name) {
        for (const ui::Known &k : ui::known())
            if (k.name == name) return k.box;
        ADD_FAILURE() << name << " not drawn";
        return {};
    }
};

std::vector<ui::Row> plain_rows(int n) {
    std::vector<ui::Row> rows(n);
    for (int i = 0; i < n; i++) rows[i].title = "Row " + std::to_string(i);
    return rows;
}

void send(SDL_Event e) { ui::event(&e); }
SDL_Event mouse(uint32_t type, float x, float y) {
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = type;
    if (type == SDL_MOUSEMOTION) e.motion.x = (int)x, e.motion.y = (int)y;
    else if (type == SDL_MOUSEWHEEL) e.wheel.preciseY = y;
    else e.button.x = (int)x, e.button.y = (int)y, e.button.button = SDL_BUTTON_LEFT;
    return e;
}

const ui::Box kList = {100, 100, 1200, 600};  // list area 100..600 (500 units), help below

TEST_F(Rows, ShortListDoesNotScroll) {
    std::vector<ui::Row> rows = plain_rows(3);
    rows.insert(rows.begin(), ui::Row{"Section"});
    rows[0].heading = true;
    ui::focus("short/Row 0");
    frame([&] { ui::rows("short", kList, rows); });
    EXPECT_FLOAT_EQ(box_of("short/Row 0").y, 100 + 58 + 4);  // the heading takes 58
    send(mouse(SDL_MOUSEWHEEL, 0, -3));
    frame([&] { ui::rows("short", kList, rows); });
    EXPECT_FLOAT_EQ(box_of("short/Row 0").y, 162);
    // No scroll bar: nothing drawn right of the list.
    int beyond = 0;
    frame([&] {
        int first = ui::dl->VtxBuffer.Size;
        ui::rows("short", kList, rows);
        for (int i = first; i < ui::dl->VtxBuffer.Size; i++) beyond += ui::dl->VtxBuffer[i].pos.x > 1300 + 10;
    });
    EXPECT_EQ(beyond, 0);
    for (const ui::Known &k : ui::known()) EXPECT_NE(k.name, "short/Section");  // headings take no focus
}

TEST_F(Rows, KeysScrollTheFocusIntoViewAndTheWheelScrolls) {
    std::vector<ui::Row> rows = plain_rows(20);  // 1480 units of rows in 500
    ui::focus("long/Row 0");
    frame([&] { ui::rows("long", kList, rows); });
    for (int i = 0; i < 9; i++) {
        ui::press(ui::Down);
        frame([&] { ui::rows("long", kList, rows); });
    }
    EXPECT_TRUE(ui::focused("long/Row 9"));
    for (int i = 0; i < 30; i++) frame([&] { ui::rows("long", kList, rows); });
    // The row's bottom settles 10 units above the list's end (600).
    ui::Box b = box_of("long/Row 9");
    EXPECT_NEAR(b.y + b.h, 590, 0.5);
    // The wheel moves at once, 90 units a notch, within 0..M (980).
    send(mouse(SDL_MOUSEWHEEL, 0, 100));
    ui::focus("");
    frame([&] { ui::rows("long", kList, rows); });
    frame([&] { ui::rows("long", kList, rows); });
    EXPECT_NEAR(box_of("long/Row 0").y, 104, 0.5);
}

TEST_F(Rows, HoverNeverScrollsAndRowsOutOfViewIgnoreThePointer) {
    std::vector<ui::Row> rows = plain_rows(20);
    int pressed[20] = {};
    for (int i = 0; i < 20; i++) rows[i].activate = [&pressed, i] { pressed[i]++; };
    ui::focus("hover/Row 0");
    frame([&] { ui::rows("hover", kList, rows); });
    // Row 6 spans 548..614, half out of view at the bottom: hovering focuses it...
    send(mouse(SDL_MOUSEMOTION, 400, 560));
    frame([&] { ui::rows("hover", kList, rows); });
    EXPECT_TRUE(ui::focused("hover/Row 6"));
    for (int i = 0; i < 10; i++) frame([&] { ui::rows("hover", kList, rows); });
    EXPECT_FLOAT_EQ(box_of("hover/Row 6").y, 548);  // ...without scrolling
    // Row 7 (622..688) lies wholly below the list: a click there reaches nothing.
    send(mouse(SDL_MOUSEBUTTONDOWN, 400, 650));
    send(mouse(SDL_MOUSEBUTTONUP, 400, 650));
    frame([&] { ui::rows("hover", kList, rows); });
    EXPECT_TRUE(ui::focused("hover/Row 6"));
    EXPECT_EQ(pressed[7], 0);
    // Keys reach it.
    ui::press(ui::Down);
    frame([&] { ui::rows("hover", kList, rows); });
    ui::press(ui::Ok);
    frame([&] { ui::rows("hover", kList, rows); });
    EXPECT_EQ(pressed[7], 1);
}

TEST_F(Rows, SliderDragSettlesOnTheNearestStep) {
    float f = 0.2f;
    int steps = 0;
    ui::Row slider;
    slider.title = "Volume";
    slider.value = [&] { return std::to_string((int)(f * 100)); };
    slider.fraction = [&] { return f; };
    slider.change = [&](int d) { f = std::clamp(f + 0.1f * d, 0.0f, 1.0f), steps++; };
    std::vector<ui::Row> rows = {slider};
    // R = 1270: the track runs from 910 to 1122; 0.53 of it is at 1022.4.
    ui::focus("s/Volume");
    send(mouse(SDL_MOUSEBUTTONDOWN, 1022.4f, 137));
    frame([&] { ui::rows("s", kList, rows); });
    EXPECT_NEAR(f, 0.5f, 1e-4);  // 0.6 lay 0.07 away: stepped back
    EXPECT_EQ(steps, 5);        // 0.2 up to 0.6, then one back; no extra step from the click
    send(mouse(SDL_MOUSEBUTTONUP, 1022.4f, 137));
    // OK on a choice steps it forward; a click on the left half of its value steps back.
    int value = 0;
    ui::Row choice;
    choice.title = "Mode";
    choice.value = [&] { return std::to_string(value); };
    choice.change = [&](int d) { value += d; };
    rows = {choice};
    ui::focus("c/Mode");
    ui::press(ui::Ok);
    frame([&] { ui::rows("c", kList, rows); });
    EXPECT_EQ(value, 1);
    send(mouse(SDL_MOUSEBUTTONDOWN, 1270 - 300, 137));
    frame([&] { ui::rows("c", kList, rows); });
    EXPECT_EQ(value, 0);
    send(mouse(SDL_MOUSEBUTTONUP, 1270 - 300, 137));
    ui::press(ui::Left);
    frame([&] { ui::rows("c", kList, rows); });
    EXPECT_EQ(value, -1);
}

TEST_F(Rows, DisabledRowsGlowButDoNothing) {
    int changed = 0, acted = 0;
    ui::Row off;
    off.title = "Locked";
    off.value = [] { return std::string("On"); };
    off.change = [&](int) { changed++; };
    off.enabled = [] { return false; };
    ui::Row act;
    act.title = "Reset";
    act.activate = [&] { acted++; };
    act.enabled = [] { return false; };
    std::vector<ui::Row> rows = {off, act};
    ui::focus("d/Locked");
    ui::press(ui::Left);
    ui::press(ui::Right);
    ui::press(ui::Ok);
    frame([&] { ui::rows("d", kList, rows); });
    send(mouse(SDL_MOUSEBUTTONDOWN, 400, 137));
    frame([&] { ui::rows("d", kList, rows); });
    send(mouse(SDL_MOUSEBUTTONUP, 400, 137));
    ui::focus("d/Reset");
    ui::press(ui::Ok);
    frame([&] { ui::rows("d", kList, rows); });
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(acted, 0);
    EXPECT_TRUE(ui::focused("d/Reset"));
}

}  // namespace
