/*
 * Draws the sign that stands for a code: a keyboard key, a mouse, a controller button, a stick or
 * a whole controller. signs_state takes a snapshot of the settings, the pad type and the bindings,
 * and sign_draw picks what to draw from a code and that snapshot alone. Some controller signs
 * first ask the art callback for ready pixels; otherwise they are drawn here, by supersampling an
 * outline with an icon or by painting shapes over a cleared cell. sign_cap and sign_keys blend
 * over what the canvas holds, so clearing is their caller's part. sign_stamp draws a sign into a
 * scratch canvas and blends it tinted into the target.
 */
#include "vk/signs.h"

#include "input/bind.h"
#include "input/host_input.h"
#include "input/motion.h"
#include "settings.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The size of a sign cell in units and the point its round signs and icons are centred on;
// sign_stamp also places a sign by that point.
constexpr float kCellW = 83, kCellH = 85;
constexpr float kMidX = 41.7f, kMidY = 42.5f;
constexpr uint32_t kBlack = 0x000000, kWhite = 0xFFFFFF, kGrey = 0x616161;

const char *const kLetters[4] = {"A", "B", "X", "Y"};
// Exchanges A with B and X with Y, by the indices of kLetters; letter_for uses it for pads whose
// button 0 carries B.
const int kLetterSwap[4] = {1, 0, 3, 2};
// PlayStation symbols by letter: their icon and colour.
const int kFaceIcon[4] = {1, 2, 3, 4};
const uint8_t kFaceColour[4][3] = {{124, 160, 240}, {255, 102, 102}, {226, 142, 214}, {64, 222, 176}};

struct ShortLabel {
    int key;
    const char *text;
};
// Keys below 512 are SDL scancodes, and left and right modifiers share a label. Arrows are absent
// because both users of key_label draw them as triangles first. The entries 512 to 514 serve
// sign_cap, since sign_draw_key shows those buttons as a mouse.
const ShortLabel kShortLabels[] = {
    {225, "Shift"}, {229, "Shift"}, {224, "Ctrl"}, {228, "Ctrl"},  {226, "Alt"},   {230, "Alt"},
    {41, "Esc"},    {42, "Bksp"},   {40, "Enter"}, {88, "Enter"},  {44, "Space"},  {43, "Tab"},
    {57, "Caps"},   {76, "Del"},    {73, "Ins"},   {75, "PgUp"},   {78, "PgDn"},   {517, "Whl+"},
    {518, "Whl-"},  {515, "M4"},    {516, "M5"},   {512, "M1"},    {514, "M2"},    {513, "M3"},
};

// Shoulders, triggers and stick clicks: art code (-1 none), shape, and the label per kind.
struct PadRow {
    int code, art, shape;
    // In the order Switch, Xbox, PlayStation; sign_draw_pad picks the index from the kind.
    const char *label[3];
};
const PadRow kPadRows[] = {
    {9, 6, 1, {"L", "LB", "L1"}},   {10, 7, 2, {"R", "RB", "R1"}},  {26, 8, 3, {"ZL", "LT", "L2"}},
    {27, 9, 4, {"ZR", "RT", "R2"}}, {7, -1, 0, {"LS", "LS", "L3"}}, {8, -1, 0, {"RS", "RS", "R3"}},
};

float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

SignShape box(float x0, float y0, float x1, float y1, float r) { return {SIGN_SHAPE_BOX, {x0, y0, x1, y1, r}}; }
SignShape circle(float x, float y, float r) { return {SIGN_SHAPE_CIRCLE, {x, y, r, 0, 0}}; }
SignShape capsule(float x0, float y0, float x1, float y1, float r) {
    return {SIGN_SHAPE_CAPSULE, {x0, y0, x1, y1, r}};
}
SignShape triangle(float x, float y, float size, int dir) { return {SIGN_SHAPE_TRIANGLE, {x, y, size, (float)dir, 0}}; }

void paint1(const SignCanvas *c, SignShape s, float grow, uint32_t colour) { sign_paint(c, &s, 1, grow, colour); }

// A rounded box with a radius per corner: top-left, top-right, bottom-right, bottom-left.
float corner_box(float px, float py, float cx, float cy, float bx, float by, const float r[4]) {
    float dx = px - cx, dy = py - cy;
    // v grows downwards, so a negative dy is the upper half. A point right of and above the centre
    // takes r[1], the top-right radius. bx and by are half sizes.
    float rr = dx > 0 ? (dy < 0 ? r[1] : r[2]) : (dy < 0 ? r[0] : r[3]);
    float qx = std::fabs(dx) - bx + rr, qy = std::fabs(dy) - by + rr;
    float ox = std::max(qx, 0.0f), oy = std::max(qy, 0.0f);
    return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0f) - rr;
}

