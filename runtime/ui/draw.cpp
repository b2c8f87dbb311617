/*
 * Draws the UI's shapes, text, pictures and button signs into ImGui's draw list dl, which must be
 * set before any drawing call. Callers give layout units, which are scaled by S into pixels here,
 * and colours packed with alpha in the top byte. Pills, panels and stars are built on two helpers
 * that work on vertices directly, gradient_rect and fan. The sign atlas and the sky's glow texture
 * are made on first use and kept in statics. Both sign and sky depend on the frame time now: one
 * to notice changed sign state, the other to place everything that moves.
 */
#include "ui/draw.h"

#include "vk/menu_textures.h"
#include "vk/signs.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace ui {

namespace {

constexpr float kPi = 3.14159265358979f;

unsigned alpha_of(unsigned c) { return c >> 24; }
// The cap keeps a too large alpha from losing its high bits in the shift: 300 would otherwise come
// out as 44.
unsigned with_alpha(unsigned c, unsigned a) { return (c & 0x00FFFFFFu) | std::min(a, 255u) << 24; }
// The difference is taken in float because a falling channel would wrap around in unsigned
// arithmetic. From 255 to 176 at t = 0.5 gives 215.5, rounded to 216.
unsigned mix(unsigned r0, unsigned g0, unsigned b0, unsigned r1, unsigned g1, unsigned b1, float t) {
    auto m = [t](unsigned a, unsigned b) { return (unsigned)std::lround(a + ((float)b - (float)a) * t); };
    return rgba(m(r0, r1), m(g0, g1), m(b0, b1));
}
ImFont *font_of(Font f) {
    ImFont *p = font(f);
    return p ? p : ImGui::GetFont();
}

// A rounded rectangle filled white, then each vertex it added recoloured by its height
// between the two colours, keeping the vertex's own alpha for the soft fringe.
void gradient_rect(ImVec2 a, ImVec2 b, float radius, unsigned top, unsigned bottom) {
    // An index and not a pointer, because AddRectFilled may grow the buffer and move it.
    int first = dl->VtxBuffer.Size;
    dl->AddRectFilled(a, b, IM_COL32_WHITE, radius);
    float span = b.y - a.y;
    for (int i = first; i < dl->VtxBuffer.Size; i++) {
        ImDrawVert &v = dl->VtxBuffer[i];
        // Fringe vertices lie slightly outside the rectangle, hence the clamp; a rectangle without
        // height takes the top colour instead of dividing by zero.
        float t = span > 0 ? std::clamp((v.pos.y - a.y) / span, 0.0f, 1.0f) : 0;
        unsigned out = 0;
        for (int k = 0; k < 4; k++) {
            float c0 = (float)((top >> (8 * k)) & 0xFF), c1 = (float)((bottom >> (8 * k)) & 0xFF);
            unsigned c = (unsigned)(c0 + (c1 - c0) * t);
            // Only the alpha byte is scaled by the vertex's own. At the outer edge of the fringe
            // that is 0, so the gradient fades out there; 238 on a half covered vertex of 128
            // gives 119.
            if (k == 3) c = c * ((v.col >> 24) & 0xFF) / 255;
            out |= std::min(c, 255u) << (8 * k);
        }
        v.col = out;
    }
}

// A polygon filled as a fan from a point inside it: ImGui fills only convex ones, and a
// star is star-shaped about its centre.
void fan(ImVec2 centre, const ImVec2 *points, int n, unsigned colour) {
    if (n < 3 || !alpha_of(colour)) return;
    ImVec2 uv = ImGui::GetIO().Fonts->TexUvWhitePixel;
    // Reserves exactly what the loops below write: the centre plus n points, and three indices per
    // triangle. The counts must change together with the loops.
    dl->PrimReserve(n * 3, n + 1);
    // Read after PrimReserve, which may start a new vertex offset, and before the first
    // PrimWriteVtx, which advances the counter.
    ImDrawIdx base = (ImDrawIdx)dl->_VtxCurrentIdx;
    dl->PrimWriteVtx(centre, uv, colour);
    for (int i = 0; i < n; i++) dl->PrimWriteVtx(points[i], uv, colour);
    for (int i = 0; i < n; i++) {
        dl->PrimWriteIdx(base);
        dl->PrimWriteIdx((ImDrawIdx)(base + 1 + i));
        // The modulo closes the ring: with 50 points the last triangle joins point 50 back to
        // point 1.
        dl->PrimWriteIdx((ImDrawIdx)(base + 1 + (i + 1) % n));
    }
}

// ---- The sign atlas --------------------------------------------------------------
constexpr int kAtlas = 1024, kCellW = 100, kCellH = 102, kCells = 100, kCodes = 128;
// A texture of 10 by 10 cells, 1000 by 1020 pixels used of 1024 square. A code gets a cell the
// first time it is drawn and keeps it for good; -1 means it has none yet. The drawn flags are
// separate, so a changed sign is painted again into the same cell.
struct SignAtlas {
    ImTextureID texture = nullptr;
    int cell_of[kCodes];
    int cells_used = 0;
    bool drawn[kCodes] = {};
    SignState state = {};
    double compared = -1;
    SignAtlas() { std::fill(cell_of, cell_of + kCodes, -1); }
};
SignAtlas s_atlas;

ImTextureID s_dot = nullptr;

uint32_t wang(uint32_t a) {
    a = (a ^ 61) ^ (a >> 16);
    a = a + (a << 3);
    a = a ^ (a >> 4);
    a = a * 0x27D4EB2Du;
    a = a ^ (a >> 15);
    return a;
}
// Gives 0 to 1 with both ends included. Keeping 24 bits means the integer converts to float
// exactly. The same seed gives the same number, which lets the sky do without stored stars.
float rnd(uint32_t seed) { return (float)(wang(seed) % (1u << 24)) / (float)((1u << 24) - 1); }

}  // namespace

