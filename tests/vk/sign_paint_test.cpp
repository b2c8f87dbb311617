// The sign painter on plain CPU canvases: coverage of a circle and its growth, the
// smooth union's neck, blending, and text that shrinks to fit (with a known font
// forced in, or none).
#include "vk/sign_paint.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr const char *kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

struct Canvas {
    std::vector<uint8_t> px;
    SignCanvas c;
    Canvas(int w, int h, float scale = 1, float ox = 0, float oy = 0) : px((size_t)w * h * 4, 0) {
        c = {px.data(), w, h, scale, ox, oy, 0};
    }
    uint8_t alpha(int x, int y) const { return px[((size_t)y * c.width + x) * 4 + 3]; }
    int inked() const {
        int n = 0;
        for (size_t i = 3; i < px.size(); i += 4) n += px[i] != 0;
        return n;
    }
    // The columns and rows that carry any ink: {x0, y0, x1, y1}, exclusive ends.
    std::vector<int> ink_box() const {
        int x0 = c.width, y0 = c.height, x1 = 0, y1 = 0;
        for (int y = 0; y < c.height; y++)
            for (int x = 0; x < c.width; x++)
                if (alpha(x, y)) x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x + 1), y1 = std::max(y1, y + 1);
        return {x0, y0, x1, y1};
    }
};

void force_font(const char *path) { setenv("VXRECOMP_SIGN_FONT", path, 1); }

TEST(SignPaint, CircleCoverageAndGrowth) {
    for (float grow : {0.0f, -4.0f}) {
        Canvas k(40, 40);
        SignShape s = {SIGN_SHAPE_CIRCLE, {20, 20, 10, 0, 0}};
        sign_paint(&k.c, &s, 1, grow, 0xFFFFFF);
        float r = 10 + grow;
        for (int y = 0; y < 40; y++)
            for (int x = 0; x < 40; x++) {
                float d = std::hypot(x + 0.5f - 20, y + 0.5f - 20);
                SCOPED_TRACE(testing::Message() << "grow " << grow << " pixel " << x << "," << y);
                int want = d <= r - 0.5f ? 255 : d >= r + 0.5f ? 0 : -1;
                if (want >= 0) {
                    EXPECT_EQ(k.alpha(x, y), want);
                } else if (std::fabs(d - r) < 0.4f) {
                    EXPECT_TRUE(k.alpha(x, y) > 0 && k.alpha(x, y) < 255);
                }
            }
    }
}

TEST(SignPaint, SoftUnionFillsTheNeckOnly) {
    const SignShape two[] = {{SIGN_SHAPE_CIRCLE, {14, 20, 8, 0, 0}}, {SIGN_SHAPE_CIRCLE, {26, 20, 8, 0, 0}}};
    Canvas sharp(40, 40), soft(40, 40);
    sign_paint(&sharp.c, two, 2, 0, 0xFFFFFF);
    sign_paint_soft(&soft.c, two, 2, 0, 0xFFFFFF, 6);
    // The circles meet at x 20, y 20 +- 5.3: the smooth union fills the corner there.
    EXPECT_EQ(sharp.alpha(20, 13), 0);
    EXPECT_GT(soft.alpha(20, 13), 128);
    EXPECT_GT(soft.inked(), sharp.inked());
    // Far from the neck the two agree.
    EXPECT_EQ(sharp.alpha(6, 20), soft.alpha(6, 20));
    EXPECT_EQ(sharp.alpha(33, 20), soft.alpha(33, 20));
}

