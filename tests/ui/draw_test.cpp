// The kit's drawing calls, headless: the geometry they add to the frame's draw list
// (alignment, line breaks, the pill's glow, disabled buttons, the star's outline, sign
// codes outside the table), with no renderer behind it.
#include "ui/draw.h"

#include "ui_headless.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <functional>

namespace {


struct Bounds {
    float x0 = FLT_MAX, y0 = FLT_MAX, x1 = -FLT_MAX, y1 = -FLT_MAX;
    int vertices = 0;
};

class Draw : public testing::Test {
  protected:
    void SetUp() override {
        ui_headless();
    }
    // The bounds of what `body` adds to the draw list, in one frame of 1440 x 1080.
    Bounds drawn(const std::function<void()> &body, float width = 1440, float height = 1080) {
        t_now += 0.016;
        EXPECT_TRUE(ui::begin(width, height));
        int first = ui::dl->VtxBuffer.Size;
        body();
        Bounds b;
        for (int i = first; i < ui::dl->VtxBuffer.Size; i++) {
            const ImDrawVert &v = ui::dl->VtxBuffer[i];
            b.x0 = std::min(b.x0, v.pos.x), b.y0 = std::min(b.y0, v.pos.y);
            b.x1 = std::max(b.x1, v.pos.x), b.y1 = std::max(b.y1, v.pos.y);
            b.vertices++;
        }
        ui::end(nullptr);
        return b;
    }
};

TEST_F(Draw, TextAlignment) {
    if (!ui_test_font_present()) GTEST_SKIP() << "needs the Baloo 2 font, which scripts/setup.sh fetches";
    float w = 0;
    Bounds left = drawn([&] {
        w = ui::text_width(ui::Small, 25, "Settings");
        ui::text(ui::Small, 25, 500, 300, ui::rgba(255, 255, 255), "Settings", 0, false);
    });
    Bounds right = drawn([] { ui::text(ui::Small, 25, 500, 300, ui::rgba(255, 255, 255), "Settings", 1, false); });
    Bounds mid = drawn([] { ui::text(ui::Small, 25, 500, 300, ui::rgba(255, 255, 255), "Settings", 0.5f, false); });
    ASSERT_GT(w, 0);
    // ImGui puts text on whole pixels.
    EXPECT_NEAR(left.x0 - right.x0, w, 1);
    EXPECT_NEAR(left.x0 - mid.x0, w / 2, 1);
    // Centred on y: the line's box is 40 units high around 300.
    EXPECT_GE(left.y0, 300 - 20 - 0.01);
    EXPECT_LE(left.y1, 300 + 20 + 0.01);
    // The shadow doubles the glyphs and lies 2.5 right, 3 down.
    Bounds shadowed = drawn([] { ui::text(ui::Small, 25, 500, 300, ui::rgba(255, 255, 255), "Settings", 0, true); });
    EXPECT_EQ(shadowed.vertices, 2 * left.vertices);
    EXPECT_NEAR(shadowed.x1 - left.x1, 2.5f, 1);
}

TEST_F(Draw, WrappedTextLines) {
    struct Case {
        const char *text;
        float width;
        int lines;
    } cases[] = {{"a\n\nb", 1000, 3}, {"a\n", 1000, 1}, {"", 1000, 0}, {"one two one two", 1000, 1},
                 {"one two one two", 0, 2}, {"unbreakable", 1, 11}};
    for (Case c : cases) {
        // Room for "one two" and not more: the second pair goes to a line of its own.
        if (c.width == 0) {
            drawn([&] { c.width = ui::text_width(ui::Small, 25, "one two") + 1; });
        }
        float h = -1;
        drawn([&] { h = ui::text_wrapped(ui::Small, 25, 100, 100, c.width, ui::rgba(255, 255, 255), c.text); });
        EXPECT_NEAR(h, c.lines * 25 * 1.22f, 0.01) << c.text << " in " << c.width;
    }
}

TEST_F(Draw, PillGlowSwellsAndHalos) {
    ui::Box box = {200, 300, 400, 66};
    Bounds plain = drawn([&] { ui::pill(box, 0, true); });
    Bounds lit = drawn([&] { ui::pill(box, 1, true); });
    // Glow 0: exactly the box sideways (with ImGui's half-pixel fringe), the shadow below.
    EXPECT_NEAR(plain.x0, 200, 1);
    EXPECT_NEAR(plain.x1, 600, 1);
    EXPECT_NEAR(plain.y0, 300, 1);
    EXPECT_NEAR(plain.y1, 366 + 7, 1);
    // Glow 1: 5 units wider each side, 3 taller, and the outer halo 15 beyond that.
    EXPECT_NEAR(lit.x0, 200 - 5 - 15, 1);
    EXPECT_NEAR(lit.x1, 600 + 5 + 15, 1);
    EXPECT_NEAR(lit.y0, 300 - 3 - 15, 1);
    EXPECT_GT(lit.vertices, plain.vertices);
}

TEST_F(Draw, DisabledButtonNeverFires) {
    ui::focus("go");
    bool fired = true, live = false;
    ui::press(ui::Ok);
    drawn([&] { fired = ui::button("go", {100, 100, 300, 80}, "Go", 30, false); });
    EXPECT_FALSE(fired);
    EXPECT_TRUE(ui::focused("go"));
    ui::press(ui::Ok);
    drawn([&] { live = ui::button("go", {100, 100, 300, 80}, "Go", 30, true); });
    EXPECT_TRUE(live);
}

TEST_F(Draw, StarOutlineOnlyWithAlpha) {
    Bounds fill = drawn([] { ui::star(500, 500, 100, ui::rgba(255, 222, 70), ui::rgba(255, 255, 255, 0), 0); });
    Bounds both = drawn([] { ui::star(500, 500, 100, ui::rgba(255, 222, 70), ui::rgba(255, 255, 255), 0); });
    EXPECT_EQ(fill.vertices, 51);  // the fan: the centre and 50 points
    EXPECT_EQ(both.vertices, 102);
    // The first tip points up; the rounding keeps it below the sharp corner.
    EXPECT_LT(fill.y0, 500 - 80);
    EXPECT_GT(fill.y0, 500 - 100);
    EXPECT_GT(both.x1, fill.x1 + 20);
}

TEST_F(Draw, SignsOutsideTheTableDrawNothingButKeepTheirWidth) {
    float w[3] = {};
    Bounds b = drawn([&] {
        w[0] = ui::sign(128, 100, 100, 85);
        w[1] = ui::sign(-3, 100, 100, 85);
        w[2] = ui::sign(1000000, 100, 100, 85);
    });
    for (float v : w) EXPECT_FLOAT_EQ(v, 83);
    EXPECT_EQ(b.vertices, 0);
    // Without a texture (no renderer here) a sign of the table draws nothing either.
    Bounds none = drawn([&] { EXPECT_FLOAT_EQ(ui::sign(38, 0, 0, 50), 50 * 83 / 85.0f); });
    EXPECT_EQ(none.vertices, 0);
    Bounds empty = drawn([] { ui::hints(100, 100, {}, 0, 25, ui::rgba(255, 255, 255)); });
    EXPECT_EQ(empty.vertices, 0);
}

TEST_F(Draw, SkyCoversTheCanvasAndMoves) {
    Bounds a = drawn([] { ui::sky(0); }, 2560, 1440);
    EXPECT_LE(a.x0, 0);  // stars wrap 20 units beyond the edges
    EXPECT_NEAR(a.y0, 0, 30);  // shooting stars start above the canvas
    EXPECT_GE(a.x1, 2560 - 1);
    EXPECT_GT(a.vertices, 420 * 8);
    Bounds faded = drawn([] { ui::sky(0.5f); }, 2560, 1440);
    EXPECT_GT(faded.vertices, 0);
}

}  // namespace