// An unsigned distance to a line between two points; comparing it with half a stroke width draws a
// stroke with round ends.
float segment(float px, float py, float ax, float ay, float bx, float by) {
    float dx = bx - ax, dy = by - ay, len2 = dx * dx + dy * dy;
    float t = len2 > 0 ? clampf(((px - ax) * dx + (py - ay) * dy) / len2, 0, 1) : 0;
    return std::hypot(px - ax - t * dx, py - ay - t * dy);
}

float round_box(float px, float py, float cx, float cy, float bx, float by, float r) {
    const float radii[4] = {r, r, r, r};
    return corner_box(px, py, cx, cy, bx, by, radii);
}

// ---- Outlines and icons ---------------------------------------------------------

float sign_shape_distance(int shape, float u, float v) {
    // Shapes 1 and 2 mirror each other, as do 3 and 4, for the left and right shoulders and
    // triggers of kPadRows. Shape 5 is the keycap and 6 the mouse; an unknown shape is outside
    // everywhere and draws nothing.
    static const float k1[4] = {22, 4, 4, 4}, k2[4] = {4, 22, 4, 4}, k3[4] = {32, 11, 4, 4}, k4[4] = {11, 32, 4, 4},
                       k5[4] = {13, 13, 13, 13}, k6[4] = {24, 24, 22, 22};
    switch (shape) {
    case 0: return std::hypot(u - kMidX, v - kMidY) - 34;
    case 1: return corner_box(u, v, 42, 42, 35, 31, k1);
    case 2: return corner_box(u, v, 42, 42, 35, 31, k2);
    case 3: return corner_box(u, v, 42, 42.5f, 35, 34.5f, k3);
    case 4: return corner_box(u, v, 42, 42.5f, 35, 34.5f, k4);
    case 5: return corner_box(u, v, 42, 42.5f, 35, 34.5f, k5);
    case 6: return corner_box(u, v, 42, 42.5f, 24, 36.5f, k6);
    default: return 1;
    }
}

bool sign_icon_mask(int icon, float u, float v) {
    float x = u - kMidX, y = v - kMidY;
    switch (icon) {
    case 1: return segment(x, y, -13, -13, 13, 13) <= 3 || segment(x, y, -13, 13, 13, -13) <= 3;
    case 2: return std::fabs(std::hypot(x, y) - 14.5f) <= 3;
    case 3: return std::fabs(round_box(x, y, 0, 0, 13.5f, 13.5f, 1)) <= 3;
    case 4:
        return segment(x, y, 0, -17, -16.5f, 11) <= 3 || segment(x, y, -16.5f, 11, 16.5f, 11) <= 3 ||
               segment(x, y, 0, -17, 16.5f, 11) <= 3;
    case 5: return std::fabs(x) < 15 && (std::fabs(y) < 2.6f || std::fabs(std::fabs(y) - 10.5f) < 2.6f);
    case 6: {
        float front = round_box(x, y, 4, 4, 11, 9, 2);
        // The rear rectangle is inked only outside the front one, which makes the front one look
        // opaque.
        return std::fabs(front) <= 2.3f || (std::fabs(round_box(x, y, -4, -4, 11, 9, 2)) <= 2.3f && front > 0);
    }
    case 7:
        return segment(x, y, -6, -1, -15, -10) <= 2.4f || segment(x, y, 6, -1, 15, -10) <= 2.4f ||
               segment(x, y, 0, -4, 0, -16) <= 2.4f || (std::fabs(x) < 13 && std::fabs(y - 12) < 2.4f);
    case 8: case 9: case 10: case 11: {
        // The lines that part the mouse's two buttons from its body and from each other. The 0.3
        // moves the upright line from kMidX, 41.7, to the middle of the mouse outline at 42.
        if (std::fabs(v - 38) <= 1.5f || (v < 38 && std::fabs(x - 0.3f) <= 1.5f)) return true;
        // Ink on a button starts 7 units inside the outline. The rim drawn by sign_draw_button
        // takes 4 of them, so 3 units of white stay between rim and ink.
        bool button = v <= 34 && sign_shape_distance(6, u, v) < -7;
        if (icon == 8) return button && x < -3;
        if (icon == 9) return button && x > 3;
        if (icon == 10) return round_box(x, y, 0, -16, 5, 8, 5) <= 0;
        // Icon 11 ends here with the dividing lines only: a mouse with no button marked.
        return false;
    }
    default: return false;
    }
}

