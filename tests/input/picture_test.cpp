// The picture's shape from the window and the setting, the hooks' arithmetic, and the
// widening of a layout's panes in scratch guest memory, put back when the shape returns.
#include "input/picture.h"

#include "kernel_fixture.h"
#include "settings.h"

#include <gmock/gmock.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The hooks take and return floats as raw 32-bit patterns, so the tests convert on both sides of a
// call.
float as_float(uint32_t b) { return std::bit_cast<float>(b); }
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

TEST(Picture, ShapeFromTheWindowAndTheSetting) {
    // The shape r is the window's ratio over 16:9, and the log prints 16 r: 2560x1080 gives 2.3704
    // / 1.7778 = 1.3333, logged as 21.33. It is held between 0.75 and 2, so 5120x1080, really
    // 2.67, gives 2. Close to 1 it snaps: 1912 (0.996) becomes 1, 1880 (0.979) does not. A height
    // of 0 gives 1, and aspects 1 and 2 ignore the window.
    struct Case {
        int aspect;
        unsigned w, h;
        float r;
        const char *line; // the log line when the shape changes, "" when it stays
    } cases[] = {
        {0, 1920, 1080, 1, "[picture] 16.00:9 (window 1920x1080)\n"},
        {0, 2560, 1080, 1.3333333f, "[picture] 21.33:9 (window 2560x1080)\n"},
        {0, 5120, 1080, 2, "[picture] 32.00:9 (window 5120x1080)\n"},
        {0, 1024, 1024, 0.75f, "[picture] 12.00:9 (window 1024x1024)\n"},
        {0, 1728, 1080, 0.9f, "[picture] 14.40:9 (window 1728x1080)\n"},
        {0, 1912, 1080, 1, "[picture] 16.00:9 (window 1912x1080)\n"},
        {0, 1880, 1080, 0.9791667f, "[picture] 15.67:9 (window 1880x1080)\n"},
        {0, 1880, 1080, 0.9791667f, ""},
        {0, 1880, 0, 1, "[picture] 16.00:9 (window 1880x0)\n"},
        {2, 2560, 1080, 0.90000004f, "[picture] 14.40:9 (window 2560x1080)\n"},
        {1, 2560, 1080, 1, "[picture] 16.00:9 (window 2560x1080)\n"},
    };
    // The order of the cases matters: a line is expected only when the shape differs from the case
    // before, which is why the repeated 1880x1080 is silent.
    for (const Case &c : cases) {
        g_settings.aspect = c.aspect;
        testing::internal::CaptureStderr();
        picture_window(c.w, c.h);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.w << "x" << c.h;
        EXPECT_NEAR(picture_shape(), c.r, 1e-5) << c.w << "x" << c.h;
    }
    g_settings.aspect = 0;
    EXPECT_TRUE(widescreen_allowed());
}

TEST(Picture, HooksFollowTheShape) {
    g_settings.aspect = 0;
    picture_window(2560, 1080);
    EXPECT_EQ(rt_screen_width(1280), 1706u);
    // The input loses its fraction before it is scaled: 1280 * 4/3 = 1706.67 is cut to 1706, where
    // 1280.7 * 4/3 would have given 1707.
    EXPECT_EQ(as_float(rt_screen_width_f(bits(1280.7f))), 1706.0f);
    // While this switch is on, both width hooks answer with the game's own width; it must go off
    // again or the later widths would stay unscaled.
    rt_screen_own_width(1);
    EXPECT_EQ(rt_screen_width(1280), 1280u);
    EXPECT_EQ(as_float(rt_screen_width_f(bits(1280.7f))), 1280.0f);
    rt_screen_own_width(0);
    EXPECT_NEAR(as_float(rt_layout_adjust(bits(1332))), 999, 0.01);
    EXPECT_EQ(as_float(rt_layout_adjust_y(bits(720))), 720);
    EXPECT_NEAR(as_float(rt_screen_aspect(bits(1.7777778f))), 2.3703704f, 1e-5);
    EXPECT_EQ(as_float(rt_fovy(bits(45))), 45); // a wider picture keeps the height's view
    picture_window(1440, 1080);                 // 12:9
    // A narrower picture opens the vertical angle to keep the view's width: tan 30 / 0.75 = 0.770,
    // which makes 60 degrees about 75.2. The own variant below multiplies instead and gives about
    // 46.8.
    EXPECT_NEAR(as_float(rt_fovy(bits(60))), 2 * std::atan(std::tan(30 * M_PI / 180) / 0.75) * 180 / M_PI, 1e-3);
    EXPECT_NEAR(as_float(rt_fovy_own(bits(60))), 2 * std::atan(std::tan(30 * M_PI / 180) * 0.75) * 180 / M_PI, 1e-3);
    EXPECT_EQ(as_float(rt_layout_adjust_y(bits(720))), 540);
    EXPECT_NEAR(as_float(rt_layout_squeeze(bits(300))), 400, 0.01);

    kt::window();
    uint64_t m = kt::scratch(0x1000);
    float matrix[12] = {1, 2, 0, 0, 3, 4, 0, 0, 5, 6, 0, 0};
    memcpy(reinterpret_cast<void *>(m), matrix, sizeof matrix);
    rt_widen_matrix(m);
    // Points into guest memory itself, so the checks further down see each later change without
    // another copy.
    float *out = reinterpret_cast<float *>(m);
    EXPECT_FLOAT_EQ(out[0], 1);
    // The narrow shape divides the second column by r and leaves the first; the wide shape
    // multiplies the first column and leaves the second.
    EXPECT_NEAR(out[1], 2 / 0.75, 1e-5);
    EXPECT_NEAR(out[9], 6 / 0.75, 1e-5);
    picture_window(2560, 1080);
    // The matrix is changed in place, so it is restored first; otherwise the second shape would be
    // applied on top of the first.
    memcpy(reinterpret_cast<void *>(m), matrix, sizeof matrix);
    rt_widen_matrix(m);
    EXPECT_NEAR(out[4], 3 * 1.3333333, 1e-5);
    EXPECT_FLOAT_EQ(out[5], 4);
    rt_widen_matrix(0x7000000004ull); // a pointer that breaks the rule is left alone
}