// Measured without S, so the result is in layout units, unlike the pixel width that text works out
// for itself.
float text_width(Font f, float size, const std::string &s) {
    return font_of(f)->CalcTextSizeA(size * 1.6f, FLT_MAX, 0, s.c_str(), s.c_str() + s.size()).x;
}

// y is the vertical middle of the line. align says which part of the text sits at x: 0 its left
// edge, 0.5 its middle, 1 its right edge.
void text(Font f, float size, float x, float y, unsigned colour, const std::string &s, float align, bool shadow) {
    ImFont *font = font_of(f);
    float px = size * 1.6f * S;
    const char *b = s.c_str(), *e = b + s.size();
    float w = font->CalcTextSizeA(px, FLT_MAX, 0, b, e).x;
    ImVec2 at(x * S - w * align, y * S - px / 2);
    if (shadow)
        dl->AddText(font, px, ImVec2(at.x + 2.5f * S, at.y + 3 * S), rgba(0, 10, 40, alpha_of(colour) * 150 / 255), b, e);
    dl->AddText(font, px, at, colour, b, e);
}

float text_wrapped(Font f, float size, float x, float y, float width, unsigned colour, const std::string &s) {
    ImFont *font = font_of(f);
    float px = size * 1.6f * S, lh = size * 1.22f * S;
    // Lines are set closer than the font's full height, so the first is raised by half the
    // difference to centre it in its own line slot. For size 24 and S = 1 that is (38.4 - 29.28) /
    // 2 = 4.56 pixels.
    float top = y * S - (px - lh) / 2;
    float scale = px / font->FontSize;
    int lines = 0;
    const char *p = s.c_str(), *end = p + s.size();
    while (p < end) {
        const char *nl = (const char *)memchr(p, '\n', (size_t)(end - p));
        const char *para = nl ? nl : end;
        bool continuation = false;
        // Runs at least once per paragraph, so an empty line between two newlines still takes up
        // its height. A newline at the very end adds none, and an empty string returns 0.
        do {
            if (continuation)
                while (p < para && *p == ' ') p++;
            const char *cut = para;
            if (p < para) {
                cut = font->CalcWordWrapPositionA(scale, p, para, width * S);
                if (cut <= p) cut = p + 1;  // no progress: one byte
            }
            dl->AddText(font, px, ImVec2(x * S, top + lines * lh), colour, p, cut);
            lines++;
            p = cut;
            continuation = true;
        } while (p < para);
        if (!nl) break;
        p = nl + 1;
    }
    return lines * size * 1.22f;
}