// The pixels a sign overwrites: its cell, or the whole canvas with the clear-whole flag.
void sign_region(const SignCanvas *c, int &x0, int &y0, int &x1, int &y1) {
    if (c->clear_whole) {
        x0 = 0, y0 = 0, x1 = c->width, y1 = c->height;
        return;
    }
    // Limits the value while it is still a float, so the cast cannot overflow. The near edges
    // round down and the far ones up: at scale 1 with origin 10.5 the columns are 10 up to, but
    // not including, 94. A cell off the canvas gives an empty range, never a reversed one.
    auto lim = [](float v, int hi) { return (int)clampf(v, 0, (float)hi); };
    x0 = lim(std::max(c->origin_x, 0.0f), c->width);
    y0 = lim(std::max(c->origin_y, 0.0f), c->height);
    x1 = lim(std::ceil(c->origin_x + kCellW * c->scale), c->width);
    y1 = lim(std::ceil(c->origin_y + kCellH * c->scale), c->height);
}

void sign_clear_cell(const SignCanvas *c) {
    int x0, y0, x1, y1;
    sign_region(c, x0, y0, x1, y1);
    // The byte count relies on x1 not being below x0, which sign_region ensures for a positive
    // scale.
    for (int y = y0; y < y1; y++) memset(c->pixels + ((size_t)y * c->width + x0) * 4, 0, (size_t)(x1 - x0) * 4);
}

// How far down the cell a pixel row lies, 0 at the cell's top and 1 at its bottom.
float cell_depth(const SignCanvas *c, int row) { return clampf((row - c->origin_y) / c->scale / kCellH, 0, 1); }

// Overwrites each pixel of the sign's region from 16 samples: `sample` (unit point,
// the row's depth down the cell with the clear-whole flag or -1, colour sum) adds the
// sample's colour and says whether the sample is covered; each channel is the mean
// over the covered samples and alpha their share, both rounded towards zero.
template <typename Sample>
void supersample(const SignCanvas *c, Sample sample) {
    int x0, y0, x1, y1;
    sign_region(c, x0, y0, x1, y1);
    for (int y = y0; y < y1; y++) {
        // One depth serves the whole pixel row, so shading has no steps within a pixel; -1 tells
        // the sampler not to shade.
        float depth = c->clear_whole ? cell_depth(c, y) : -1;
        uint8_t *row = c->pixels + (size_t)y * c->width * 4;
        for (int x = x0; x < x1; x++) {
            int covered = 0;
            float rgb[3] = {0, 0, 0};
            for (int j = 0; j < 4; j++)
                for (int i = 0; i < 4; i++) {
                    // The four samples per axis sit at 1/8, 3/8, 5/8 and 7/8 of the pixel, evenly
                    // spread about its centre.
                    float u = (x + (i + 0.5f) / 4 - c->origin_x) / c->scale;
                    float v = (y + (j + 0.5f) / 4 - c->origin_y) / c->scale;
                    covered += sample(u, v, depth, rgb);
                }
            uint8_t *px = row + (size_t)x * 4;
            // Dividing by the covered samples, not by 16, keeps the colour at full strength on
            // edges, as straight alpha needs. With 8 of 16 covered the colour is their mean and
            // alpha is 8 x 255 / 16 = 127.
            for (int k = 0; k < 3; k++) px[k] = covered ? (uint8_t)clampf(rgb[k] / covered, 0, 255) : 0;
            px[3] = (uint8_t)(covered * 255 / 16);
        }
    }
}

void key_label(int key, char out[8]) {
    // Key 0 means unbound and shows a dash. Otherwise the short labels come before bind_key_label,
    // and a null from that leaves the label empty.
    const char *text = key == 0 ? "-" : nullptr;
    for (const ShortLabel &s : kShortLabels)
        if (!text && s.key == key) text = s.text;
    if (!text) text = bind_key_label(key);
    size_t n = 0;
    // At most 7 characters plus the terminator fit. sign_text takes each byte as a codepoint, so
    // bytes above 126 become question marks: a two-byte UTF-8 character turns into two of them.
    for (; text && text[n] && n < 7; n++) out[n] = (unsigned char)text[n] > 126 ? '?' : text[n];
    out[n] = 0;
}