// A layout with one marked subtree: a frame pane holding full-width panes.
class Layout : public ::testing::Test {
  protected:
    static constexpr uint64_t kPane = 0x200;
    void SetUp() override {
        kt::window();
        // Taken once for the whole process and cleared for each test, so every test builds its
        // layout at the same addresses. The largest, 404 panes of 0x200 bytes from 0x1000, ends at
        // 0x33800, inside the block.
        static uint64_t scratch = kt::scratch(0x40000);
        base = scratch;
        memset(reinterpret_cast<void *>(base), 0, 0x40000);
        put(base + 8, base + 0x100);       // layout -> holder
        put(base + 0x100 + 32, pane(0));   // holder -> root pane
        pane_fields(0, 1280, 720, 0, 0, 0);
        pane_fields(1, 1280, 720, 0, 0, 4); // the marked frame
        children(0, {1});
    }
    uint64_t pane(int i) const { return base + 0x1000 + kPane * (uint64_t)i; }
    static void put(uint64_t at, uint64_t v) { memcpy(reinterpret_cast<void *>(at), &v, 8); }
    static void putf(uint64_t at, float v) { memcpy(reinterpret_cast<void *>(at), &v, 4); }
    static float getf(uint64_t at) {
        float v;
        memcpy(&v, reinterpret_cast<void *>(at), 4);
        return v;
    }
    void pane_fields(int i, float w, float h, float tx, uint8_t position, uint8_t flags) {
        uint64_t p = pane(i);
        putf(p + 112, 1);
        putf(p + 120, w);
        putf(p + 124, h);
        putf(p + 88, tx);
        putf(p + 92, 10);
        *reinterpret_cast<uint8_t *>(p + 234) = position;
        *reinterpret_cast<uint8_t *>(p + 235) = flags;
        snprintf(reinterpret_cast<char *>(p + 236), 20, "pane%d", i);
    }
    // Builds the linked list as the game lays it out: the count at +32, the first link at +40, and
    // each link pointing at the next child's link field at +8, not at the pane's start. For
    // children 2 and 3 of pane 1 that is pane 1 + 40, pane 2 + 8, pane 3 + 8, then 0.
    void children(int parent, std::initializer_list<int> kids) {
        uint64_t p = pane(parent);
        *reinterpret_cast<uint32_t *>(p + 32) = (uint32_t)kids.size();
        uint64_t *link = reinterpret_cast<uint64_t *>(p + 40);
        for (int k : kids) {
            *link = pane(k) + 8;
            link = reinterpret_cast<uint64_t *>(pane(k) + 8);
        }
        *link = 0;
    }
    float width(int i) const { return getf(pane(i) + 120); }
    float height(int i) const { return getf(pane(i) + 124); }
    float tx(int i) const { return getf(pane(i) + 88); }
    // The shape has to be set before the hook runs, since the hook reads it. Its return value is
    // dropped here: these tests look at what it does to the panes.
    void adjust(unsigned w, unsigned h) {
        picture_window(w, h);
        rt_layout_adjust_of(bits(100), base);
    }
    uint64_t base = 0;
};