// g is the glow: 0 is the resting look, and 1 makes the pill 5 units wider on each side and 3
// taller above and below, with the bright colours.
void pill(Box b, float g, bool enabled) {
    ImVec2 a((b.x - 5 * g) * S, (b.y - 3 * g) * S), z((b.x + b.w + 5 * g) * S, (b.y + b.h + 3 * g) * S);
    float r = (z.y - a.y) / 2;
    dl->AddRectFilled(ImVec2(a.x, a.y + 5 * S), ImVec2(z.x, z.y + 7 * S), rgba(0, 20, 60, 90), r);
    if (g > 0.02f) {
        unsigned halo = rgba(60, 225, 255, (unsigned)(34 * g));
        // The three layers overlap, so the halo is strongest next to the pill and falls off in
        // steps.
        for (float grow : {15.0f, 10.0f, 5.0f}) {
            float d = grow * S;
            dl->AddRectFilled(ImVec2(a.x - d, a.y - d), ImVec2(z.x + d, z.y + d), halo, r + d);
        }
    }
    unsigned body = enabled ? mix(0, 196, 226, 40, 236, 255, g) : rgba(120, 140, 150);
    dl->AddRectFilled(a, z, body, r);
    float in = 5 * S;
    unsigned top = enabled ? mix(255, 255, 255, 176, 220, 255, g) : rgba(176, 186, 194);
    unsigned bottom = enabled ? mix(214, 228, 238, 98, 168, 246, g) : rgba(150, 160, 170);
    gradient_rect(ImVec2(a.x + in, a.y + in), ImVec2(z.x - in, z.y - in), std::max(r - in, 0.0f), top, bottom);
}

// item is called even for a disabled button, so its glow still shows; only the returned activation
// is held back.
bool button(const std::string &name, Box b, const std::string &label, float size, bool enabled) {
    ItemState st = item(name, b, false);
    pill(b, st.glow, enabled);
    ImFont *font = font_of(Medium);
    float px = size * 1.6f * S;
    ImVec2 ts = font->CalcTextSizeA(px, FLT_MAX, 0, label.c_str(), label.c_str() + label.size());
    ImVec2 at((b.x + b.w / 2) * S - ts.x / 2, (b.y + b.h / 2) * S - px / 2);
    dl->AddText(font, px, at, enabled ? rgba(40, 48, 66) : rgba(90, 100, 112), label.c_str(), label.c_str() + label.size());
    return enabled && st.activated;
}

void panel(Box b, const std::string &title) {
    float r = 34 * S;
    dl->AddRectFilled(ImVec2(b.x * S, (b.y + 8) * S), ImVec2((b.x + b.w) * S, (b.y + b.h + 10) * S), rgba(0, 10, 40, 110), r);
    ImVec2 a(b.x * S, b.y * S), z((b.x + b.w) * S, (b.y + b.h) * S);
    gradient_rect(a, z, r, rgba(0, 150, 164, 238), rgba(0, 92, 126, 242));
    dl->AddRect(a, z, rgba(150, 244, 250, 120), r, 0, 2.5f * S);
    if (title.empty()) return;
    ImFont *font = font_of(Large);
    float px = 46 * 1.6f * S;
    ImVec2 at((b.x + 44) * S, (b.y + 52) * S - px / 2);
    const char *t = title.c_str(), *e = t + title.size();
    dl->AddText(font, px, ImVec2(at.x + 2.5f * S, at.y + 3 * S), rgba(0, 10, 40, 150), t, e);
    dl->AddText(font, px, at, IM_COL32_WHITE, t, e);
}