void copy_art(const SignCanvas *c, const uint8_t *art) {
    // Art is copied one pixel per unit, alpha included, whatever the canvas scale; its rows are
    // 1024 bytes apart and only the cell's 83 x 85 pixels are read.
    int ox = (int)c->origin_x, oy = (int)c->origin_y;
    for (int j = 0; j < (int)kCellH; j++) {
        int y = oy + j;
        if (y < 0 || y >= c->height) continue;
        for (int i = 0; i < (int)kCellW; i++) {
            int x = ox + i;
            if (x >= 0 && x < c->width) memcpy(c->pixels + ((size_t)y * c->width + x) * 4, art + j * 1024 + i * 4, 4);
        }
    }
}

bool try_art(const SignCanvas *c, SignArtFn art, void *user, int code, int kind) {
    // False means that there is no callback or that it has no pixels for this code and kind;
    // callers then draw the sign themselves.
    const uint8_t *pixels = art ? art(user, code, kind) : nullptr;
    if (pixels) copy_art(c, pixels);
    return pixels != nullptr;
}

void sign_draw_button(const SignCanvas *c, int shape, int icon, const char *text) {
    supersample(c, [&](float u, float v, float depth, float *rgb) {
        float d = sign_shape_distance(shape, u, v);
        if (d >= 0) return 0;
        // Samples within 4 units of the outline are covered but add no colour, which makes the
        // black rim. Further in, the icon's 97 is the same grey as kGrey, the ink of the text.
        if (d < -4) {
            // With the clear-whole flag the white darkens down the cell, 254 to 217.
            float grey = sign_icon_mask(icon, u, v) ? 97.0f : depth < 0 ? 255.0f : 254 - 37 * depth;
            rgb[0] += grey, rgb[1] += grey, rgb[2] += grey;
        }
        return 1;
    });
    if (!text || !text[0]) return;
    size_t n = strlen(text);
    // A starting size by length; sign_text shrinks it further if the label is not narrower than 59
    // units.
    float size = n == 1 ? 58 : n == 2 ? 44 : n == 3 ? 37 : 32;
    sign_text(c, text, kMidX, shape == 1 || shape == 2 ? 42 : 43.5f, size, 59, kGrey);
}

void sign_draw_key(const SignCanvas *c, int key) {
    if (key >= 79 && key <= 82) {
        sign_draw_button(c, 5, 0, nullptr);
        // Moves the triangle a quarter of its size backwards, because its tip lies 24 units ahead
        // of its centre and its base 12 behind. For Right the centre is 35.7, the base 23.7 and
        // the tip 59.7, which is even about 41.7.
        static const float dx[4] = {-6, 6, 0, 0}, dy[4] = {0, 0, -6, 6};  // Right, Left, Down, Up
        static const int dir[4] = {SIGN_RIGHT, SIGN_LEFT, SIGN_DOWN, SIGN_UP};
        int k = key - 79;
        paint1(c, triangle(kMidX + dx[k], kMidY + dy[k], 24, dir[k]), 0, kGrey);
        return;
    }
    // 512 is the left mouse button, 514 the right and 513 the wheel, as the icons chosen here mark
    // them.
    if (key == 512 || key == 514 || key == 513) {
        sign_draw_button(c, 6, key == 512 ? 8 : key == 514 ? 9 : 10, nullptr);
        return;
    }
    char label[8];
    key_label(key, label);
    sign_draw_button(c, 5, 0, label);
}

void sign_draw_face(const SignCanvas *c, int letter, int kind, SignArtFn art, void *user) {
    // The letter is also the art code, 0 to 3. It indexes the tables below unchecked, so it must
    // come from sign_letter or be a fixed 0 or 1.
    if ((kind == SIGN_SWITCH || kind == SIGN_XBOX) && try_art(c, art, user, letter, kind)) return;
    if (kind != SIGN_PLAYSTATION) {
        sign_draw_button(c, 0, 0, kLetters[letter]);
        return;
    }
    const uint8_t *colour = kFaceColour[letter];
    supersample(c, [&](float u, float v, float depth, float *rgb) {
        float d = std::hypot(u - kMidX, v - kMidY) - 34;
        if (d >= 0) return 0;
        // From the edge inwards: 3 units of black rim, which adds no colour, 4 units of white
        // ring, then the dark face with the coloured symbol.
        if (d > -3) return 1;
        // With the clear-whole flag the colours fade down the cell to 82 percent, so white ends at
        // 209.
        float t = depth < 0 ? 1 : 1 - 0.18f * depth;
        const uint8_t grey[3] = {40, 40, 40}, white[3] = {255, 255, 255};
        const uint8_t *ink = d > -7 ? white : sign_icon_mask(kFaceIcon[letter], u, v) ? colour : grey;
        for (int k = 0; k < 3; k++) rgb[k] += ink[k] * t;
        return 1;
    });
}