TEST(SignPaint, BlendHalfWhite) {
    uint8_t clear[4] = {0, 0, 0, 0}, black[4] = {0, 0, 0, 255}, keep[4] = {1, 2, 3, 4};
    sign_blend(clear, 0xFFFFFF, 0.5f);
    sign_blend(black, 0xFFFFFF, 0.5f);
    sign_blend(keep, 0xFFFFFF, 0);
    EXPECT_EQ(std::vector<uint8_t>(clear, clear + 4), (std::vector<uint8_t>{255, 255, 255, 128}));
    EXPECT_EQ(std::vector<uint8_t>(black, black + 4), (std::vector<uint8_t>{128, 128, 128, 255}));
    EXPECT_EQ(std::vector<uint8_t>(keep, keep + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(SignPaint, ShapesStayInsideTheCanvas) {
    // Shapes half outside, or far off it, touch only the canvas's own pixels.
    std::vector<uint8_t> guarded(16 * 16 * 4 + 64, 0xAB);
    SignCanvas c = {guarded.data() + 32, 16, 16, 2, -10, -10, 0};
    std::fill(guarded.begin() + 32, guarded.end() - 32, 0);
    const SignShape shapes[] = {{SIGN_SHAPE_BOX, {0, 0, 30, 30, 4}}, {SIGN_SHAPE_CAPSULE, {-1e30f, 0, 1e30f, 5, 3}},
                                {SIGN_SHAPE_TRIANGLE, {5, 5, 12, SIGN_RIGHT, 0}}, {99, {0, 0, 0, 0, 0}}};
    sign_paint(&c, shapes, 4, 2, 0x123456);
    for (int i = 0; i < 32; i++) {
        EXPECT_EQ(guarded[i], 0xAB);
        EXPECT_EQ(guarded[guarded.size() - 1 - i], 0xAB);
    }
}

TEST(SignText, ShrinksUntilItFits) {
    force_font(kDejaVu);
    if (!sign_font_init()) GTEST_SKIP() << "no DejaVu font";
    Canvas wide(400, 100);
    sign_text(&wide.c, "Wobble", 200, 50, 40, 1000, 0xFFFFFF);
    std::vector<int> big = wide.ink_box();
    EXPECT_GT(big[2] - big[0], 100);  // 40 units a line
    // Asked to fit 60 units: the result is the same text at some smaller whole size.
    Canvas narrow(400, 100);
    sign_text(&narrow.c, "Wobble", 200, 50, 40, 60, 0xFFFFFF);
    int found = -1;
    for (int s = 39; s >= 7 && found < 0; s--) {
        Canvas k(400, 100);
        sign_text(&k.c, "Wobble", 200, 50, (float)s, 1000, 0xFFFFFF);
        if (k.px == narrow.px) found = s;
    }
    ASSERT_GT(found, 0);
    std::vector<int> fit = narrow.ink_box();
    EXPECT_LE(fit[2] - fit[0], 61);
    // Nothing fits 1 unit: it stops at the first size below 7.
    Canvas tiny(400, 100), six(400, 100);
    sign_text(&tiny.c, "Wobble", 200, 50, 20, 1, 0xFFFFFF);
    sign_text(&six.c, "Wobble", 200, 50, 6, 1000, 0xFFFFFF);
    EXPECT_EQ(tiny.px, six.px);
    EXPECT_GT(tiny.inked(), 0);
    // Text runs off the canvas's edges without touching anything else; empty text is nothing.
    Canvas edge(20, 20), empty(20, 20);
    sign_text(&edge.c, "Wobble", 0, 0, 40, 1000, 0xFFFFFF);
    sign_text(&empty.c, "", 10, 10, 40, 1000, 0xFFFFFF);
    EXPECT_GT(edge.inked(), 0);
    EXPECT_EQ(empty.inked(), 0);
}

TEST(SignText, NoFontDrawsNoTextButShapes) {
    TempDir dir;
    std::string junk = dir.path() + "/junk.ttf";
    FILE *f = fopen(junk.c_str(), "wb");
    fputs("not a font at all, only bytes", f);
    fclose(f);
    force_font(junk.c_str());
    EXPECT_FALSE(sign_font_init());
    Canvas k(100, 100);
    sign_text(&k.c, "A", 50, 50, 40, 100, 0xFFFFFF);
    EXPECT_EQ(k.inked(), 0);
    SignShape s = {SIGN_SHAPE_CIRCLE, {50, 50, 10, 0, 0}};
    sign_paint(&k.c, &s, 1, 0, 0xFFFFFF);
    EXPECT_GT(k.inked(), 0);
}

TEST(SignText, MissingFontFile) {
    force_font("/nonexistent/Baloo2-SemiBold.ttf");
    EXPECT_FALSE(sign_font_init());
    Canvas k(100, 100);
    sign_text(&k.c, "A", 50, 50, 40, 100, 0xFFFFFF);
    EXPECT_EQ(k.inked(), 0);
}

}  // namespace