void star(float x, float y, float size, unsigned fill, unsigned outline, float angle) {
    ImVec2 c(x * S, y * S), corner[10], pts[50];
    // Even corners are the tips and odd ones the notches at 0.56 of the size. The quarter turn
    // taken off makes the first tip point straight up at angle 0.
    for (int k = 0; k < 10; k++) {
        float a = angle - kPi / 2 + k * kPi / 5, r = (k % 2 ? 0.56f : 1.0f) * size * S;
        corner[k] = ImVec2(c.x + r * std::cos(a), c.y + r * std::sin(a));
    }
    for (int k = 0; k < 10; k++) {
        ImVec2 p = corner[k], prev = corner[(k + 9) % 10], next = corner[(k + 1) % 10];
        // Each corner is replaced by a quadratic curve of five points that starts and ends this
        // far along its two edges. A tip takes 0.42 and a notch 0.18, together less than a whole
        // edge, so neighbouring curves don't meet.
        float share = k % 2 ? 0.18f : 0.42f;
        ImVec2 from(p.x + (prev.x - p.x) * share, p.y + (prev.y - p.y) * share);
        ImVec2 to(p.x + (next.x - p.x) * share, p.y + (next.y - p.y) * share);
        for (int i = 0; i < 5; i++) {
            float t = i * 0.25f, u = 1 - t;
            pts[k * 5 + i] = ImVec2(u * u * from.x + 2 * u * t * p.x + t * t * to.x, u * u * from.y + 2 * u * t * p.y + t * t * to.y);
        }
    }
    if (alpha_of(outline)) {
        ImVec2 big[50];
        // The outline is the same shape enlarged about the centre and drawn underneath, so a
        // translucent fill lets it show through.
        for (int i = 0; i < 50; i++) big[i] = ImVec2(c.x + (pts[i].x - c.x) * 1.34f, c.y + (pts[i].y - c.y) * 1.34f);
        fan(c, big, 50, outline);
    }
    fan(c, pts, 50, fill);
}

ImTextureID picture(const void *pixels, int width, int height) {
    return vk_imgui_texture((const uint8_t *)pixels, width, height);
}

void image(ImTextureID texture, Box b, float alpha) {
    if (!texture) return;
    unsigned a = (unsigned)std::clamp(alpha * 255, 0.0f, 255.0f);
    dl->AddImage(texture, ImVec2(b.x * S, b.y * S), ImVec2((b.x + b.w) * S, (b.y + b.h) * S), ImVec2(0, 0),
                 ImVec2(1, 1), with_alpha(IM_COL32_WHITE, a));
}