void sign_draw_stick(const SignCanvas *c, const char *letter) {
    // The discs are blended, not written over, so the cell has to be emptied first or the old sign
    // would show through at the edges.
    sign_clear_cell(c);
    // Painted from back to front: the lower black disc stays visible beneath the upper one as the
    // stick's side, and each white disc is shrunk so that the black one under it leaves a rim.
    paint1(c, circle(kMidX, 46.5f, 34), 0, kBlack);
    paint1(c, circle(kMidX, 40, 34), 0, kBlack);
    paint1(c, circle(kMidX, 40, 34), -4, kWhite);
    paint1(c, circle(kMidX, 40, 24.5f), 0, kBlack);
    paint1(c, circle(kMidX, 40, 24.5f), -3, kWhite);
    sign_text(c, letter, kMidX, 41, 34, 40, kGrey);
}

void sign_draw_shapes(const SignCanvas *c, int kind) {
    sign_clear_cell(c);
    if (kind == SIGN_PLAYSTATION) {
        const SignShape body[] = {box(12, 19, 71.4f, 47, 12), capsule(19, 32, 13.5f, 63, 9.5f),
                                  capsule(64.4f, 32, 69.9f, 63, 9.5f)};
        const SignShape detail[] = {circle(32.5f, 45, 5.4f),       circle(50.9f, 45, 5.4f),
                                    box(20.2f, 26, 24.2f, 39, 1),  box(15.7f, 30.5f, 28.7f, 34.5f, 1),
                                    circle(61.2f, 27, 2.5f),       circle(61.2f, 38, 2.5f),
                                    circle(55.7f, 32.5f, 2.5f),    circle(66.7f, 32.5f, 2.5f),
                                    box(33, 23.5f, 50.4f, 34, 2.5f)};
        sign_paint(c, body, 3, 0, kBlack);
        // Shrinks the union as a whole, so the 4-unit rim follows the outer contour and no line
        // crosses where the grips meet the body.
        sign_paint(c, body, 3, -4, kWhite);
        sign_paint(c, detail, 9, 0, kGrey);
        return;
    }
    const SignShape body[] = {box(13, 20, 70.4f, 52, 14), capsule(21, 38, 14.5f, 61, 10),
                              capsule(62.4f, 38, 68.9f, 61, 10)};
    const SignShape detail[] = {circle(25, 34, 5.6f),        circle(50.5f, 46, 5.6f),   box(31, 39.5f, 35, 52.5f, 1),
                                box(26.5f, 44, 39.5f, 48, 1), circle(60, 28, 2.5f),      circle(60, 39, 2.5f),
                                circle(54.5f, 33.5f, 2.5f),   circle(65.5f, 33.5f, 2.5f)};
    sign_paint(c, body, 3, 0, kBlack);
    sign_paint(c, body, 3, -4, kWhite);
    sign_paint(c, detail, 8, 0, kGrey);
}