TEST_F(Layout, FullWidthPanesFollowThePictureAndComeBack) {
    g_settings.aspect = 0;
    pane_fields(2, 832, 456, 50, 0, 0);
    pane_fields(3, 1400, 300, 50, 1, 0); // centred: its translation stays
    // At 600 this pane is too narrow to count as full width, so neither its width nor its height
    // may ever change.
    pane_fields(4, 600, 456, 50, 0, 0);
    children(1, {2, 3, 4});
    adjust(1920, 1080);
    EXPECT_EQ(width(2), 832); // r = 1: nothing to widen
    adjust(2560, 1080);
    EXPECT_NEAR(width(2), 832 * 1.3333333f, 0.01);
    EXPECT_NEAR(tx(2), 50 * 1.3333333f, 0.01);
    EXPECT_EQ(width(3), 1400); // 832 r is narrower than 1400
    EXPECT_EQ(width(4), 600);
    EXPECT_EQ(width(0), 1280); // the root and the unmarked are the game's
    adjust(2560, 1080);        // every frame: no compounding
    EXPECT_NEAR(width(2), 832 * 1.3333333f, 0.01);
    EXPECT_NEAR(tx(2), 50 * 1.3333333f, 0.01);
    adjust(5120, 1080);
    EXPECT_NEAR(width(2), 1664, 0.01);
    // The target is 832 r for every full-width pane, not a multiple of its own width: at r = 2
    // that is 1664, now more than 1400, so this pane grows too. Pane 2 also lands on 1664,
    // reckoned from its original 832 and not from the 1109 of the shape before.
    EXPECT_NEAR(width(3), 1664, 0.01);
    EXPECT_EQ(tx(3), 50);
    adjust(1728, 1080); // 16:10: widths stay, tall panes grow
    EXPECT_EQ(width(2), 832);
    // With r below 1 the height grows by 1 / r instead: 456 / 0.9 = 506.67.
    EXPECT_NEAR(height(2), 456 / 0.9f, 0.05);
    EXPECT_EQ(height(4), 456); // not full width
    adjust(1920, 1080);
    // Exact comparisons, because the saved originals are put back rather than computed by dividing
    // the widened values.
    EXPECT_EQ(width(2), 832);
    EXPECT_EQ(width(3), 1400);
    EXPECT_EQ(height(2), 456);
    EXPECT_EQ(tx(2), 50);
}

TEST_F(Layout, BrokenLinksAreNotFollowed) {
    g_settings.aspect = 0;
    pane_fields(2, 832, 300, 0, 0, 0);
    children(1, {2});
    put(pane(2) + 8, 0x7000000003ull); // the list's next link breaks the rule
    *reinterpret_cast<uint32_t *>(pane(1) + 32) = 5;
    // The count promises five children but the second link is bad, so the walk has to stop at the
    // link; pane 2, reached before it, is still widened.
    adjust(2560, 1080);
    EXPECT_NEAR(width(2), 832 * 1.3333333f, 0.01);
    put(base + 0x100 + 32, 0x773FFFFF00ull); // a root beyond the window's top
    // Without a usable tree the hook still does its arithmetic: 100 / (4/3) = 75.
    EXPECT_EQ(as_float(rt_layout_adjust_of(bits(100), base)), 75);
    put(base + 8, 0);
    EXPECT_EQ(as_float(rt_layout_adjust_of(bits(100), base)), 75);
    adjust(1920, 1080);
}

TEST_F(Layout, AFullTableLeavesNewPanesAsTheyAre) {
    // 400 full-width panes for 256 slots: every pane widened must come back.
    g_settings.aspect = 0;
    pane_fields(2, 1280, 720, 0, 0, 0);
    pane_fields(3, 1280, 720, 0, 0, 0);
    children(1, {2, 3});
    std::vector<int> first, second;
    for (int i = 4; i < 404; i++) {
        pane_fields(i, 832, 300, 0, 0, 0);
        (i < 204 ? first : second).push_back(i);
    }
    // Does the work of children() for a list made at run time, which an initializer_list can't
    // hold.
    auto link_all = [&](int parent, const std::vector<int> &kids) {
        *reinterpret_cast<uint32_t *>(pane(parent) + 32) = (uint32_t)kids.size();
        uint64_t at = pane(parent) + 40;
        for (int k : kids) {
            put(at, pane(k) + 8);
            at = pane(k) + 8;
        }
        put(at, 0);
    };
    link_all(2, first);
    link_all(3, second);
    adjust(2560, 1080);
    int widened = 0;
    for (int i = 4; i < 404; i++) widened += width(i) != 832;
    EXPECT_GT(widened, 0);
    // An upper bound and not an exact number, as the wide panes that hold the lists may take slots
    // too.
    EXPECT_LE(widened, 256);
    adjust(1920, 1080);
    // A pane widened without a slot would have no saved width to return to and would stay near
    // 1109. The assertion stops at the first such pane instead of reporting hundreds.
    for (int i = 4; i < 404; i++) ASSERT_EQ(width(i), 832) << "pane " << i;
}

} // namespace