// Returns the width on every path, even when nothing could be drawn, so the text after a sign
// stays where hints reckoned it.
float sign(int code, float x, float y, float height) {
    float width = height * 83 / 85;
    SignAtlas &at = s_atlas;
    // The state is fetched once per value of now, however many signs a frame draws. Any difference
    // marks all codes undrawn, and each is painted again only when it is next asked for.
    if (at.compared != now) {
        at.compared = now;
        SignState st;
        signs_state(&st);
        if (memcmp(&st, &at.state, sizeof st) != 0) {
            at.state = st;
            std::fill(at.drawn, at.drawn + kCodes, false);
        }
    }
    if (!at.texture) {
        static std::vector<uint8_t> zero((size_t)kAtlas * kAtlas * 4, 0);
        at.texture = vk_imgui_texture(zero.data(), kAtlas, kAtlas);
        // The texture stays null on failure, so the next call tries again.
        if (!at.texture) return width;
    }
    // Codes below 0 would index before the tables.
    if (code < 0 || code >= kCodes) return width;
    if (at.cell_of[code] < 0) {
        // There are 128 codes but 100 cells; once those are taken, a further new code leaves a gap
        // of the right width.
        if (at.cells_used >= kCells) return width;
        at.cell_of[code] = at.cells_used++;
    }
    // Cell 37 is column 7 of row 3, so its pixels start at 700, 306.
    int cell = at.cell_of[code], col = cell % 10, row = cell / 10;
    if (!at.drawn[code]) {
        std::vector<uint8_t> px((size_t)kCellW * kCellH * 4, 0);
        SignCanvas canvas = {px.data(), kCellW, kCellH, 1.2f, 0, 0, 0};
        sign_draw(&canvas, &at.state, code, nullptr, nullptr);
        vk_imgui_texture_part(at.texture, px.data(), col * kCellW, row * kCellH, kCellW, kCellH);
        at.drawn[code] = true;
    }
    ImVec2 uv0(col * kCellW / (float)kAtlas, row * kCellH / (float)kAtlas);
    // The sign fills 99.6 of the cell's 100 pixels across and all 102 down, which is the same 83
    // to 85 proportion as the width above.
    ImVec2 uv1((col * kCellW + 99.6f) / kAtlas, (row * kCellH + kCellH) / (float)kAtlas);
    dl->AddImage(at.texture, ImVec2(x * S, (y - height / 2) * S), ImVec2((x + width) * S, (y + height / 2) * S), uv0, uv1);
    return width;
}

void hints(float x, float y, const std::vector<Hint> &list, float align, float size, unsigned colour) {
    if (list.empty()) return;
    float sh = 1.62f * size, gap = 1.5f * size, total = 0;
    // This sum must match how the pen moves in the second loop, or text aligned to the middle or
    // right drifts. The gap after the last hint is taken off again.
    for (const Hint &h : list) total += h.signs.size() * (sh * 83 / 85 + 2) + 0.3f * size + text_width(Small, size, h.text) + gap;
    total -= gap;
    float pen = x - total * align;
    for (const Hint &h : list) {
        for (int code : h.signs) pen += sign(code, pen, y, sh) + 2;
        pen += 0.3f * size;
        text(Small, size, pen, y, colour, h.text, 0, true);
        pen += text_width(Small, size, h.text) + gap;
    }
}