// The code is a controller button. Buttons without a sign of their own, 5 or a negative one for
// example, fall through to the plain disc marked Btn at the end.
void sign_draw_pad(const SignCanvas *c, const SignState *s, int code, int kind, SignArtFn art, void *user) {
    if (code >= 0 && code <= 3) {
        sign_draw_face(c, sign_letter(s, code), kind, art, user);
        return;
    }
    if (code == 4 || code == 6) {
        if (kind == SIGN_SWITCH) {
            // Art 11 is the minus button and 10 the plus button; without art they become a disc
            // with that character.
            if (!try_art(c, art, user, code == 4 ? 11 : 10, kind)) sign_draw_button(c, 0, 0, code == 4 ? "-" : "+");
        } else {
            sign_draw_button(c, 0, code == 6 ? 5 : kind == SIGN_PLAYSTATION ? 7 : 6, nullptr);
        }
        return;
    }
    for (const PadRow &row : kPadRows) {
        if (row.code != code) continue;
        if (kind == SIGN_SWITCH && row.art >= 0 && try_art(c, art, user, row.art, kind)) return;
        // The outline is the same for each kind and only the label changes: button 9 reads L, LB
        // or L1.
        sign_draw_button(c, row.shape, 0, row.label[kind == SIGN_SWITCH ? 0 : kind == SIGN_PLAYSTATION ? 2 : 1]);
        return;
    }
    if (code >= 11 && code <= 14) {
        sign_clear_cell(c);
        const SignShape cross[] = {box(31, 10, 52.4f, 75, 4), box(9.2f, 31.8f, 74.2f, 53.2f, 4)};
        sign_paint(c, cross, 2, 0, kBlack);
        sign_paint(c, cross, 2, -4, kWhite);
        // The cross is the same for the four directions; only the grey dot, 20 units from the
        // centre, tells them apart.
        static const float dx[4] = {0, 0, -20, 20}, dy[4] = {-20, 20, 0, 0};  // up, down, left, right
        paint1(c, circle(kMidX + dx[code - 11], kMidY + dy[code - 11], 6.5f), 0, kGrey);
        return;
    }
    sign_draw_button(c, 0, 0, "Btn");
}

void controller_picture(const SignCanvas *c, const SignState *s, SignArtFn art, void *user) {
    if (s->shown == SIGN_SWITCH && try_art(c, art, user, 34, s->shown)) return;
    sign_draw_shapes(c, s->shown);
}

void stick_keys(const SignCanvas *c, const SignState *s, int first) {
    sign_clear_cell(c);
    // Four bindings in a row, in the order sign_keys places them: up, down, left, right.
    // stick_sign starts at 16 for code 32 and at 20 for code 33.
    const int keys[4] = {s->key_bind[first], s->key_bind[first + 1], s->key_bind[first + 2], s->key_bind[first + 3]};
    sign_keys(c, keys, -1);
}

void stick_sign(const SignCanvas *c, const SignState *s, int code, SignArtFn art, void *user) {
    if (s->shown == SIGN_KEYS) {
        stick_keys(c, s, code == 32 ? 16 : 20);
        return;
    }
    if (!try_art(c, art, user, code, s->shown)) sign_draw_stick(c, code == 32 ? "L" : "R");
}

}  // namespace

// ---- State and letters ----------------------------------------------------------

void signs_state(SignState *out) {
    memset(out, 0, sizeof *out);
    int icons = g_settings.button_icons;
    // An icon setting that names a controller kind wins over both the connected pad and the
    // keyboard.
    if (icons >= SIGN_SWITCH && icons <= SIGN_PLAYSTATION) {
        out->shown = out->pad = icons;
    } else {
        int type = input_pad_type();
        // SDL3's gamepad types: 4..6 PlayStation 3 to 5, 7 Switch Pro, 8..10 the Joy-Cons.
        out->pad = type >= 4 && type <= 6 ? SIGN_PLAYSTATION : type >= 7 && type <= 10 ? SIGN_SWITCH : SIGN_XBOX;
        // A negative type also shows keys, while pad still holds a controller kind, Xbox in that
        // case; the codes 64 to 79 depend on pad never being the keyboard.
        out->shown = icons == 4 || input_keys_in_use() || type < 0 ? SIGN_KEYS : out->pad;
    }
    out->face_layout = g_settings.face_buttons;
    out->gyro_on = motion_gyro_on() ? 1 : 0;
    out->stick_tilts = motion_stick_tilts() ? 1 : 0;
    // The bindings are copied, so a sign drawn from this state does not change if the player
    // rebinds meanwhile.
    memcpy(out->pad_bind, g_bind_pad, sizeof out->pad_bind);
    memcpy(out->key_bind, g_bind_key, sizeof out->key_bind);
}

static int letter_for(int kind, int layout, int face) {
    if (face < 0 || face > 3) return -1;
    // Only a pad other than the Switch's with layout 1 keeps the order A, B, X, Y. There button 0
    // is A; on a Switch pad button 0 is B whatever the layout.
    return kind != SIGN_SWITCH && layout == 1 ? face : kLetterSwap[face];
}

