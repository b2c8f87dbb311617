// Button signs on CPU canvases: the state from settings and the controller, face
// letters, what each code draws for each kind, keycaps, the clear-whole shading,
// stamping, and a few reviewed pictures kept in tests/fixtures/signs.
#include "vk/signs.h"

#include "input/bind.h"
#include "input/host_input.h"
#include "input/motion.h"
#include "png.h"
#include "settings.h"
#include "vk/device.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The controller this binary plays with, in place of input's.
static int t_pad_type = -1;
static bool t_keys_in_use = true;
int input_pad_type(void) { return t_pad_type; }
bool input_keys_in_use(void) { return t_keys_in_use; }
bool motion_gyro_on(void) { return false; }
bool motion_stick_tilts(void) { return false; }

namespace {

constexpr const char *kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

struct Canvas {
    std::vector<uint8_t> px;
    SignCanvas c;
    explicit Canvas(int w = 83, int h = 85, float scale = 1, uint8_t fill = 0) : px((size_t)w * h * 4, fill) {
        c = {px.data(), w, h, scale, 0, 0, 0};
    }
    const uint8_t *at(int x, int y) const { return &px[((size_t)y * c.width + x) * 4]; }
    int inked() const {
        int n = 0;
        for (size_t i = 3; i < px.size(); i += 4) n += px[i] != 0;
        return n;
    }
};

SignState state(int shown, int pad, int layout = 0) {
    SignState s;
    memset(&s, 0, sizeof s);
    s.shown = shown, s.pad = pad, s.face_layout = layout;
    memcpy(s.pad_bind, g_bind_pad, sizeof s.pad_bind);
    memcpy(s.key_bind, g_bind_key, sizeof s.key_bind);
    return s;
}

std::vector<uint8_t> draw(const SignState &s, int code, SignArtFn art = nullptr, void *user = nullptr) {
    Canvas k;
    sign_draw(&k.c, &s, code, art, user);
    return k.px;
}

TEST(SignState, KindFromSettingsAndController) {
    struct Case {
        int icons, pad_type;
        bool keys;
        int shown, pad;
    } cases[] = {
        {0, 3, true, 4, 2},    // auto, Xbox One, a key pressed last
        {0, 3, false, 2, 2},   // ... then a button
        {0, 6, false, 3, 3},   // PlayStation 5
        {0, 4, false, 3, 3},   // PlayStation 3
        {0, 7, false, 1, 1},   // Switch Pro
        {0, 10, false, 1, 1},  // Joy-Con pair
        {0, 1, false, 2, 2},   // a standard pad
        {0, -1, false, 4, 2},  // no controller at all
        {4, 6, false, 4, 3},   // "keys": the pad still gives pad signs' style
        {1, 3, true, 1, 1},    // "switch" wins over everything
        {3, -1, true, 3, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "icons " << c.icons << " type " << c.pad_type);
        g_settings.button_icons = c.icons;
        t_pad_type = c.pad_type;
        t_keys_in_use = c.keys;
        SignState a, b;
        memset(&a, 0xEE, sizeof a);
        signs_state(&a);
        signs_state(&b);
        EXPECT_EQ(a.shown, c.shown);
        EXPECT_EQ(a.pad, c.pad);
        EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
    }
    static_assert(sizeof(SignState) == 100);
}

TEST(SignState, LettersAndTheAButton) {
    // The default binding of action a is the east button (code 1).
    struct Case {
        int shown, pad, layout, east_letter, south_letter;
        bool a;
    } cases[] = {
        {3, 3, 0, 0, 1, true},   // PlayStation, labels: east carries A (cross)
        {3, 3, 1, 1, 0, false},  // nintendo layout: east carries B (circle)
        {1, 1, 1, 0, 1, true},   // a Switch pad keeps its own letters in either layout
        {2, 2, 0, 0, 1, true},
        {4, 2, 0, 0, 1, false},  // keys shown: never the A button
    };
    for (const Case &c : cases) {
        SignState s = state(c.shown, c.pad, c.layout);
        EXPECT_EQ(sign_letter(&s, 1), c.east_letter);
        EXPECT_EQ(sign_letter(&s, 0), c.south_letter);
        EXPECT_EQ(sign_letter(&s, 2), c.layout && c.pad != 1 ? 2 : 3);
        EXPECT_EQ(sign_is_a(&s), c.a);
    }
    SignState s = state(2, 2);
    s.pad_bind[0] = 9;  // a shoulder carries no letter
    EXPECT_FALSE(sign_is_a(&s));
}

TEST(SignDraw, CodesForEachKind) {
    SignState keys = state(4, 2), sw = state(1, 1), xbox = state(2, 2), ps = state(3, 3), nin = state(2, 2, 1);
    // Every kind draws code 0; keys as the key of action a, pads as action a's button.
    for (const SignState *s : {&keys, &sw, &xbox, &ps}) {
        Canvas k;
        sign_draw(&k.c, s, 0, nullptr, nullptr);
        EXPECT_GT(k.inked(), 3000) << "kind " << s->shown;
    }
    EXPECT_EQ(draw(keys, 0), draw(keys, 96));
    EXPECT_EQ(draw(xbox, 0), draw(xbox, 64));
    EXPECT_NE(draw(ps, 0), draw(xbox, 0));
    // 64..79 use the pad kind even while keys show.
    EXPECT_EQ(draw(state(4, 3), 64), draw(ps, 64));
    // 37: the Switch shows action b's button; others action a's with "labels".
    EXPECT_EQ(draw(sw, 37), draw(sw, 65));
    EXPECT_EQ(draw(xbox, 37), draw(xbox, 64));
    EXPECT_EQ(draw(nin, 37), draw(nin, 65));
    EXPECT_EQ(draw(keys, 37), draw(keys, 96));
    // 38 and 39: Return and Escape on keys, the A and B faces on pads.
    SignState enter = keys;
    enter.key_bind[0] = 40;
    EXPECT_EQ(draw(keys, 38), draw(enter, 96));
    EXPECT_EQ(draw(xbox, 38), draw(xbox, 64));  // action a is the A button
    // 34 without gyro is action x's button; on keys action x's key.
    EXPECT_EQ(draw(xbox, 34), draw(xbox, 66));
    EXPECT_EQ(draw(keys, 34), draw(keys, 98));
    // The pictures differ by kind: the controller picture, the mouse.
    EXPECT_NE(draw(xbox, 35), draw(ps, 35));
    EXPECT_NE(draw(keys, 35), draw(xbox, 35));
    EXPECT_EQ(draw(xbox, 36), draw(xbox, 35));
}

const uint8_t *red_art(void *user, int art, int kind) {
    static std::vector<uint8_t> red = [] {
        std::vector<uint8_t> v(85 * 1024, 0);
        for (int y = 0; y < 85; y++)
            for (int x = 0; x < 83; x++) memcpy(&v[y * 1024 + x * 4], "\xff\x00\x00\xff", 4);
        return v;
    }();
    std::vector<int> *asked = (std::vector<int> *)user;
    asked->push_back(art * 10 + kind);
    return art == 6 || art == 32 ? red.data() : nullptr;
}

TEST(SignDraw, GameArt) {
    std::vector<int> asked;
    SignState sw = state(1, 1), xbox = state(2, 2);
    std::vector<uint8_t> shoulder = draw(sw, 6, red_art, &asked);  // action l: the left shoulder, art 6
    EXPECT_EQ(memcmp(&shoulder[(40 * 83 + 40) * 4], "\xff\x00\x00\xff", 4), 0);
    EXPECT_EQ(asked, (std::vector<int>{61}));
    asked.clear();
    EXPECT_EQ(draw(xbox, 6, red_art, &asked), draw(xbox, 6));  // Xbox shoulders ask no art
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(draw(xbox, 32, red_art, &asked), shoulder);  // stick art for any controller
    // A face asks the art with its letter; none given, the circle button is drawn.
    asked.clear();
    EXPECT_EQ(draw(xbox, 0, red_art, &asked), draw(xbox, 0));
    EXPECT_EQ(asked, (std::vector<int>{2}));
}

TEST(SignDraw, NonSignsLeaveTheCanvas) {
    for (int kind = 1; kind <= 4; kind++) {
        SignState s = state(kind, kind == 4 ? 2 : kind);
        for (int code : {-1, -1000, 16, 31, 44, 63, 80, 95, 120, 127, 1 << 30}) {
            Canvas k(90, 90, 1, 0x5A);
            std::vector<uint8_t> before = k.px;
            sign_draw(&k.c, &s, code, nullptr, nullptr);
            EXPECT_EQ(k.px, before) << "kind " << kind << " code " << code;
        }
    }
}

TEST(SignDraw, KeyLabels) {
    setenv("VXRECOMP_SIGN_FONT", kDejaVu, 1);
    if (!sign_font_init()) GTEST_SKIP() << "no DejaVu font";
    auto key = [](int k) {
        SignState s = state(4, 2);
        s.key_bind[0] = (int16_t)k;
        return draw(s, 0);
    };
    EXPECT_EQ(key(225), key(229));  // both Shifts read "Shift"
    EXPECT_NE(key(225), key(224));
    EXPECT_EQ(key(89), key(90));    // "Keypad 1" and "Keypad 2" cut to 7 bytes
    EXPECT_NE(key(4), key(5));
    EXPECT_EQ(key(0), key(45));     // unbound reads "-", as the minus key does
}

TEST(SignDraw, HighlightedStickCap) {
    Canvas k;
    const int keys[4] = {26, 22, 4, 7};
    sign_keys(&k.c, keys, 2);
    const uint8_t *left = k.at(6, 50), *right = k.at(60, 50);
    EXPECT_EQ(std::vector<uint8_t>(left, left + 4), (std::vector<uint8_t>{0x0A, 0x9B, 0xF5, 255}));
    EXPECT_EQ(std::vector<uint8_t>(right, right + 4), (std::vector<uint8_t>{255, 255, 255, 255}));
    // The outline is black.
    EXPECT_EQ(k.at(1, 55)[0], 0);
    EXPECT_EQ(k.at(1, 55)[3], 255);
}

TEST(SignDraw, ClearWholeShadesDownTheCell) {
    SignState xbox = state(2, 2);
    Canvas k(120, 100, 1, 0xFF);
    k.c.clear_whole = 1;
    sign_draw(&k.c, &xbox, 43, nullptr, nullptr);  // the start button: a circle with the menu icon
    for (int y : {15, 25, 70}) {
        int want = (int)(254 - 37 * (y / 85.0f));
        EXPECT_NEAR(k.at(41, y)[0], want, 1) << "row " << y;
        EXPECT_EQ(k.at(41, y)[3], 255);
    }
    EXPECT_EQ(std::vector<uint8_t>(k.at(110, 95), k.at(110, 95) + 4), (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(k.at(41, 42 - 10)[0], 97);  // a bar of the menu icon keeps its grey
    // PlayStation faces shade their white ring: 1 - 0.18 at the cell's bottom.
    SignState ps = state(3, 3);
    Canvas f(83, 85);
    f.c.clear_whole = 1;
    sign_draw(&f.c, &ps, 0, nullptr, nullptr);
    EXPECT_NEAR(f.at(41, 13)[0], (int)(255 * (1 - 0.18f * 13 / 85)), 1);
    EXPECT_EQ(f.at(41, 13)[3], 255);
}

TEST(SignStamp, TintAndTheScaleLimit) {
    SignState xbox = state(2, 2);
    Canvas target(600, 600);
    sign_stamp(&target.c, &xbox, 43, 300, 300, 10, 0x00FF00);
    int x0 = 600, x1 = 0;
    for (int y = 0; y < 600; y++)
        for (int x = 0; x < 600; x++)
            if (target.at(x, y)[3]) x0 = std::min(x0, x), x1 = std::max(x1, x + 1);
    EXPECT_LE(x1 - x0, 83 * 3);  // 3 pixels a unit at most
    EXPECT_GE(x1 - x0, 68 * 3 - 2);
    const uint8_t *mid = target.at(300, 300 - 3 * 25);  // white inside, tinted green
    EXPECT_EQ(std::vector<uint8_t>(mid, mid + 4), (std::vector<uint8_t>{0, 255, 0, 255}));
    // Centred on the unit point: the circle's centre lands on (300, 300).
    EXPECT_NEAR((x0 + x1) / 2.0, 300, 2);
}

// Reviewed pictures of signs that carry no text, so the font plays no part.
TEST(SignDraw, ReviewedPictures) {
    struct Case {
        const char *name;
        int shown, pad, code;
    } cases[] = {{"dpad", 2, 2, 13}, {"cross", 3, 3, 0}, {"pad_ps", 3, 3, 35}, {"mouse", 4, 2, 105},
                 {"back_ps", 3, 3, 11}};
    bool update = getenv("QUILL_UPDATE_PICTURES") != nullptr;
    for (const Case &c : cases) {
        SignState s = state(c.shown, c.pad);
        std::vector<uint8_t> got = draw(s, c.code);
        std::string path = std::string(QUILL_SOURCE_DIR) + "/tests/fixtures/signs/" + c.name + ".png";
        if (update) {
            ASSERT_TRUE(vk_save_png(path.c_str(), got.data(), 83, 85));
        }
        uint32_t w = 0, h = 0;
        char error[128];
        uint8_t *want = png_load(path.c_str(), &w, &h, error, sizeof error);
        ASSERT_TRUE(want) << path << ": " << error;
        ASSERT_EQ(w, 83u);
        ASSERT_EQ(h, 85u);
        int worst = 0;
        for (size_t i = 0; i < got.size(); i++) worst = std::max(worst, std::abs(got[i] - want[i]));
        free(want);
        EXPECT_LE(worst, 2) << c.name;
    }
}

}  // namespace