void sky(float fade) {
    if (!s_dot) {
        std::vector<uint8_t> px(128 * 128 * 4);
        for (int j = 0; j < 128; j++)
            for (int i = 0; i < 128; i++) {
                float dx = (i - 63.5f) / 63.5f, dy = (j - 63.5f) / 63.5f, d = std::sqrt(dx * dx + dy * dy);
                uint8_t *p = &px[(j * 128 + i) * 4];
                p[0] = p[1] = p[2] = 255;
                // Falls smoothly from full at the centre to nothing at the rim, level at both ends
                // so that no edge shows; halfway out it is 0.25 * 2 = 0.5.
                p[3] = d < 1 ? (uint8_t)((1 - d) * (1 - d) * (1 + 2 * d) * 255) : 0;
            }
        s_dot = vk_imgui_texture(px.data(), 128, 128);
    }
    dl->AddRectFilledMultiColor(ImVec2(0, 0), ImVec2(W * S, H * S), rgba(6, 10, 44), rgba(10, 14, 58), rgba(28, 52, 128),
                                rgba(18, 34, 100));
    // Wrapped while still a double, since a float of a large clock value would be too coarse for
    // smooth motion.
    float t = (float)std::fmod(now, 100000.0);
    struct Glow {
        float fx, fy, r, s;
        unsigned tint;
    };
    static const Glow kGlows[5] = {{0.20f, 0.30f, 900, 0.011f, rgba(30, 120, 220, 70)},
                                   {0.62f, 0.12f, 760, 0.017f, rgba(150, 60, 210, 58)},
                                   {0.85f, 0.62f, 980, 0.013f, rgba(20, 150, 210, 64)},
                                   {0.45f, 0.85f, 820, 0.019f, rgba(90, 70, 220, 54)},
                                   {0.58f, 0.42f, 520, 0.023f, rgba(240, 140, 220, 34)}};
    if (s_dot) {
        for (int i = 0; i < 5; i++) {
            const Glow &g = kGlows[i];
            float cx = W * (g.fx + 0.05f * std::sin(g.s * t + i)), cy = H * (g.fy + 0.05f * std::cos(1.3f * g.s * t + 2 * i));
            dl->AddImage(s_dot, ImVec2((cx - g.r) * S, (cy - 0.72f * g.r) * S), ImVec2((cx + g.r) * S, (cy + 0.72f * g.r) * S),
                         ImVec2(0, 0), ImVec2(1, 1), g.tint);
        }
    }
    for (int n = 0; n < 420; n++) {
        float u0 = rnd(3 * n + 1), u1 = rnd(3 * n + 2), u2 = rnd(7 * n), u3 = rnd(5 * n);
        int k = n % 3;
        // Three layers drift at 2, 5.5 and 9 units a second, which gives depth. The path is 40
        // units longer than the width and starts at -20, so stars wrap round outside the picture.
        float x = std::fmod(u0 * (W + 40) + (3.5f * k + 2) * t, W + 40) - 20, y = u1 * H;
        float tw = 0.55f + 0.45f * std::sin((2 * u2 + 0.8f) * t + n);
        unsigned base = n % 11 == 0 ? rgba(255, 226, 150) : n % 7 == 0 ? rgba(150, 220, 255) : rgba(255, 255, 255);
        dl->AddCircleFilled(ImVec2(x * S, y * S), (0.8f * u3 + 0.55f * k + 0.9f) * S,
                            with_alpha(base, (unsigned)((0.25f * k + 0.5f) * tw * 255)), 8);
        if (n % 37 == 0) {
            float reach = (7 * tw + 9) * S;
            unsigned c = with_alpha(base, (unsigned)(tw * 0.35f * 255));
            dl->AddLine(ImVec2(x * S - reach, y * S), ImVec2(x * S + reach, y * S), c, 1.4f * S);
            dl->AddLine(ImVec2(x * S, y * S - reach), ImVec2(x * S, y * S + reach), c, 1.4f * S);
        }
    }
    static const unsigned kShoot[5] = {rgba(255, 214, 60), rgba(190, 90, 240), rgba(80, 200, 110), rgba(80, 150, 255),
                                       rgba(255, 110, 110)};
    for (int j = 0; j < 5; j++) {
        float period = 2.7f * j + 9, f = 0.37f * j + t / period;
        // f counts passes and its fraction is the place within one. Scaled like this, p reaches 1
        // after 2.6 s and the rest of the period is skipped: for j = 0 that is 2.6 s of flight in
        // every 9.
        float p = (f - std::floor(f)) * period / 2.6f;
        if (p > 1) continue;
        // The pass number seeds the starting point and the colour, so they hold still during a
        // flight and change for the next.
        int c = (int)std::floor(f);
        float x = 420 * p + W * rnd((uint32_t)(13 * c + j)), y = 0.9f * H * p - 60;
        unsigned colour = kShoot[(c + j) % 5];
        for (int m = 8; m >= 1; m--)
            dl->AddCircleFilled(ImVec2((x - 13 * m) * S, (y - 24 * m) * S), (7 - 0.7f * m) * S,
                                with_alpha(colour, (unsigned)((1 - p) * 0.1f * 255)), 10);
        star(x, y, 13, with_alpha(colour, (unsigned)((1 - p * p) * 255)), with_alpha(IM_COL32_WHITE, (unsigned)((1 - p) * 0.5f * 255)),
             5 * t);
    }
    if (fade > 0) dl->AddRectFilled(ImVec2(0, 0), ImVec2(W * S, H * S), rgba(0, 4, 24, (unsigned)(std::min(fade, 1.0f) * 255)));
}

}  // namespace ui