// Goes by the pad kind, not the shown one, and turns "not a face button" into 0, so the result can
// index the letter tables.
int sign_letter(const SignState *state, int face) {
    int letter = letter_for(state->pad, state->face_layout, face);
    return letter < 0 ? 0 : letter;
}

bool sign_is_a(const SignState *state) {
    if (state->shown == SIGN_KEYS) return false;
    // Asks letter_for directly: sign_letter would report a shoulder button as 0, which is A, while
    // the -1 here makes the answer false.
    return letter_for(state->shown, state->face_layout, state->pad_bind[0]) == 0;
}

// ---- Keycaps ----------------------------------------------------------------------

void sign_cap(const SignCanvas *canvas, float x0, float y0, float x1, float y1, int key, bool highlighted) {
    float w = x1 - x0, h = y1 - y0, cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
    // The corner radius follows the height up to a limit of 6: a cap 27.5 high would get 6.875 and
    // is held at 6.
    SignShape cap = box(x0, y0, x1, y1, std::min(h / 4, 6.0f));
    paint1(canvas, cap, 0, kBlack);
    paint1(canvas, cap, -2.6f, highlighted ? 0x0A9BF5 : kWhite);
    uint32_t ink = highlighted ? kWhite : kGrey;
    if (key >= 79 && key <= 82) {
        // The arrow scancodes run opposite to the direction values: 82 becomes 0, SIGN_UP, and 79
        // becomes 3, SIGN_RIGHT. Reordering that enum would turn the arrows.
        int dir = 82 - key;
        // The same quarter-size shift as in sign_draw_key, here scaled with the cap's height.
        float size = 0.36f * h, back = size / 4;
        float dx = dir == SIGN_LEFT ? back : dir == SIGN_RIGHT ? -back : 0;
        float dy = dir == SIGN_UP ? back : dir == SIGN_DOWN ? -back : 0;
        paint1(canvas, triangle(cx + dx, cy + dy, size, dir), 0, ink);
        return;
    }
    char label[8];
    key_label(key, label);
    sign_text(canvas, label, cx, cy + 0.5f, 0.78f * h, w - 7, ink);
}

void sign_keys(const SignCanvas *canvas, const int keys[4], int highlighted) {
    // Laid out like the arrow keys: one cap on top and three below it, half a unit apart. A
    // highlighted index of -1 matches no cap.
    static const float boxes[4][4] = {
        {28.2f, 13, 55.2f, 40.5f}, {28.2f, 41, 55.2f, 68.5f}, {0.7f, 41, 27.7f, 68.5f}, {55.7f, 41, 82.7f, 68.5f}};
    for (int i = 0; i < 4; i++)
        sign_cap(canvas, boxes[i][0], boxes[i][1], boxes[i][2], boxes[i][3], keys[i], i == highlighted);
}

// ---- Codes ------------------------------------------------------------------------

void sign_draw(const SignCanvas *canvas, const SignState *state, int code, SignArtFn art, void *user) {
    if (!canvas || !canvas->pixels || !state || !(canvas->scale > 0)) return;
    const SignCanvas *c = canvas;
    const SignState *s = state;
    bool keys = s->shown == SIGN_KEYS;
    // Codes 0 to 15 follow the shown kind; 64 to 79 give the same bindings always as controller
    // buttons, and 96 to 119 give the 24 key bindings always as keys. Codes 2, 66 and 98 thus all
    // concern binding 2.
    if (code >= 0 && code <= 15) {
        if (keys) sign_draw_key(c, s->key_bind[code]);
        else sign_draw_pad(c, s, s->pad_bind[code], s->shown, art, user);
        return;
    }
    if (code >= 64 && code <= 79) {
        // Uses pad rather than shown, so a controller button appears even while the other signs
        // are keys.
        sign_draw_pad(c, s, s->pad_bind[code - 64], s->pad, art, user);
        return;
    }
    if (code >= 96 && code <= 119) {
        sign_draw_key(c, s->key_bind[code - 96]);
        return;
    }
    // Keyboard: the key; controller: the button (-1 for the face sign of a letter).
    struct Fixed {
        int key, button, letter;
    };
    // Codes 38 to 43 ignore the bindings. A letter of 0 or more is tested before the button, so
    // the -1 buttons never reach sign_draw_pad.
    static const Fixed kFixed[] = {{40, -1, 0}, {41, -1, 1}, {20, 9, -1}, {8, 10, -1}, {58, 4, -1}, {58, 6, -1}};
    switch (code) {
    case 32: case 33: stick_sign(c, s, code, art, user); return;
    case 34:
        // Falls back to the next binding when the first is unbound; if both are 0, the key shows a
        // dash.
        if (keys) sign_draw_key(c, s->key_bind[2] ? s->key_bind[2] : s->key_bind[3]);
        else if (s->gyro_on) controller_picture(c, s, art, user);
        else sign_draw_pad(c, s, s->pad_bind[2], s->shown, art, user);
        return;
    case 35: case 36:
        // When the stick does the tilting, code 36 becomes the left stick's sign, or its four keys
        // on the keyboard. Code 35 does not look at that setting and stays a plain mouse or a
        // controller picture.
        if (code == 36 && s->stick_tilts) stick_sign(c, s, 32, art, user);
        else if (keys) sign_draw_button(c, 6, 11, nullptr);
        else controller_picture(c, s, art, user);
        return;
    case 37:
        if (keys) sign_draw_key(c, s->key_bind[0]);
        else sign_draw_pad(c, s, s->pad_bind[s->shown == SIGN_SWITCH || s->face_layout == 1 ? 1 : 0], s->shown, art, user);
        return;
    case 38: case 39: case 40: case 41: case 42: case 43: {
        const Fixed &f = kFixed[code - 38];
        if (keys) sign_draw_key(c, f.key);
        else if (f.letter >= 0) sign_draw_face(c, f.letter, s->shown, art, user);
        else sign_draw_pad(c, s, f.button, s->shown, art, user);
        return;
    }
    default: return;  // 16..31, 44..63, 80..95 and past 119 are no signs
    }
}

// ---- Stamps -----------------------------------------------------------------------

void sign_stamp(const SignCanvas *canvas, const SignState *state, int code, float x, float y, float size_factor,
                uint32_t tint) {
    if (!canvas || !canvas->pixels || !state || !(size_factor > 0)) return;
    constexpr int kSide = 256;
    // 256 KB would be heavy on the stack; one buffer per thread lets several threads stamp at
    // once.
    thread_local uint8_t scratch[kSide * kSide * 4];
    // Must be emptied for each stamp: sign_draw clears no more than the cell, and nothing at all
    // for a code without a sign, which then stamps nothing.
    memset(scratch, 0, sizeof scratch);
    // The limit keeps the cell inside the scratch canvas: 85 x 3 = 255 rows of 256.
    float s = std::min(size_factor * canvas->scale, 3.0f);
    SignCanvas small = {scratch, kSide, kSide, s, 0, 0, 0};
    // No art callback, because art is copied at one pixel per unit and would ignore the scale s.
    sign_draw(&small, state, code, nullptr, nullptr);
    // Puts the cell's middle on the given point, rounded so that scratch pixels fall on whole
    // target pixels and need no resampling. At scale 1 and x = 100, 100 - 41.7 gives column 58.
    float left_f = std::round(x * canvas->scale + canvas->origin_x - kMidX * s);
    float top_f = std::round(y * canvas->scale + canvas->origin_y - kMidY * s);
    // Turns away NaN and far-off positions before the casts, where they would have no valid int
    // value.
    if (!(std::fabs(left_f) < 1e6f) || !(std::fabs(top_f) < 1e6f)) return;
    int left = (int)left_f, top = (int)top_f;
    const uint32_t tr = (tint >> 16) & 0xFF, tg = (tint >> 8) & 0xFF, tb = tint & 0xFF;
    // v / 255 for v up to 255 x 255, without a division.
    auto div255 = [](uint32_t v) { return (uint32_t)(((uint64_t)v * 32897) >> 23); };
    for (int j = 0; j < kSide; j++) {
        int ty = top + j;
        if (ty < 0 || ty >= canvas->height) continue;
        for (int i = 0; i < kSide; i++) {
            int tx = left + i;
            const uint8_t *p = scratch + ((size_t)j * kSide + i) * 4;
            if (!p[3] || tx < 0 || tx >= canvas->width) continue;
            // The tint multiplies each channel: white takes the tint itself, black rims stay
            // black, and the grey 97 under a tint of 128 becomes 48. The sign's alpha then serves
            // as the coverage.
            uint32_t colour = div255(p[0] * tr) << 16 | div255(p[1] * tg) << 8 | div255(p[2] * tb);
            sign_blend(canvas->pixels + ((size_t)ty * canvas->width + tx) * 4, colour, p[3] / 255.0f);
        }
    }
}
