/*
 * Paints shapes given by signed distance, and short text, into RGBA8 canvases on the CPU. A paint
 * call takes the joint bounds of its shapes, turns each pixel centre inside them back into units,
 * and makes a coverage of the distance to the shapes' union, which sign_blend lays over the pixel.
 * Text ends in the same blend, with its coverage taken from glyph bitmaps of stb_truetype. The
 * font is the one piece of shared state: it is loaded once and only read afterwards, so sign_text
 * goes through sign_font_init before it touches it.
 */
#include "vk/sign_paint.h"

#include "env.h"
#include "paths.h"

#include <SDL.h>
#include <stb_truetype.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

struct SignFont {
    std::once_flag once;
    unsigned char *bytes = nullptr;  // kept for the life of the process: stbtt reads it
    stbtt_fontinfo info{};
    bool ok = false;
};
SignFont s_font;

float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The result is in units, negative inside the shape and 0 on its edge; the painter's grow and
// coverage arithmetic relies on that sign.
float shape_distance(const SignShape &s, float px, float py) {
    const float *v = s.v;
    switch (s.type) {
    case SIGN_SHAPE_BOX: {
        float cx = (v[0] + v[2]) * 0.5f, cy = (v[1] + v[3]) * 0.5f;
        float bx = std::fabs(v[2] - v[0]) * 0.5f, by = std::fabs(v[3] - v[1]) * 0.5f, r = v[4];
        float qx = std::fabs(px - cx) - bx + r, qy = std::fabs(py - cy) - by + r;
        // Outside, the length of the positive parts is the distance to the rounded corner or side;
        // inside both are 0 and the min term gives the negative depth instead.
        float ox = std::max(qx, 0.0f), oy = std::max(qy, 0.0f);
        return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0f) - r;
    }
    case SIGN_SHAPE_CIRCLE: return std::hypot(px - v[0], py - v[1]) - v[2];
    case SIGN_SHAPE_CAPSULE: {
        float ax = v[0], ay = v[1], dx = v[2] - ax, dy = v[3] - ay;
        float len2 = dx * dx + dy * dy;
        // A capsule whose ends coincide has no direction to project on; t = 0 then makes it a
        // circle instead of dividing by zero.
        float t = len2 > 0 ? clampf(((px - ax) * dx + (py - ay) * dy) / len2, 0, 1) : 0;
        return std::hypot(px - ax - t * dx, py - ay - t * dy) - v[4];
    }
    case SIGN_SHAPE_TRIANGLE: {
        float dx = px - v[0], dy = py - v[1];
        int dir = (int)v[3];
        // g runs along the pointing direction and k across it. The tip lies at g = size and the
        // base at g = -size / 2, so a size of 24 reaches 24 units ahead of the centre and 12
        // behind.
        float g = dir == SIGN_UP ? -dy : dir == SIGN_DOWN ? dy : dir == SIGN_LEFT ? -dx : dx;
        float k = dir == SIGN_UP || dir == SIGN_DOWN ? std::fabs(dx) : std::fabs(dy);
        return std::max(0.866f * k + 0.5f * g, -g) - v[2] * 0.5f;
    }
    default: return 1.0f;
    }
}

float union_distance(const SignShape *shapes, int count, float px, float py, float softness) {
    float acc = 1e9f;
    for (int i = 0; i < count; i++) {
        float d = shape_distance(shapes[i], px, py);
        if (softness > 0) {
            // Blends only where the two distances differ by less than softness. With softness 8
            // and both distances 2, h is 1 and the result 2 - 8 / 4 = 0, so the joint bulges
            // outwards; the first shape meets 1e9, gets h = 0 and stays exact.
            float h = std::max(softness - std::fabs(acc - d), 0.0f) / softness;
            acc = std::min(acc, d) - h * h * softness / 4;
        } else {
            acc = std::min(acc, d);
        }
    }
    return acc;
}

// Widens the bounds passed in, so the caller starts them inverted. An unknown type leaves them
// alone, and a list of nothing else is recognised by x0 still being above x1.
void shape_bounds(const SignShape &s, float &x0, float &y0, float &x1, float &y1) {
    const float *v = s.v;
    auto take = [&](float ax, float ay, float bx, float by) {
        x0 = std::min(x0, ax), y0 = std::min(y0, ay), x1 = std::max(x1, bx), y1 = std::max(y1, by);
    };
    switch (s.type) {
    case SIGN_SHAPE_BOX: take(std::min(v[0], v[2]), std::min(v[1], v[3]), std::max(v[0], v[2]), std::max(v[1], v[3])); break;
    case SIGN_SHAPE_CIRCLE: take(v[0] - v[2], v[1] - v[2], v[0] + v[2], v[1] + v[2]); break;
    case SIGN_SHAPE_CAPSULE:
        take(std::min(v[0], v[2]) - v[4], std::min(v[1], v[3]) - v[4], std::max(v[0], v[2]) + v[4],
             std::max(v[1], v[3]) + v[4]);
        break;
    case SIGN_SHAPE_TRIANGLE: take(v[0] - v[2], v[1] - v[2], v[0] + v[2], v[1] + v[2]); break;
    default: break;
    }
}

int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

void font_load() {
    char path[1200];
    const char *forced = env_text("VXRECOMP_SIGN_FONT");
    bool found = false;
    if (forced) {
        // A forced path that does not fit the buffer with its terminator counts as not found; the
        // packaged font is not tried in its place.
        found = strlen(forced) < sizeof path;
        if (found) memcpy(path, forced, strlen(forced) + 1);
    } else {
        found = rt_resource(SIGN_FONT_NAME, SIGN_FONT_DEV_PATH, path, sizeof path);
    }
    if (!found) return;
    size_t size = 0;
    void *bytes = SDL_LoadFile(path, &size);
    if (!bytes) return;
    // stbtt trusts the table directory it finds: a file too short for one is no font.
    if (size < 12 || stbtt_GetFontOffsetForIndex((const unsigned char *)bytes, 0) != 0 ||
        !stbtt_InitFont(&s_font.info, (const unsigned char *)bytes, 0)) {
        SDL_free(bytes);
        return;
    }
    s_font.bytes = (unsigned char *)bytes;
    s_font.ok = true;
}

}  // namespace

void sign_blend(uint8_t *pixel, uint32_t colour, float c) {
    // Written this way round so that a NaN coverage is turned away too; past this point out is at
    // least c, so the division below cannot be by zero.
    if (!(c > 0)) return;
    if (c > 1) c = 1;
    float a = pixel[3] / 255.0f;
    // Straight-alpha "over": the old colour weighs only as much as its own alpha lets it. On a
    // clear pixel keep is 0, so the colour goes in undiluted with alpha c, and edges get no dark
    // fringe.
    float keep = a * (1 - c);
    float out = keep + c;
    const float src[3] = {(float)((colour >> 16) & 0xFF), (float)((colour >> 8) & 0xFF), (float)(colour & 0xFF)};
    for (int i = 0; i < 3; i++) pixel[i] = (uint8_t)std::lround((src[i] * c + pixel[i] * keep) / out);
    pixel[3] = (uint8_t)std::lround(out * 255);
}

void sign_paint_soft(const SignCanvas *canvas, const SignShape *shapes, int count, float grow, uint32_t colour,
                     float softness) {
    if (!canvas || !canvas->pixels || !shapes || count <= 0 || !(canvas->scale > 0)) return;
    float x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
    for (int i = 0; i < count; i++) shape_bounds(shapes[i], x0, y0, x1, y1);
    if (x0 > x1 || y0 > y1) return;
    // A negative grow only shrinks the shapes within their bounds, so it must not narrow the area
    // visited.
    float widen = std::max(grow, 0.0f);
    const float sc = canvas->scale, ox = canvas->origin_x, oy = canvas->origin_y;
    // Bounds in floats first: a far-off shape must not overflow the pixel range.
    auto to_pixel = [](float v, int hi) { return (int)clampf(v, -1.0f, (float)hi); };
    // The extra pixel on each side leaves room for the soft edge, which reaches half a pixel past
    // the outline.
    int px0 = clampi(to_pixel(std::floor((x0 - widen) * sc + ox) - 1, canvas->width), 0, canvas->width);
    int py0 = clampi(to_pixel(std::floor((y0 - widen) * sc + oy) - 1, canvas->height), 0, canvas->height);
    int px1 = clampi(to_pixel(std::ceil((x1 + widen) * sc + ox) + 1, canvas->width), 0, canvas->width);
    int py1 = clampi(to_pixel(std::ceil((y1 + widen) * sc + oy) + 1, canvas->height), 0, canvas->height);
    for (int y = py0; y < py1; y++) {
        float v = (y + 0.5f - oy) / sc;
        uint8_t *row = canvas->pixels + (size_t)y * (size_t)canvas->width * 4;
        for (int x = px0; x < px1; x++) {
            float u = (x + 0.5f - ox) / sc;
            float d = union_distance(shapes, count, u, v, softness);
            // The edge is a ramp one pixel wide: a centre exactly on the outline gets 0.5. At
            // scale 2, a centre 0.25 units inside is half a pixel in and gets 0.25 x 2 + 0.5 = 1.
            sign_blend(row + (size_t)x * 4, colour, clampf((grow - d) * sc + 0.5f, 0, 1));
        }
    }
}

void sign_paint(const SignCanvas *canvas, const SignShape *shapes, int count, float grow, uint32_t colour) {
    sign_paint_soft(canvas, shapes, count, grow, colour, 0);
}

bool sign_font_init(void) {
    // A failed load counts as done as well, so a missing font is not looked for again; threads
    // that arrive during the load wait for its result.
    std::call_once(s_font.once, font_load);
    return s_font.ok;
}

void sign_text(const SignCanvas *canvas, const char *text, float cx, float cy, float size, float max_width,
               uint32_t colour) {
    if (!sign_font_init() || !canvas || !canvas->pixels || !text || !text[0] || !(canvas->scale > 0)) return;
    const stbtt_fontinfo *info = &s_font.info;
    int ascent = 0, descent = 0, gap = 0;
    stbtt_GetFontVMetrics(info, &ascent, &descent, &gap);
    if (ascent - descent <= 0) return;
    float s = size, font_scale = 0, width = 0;
    for (;;) {
        // The font's ascent-to-descent height is made 1.25 times the size. Width is proportional
        // to size: text 64 wide at 32 with a limit of 59 is tried at 31, 30 and 29, where it
        // measures 58 and stops.
        font_scale = 1.25f * s / (float)(ascent - descent);
        width = 0;
        for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
            int advance = 0, bearing = 0;
            stbtt_GetCodepointHMetrics(info, *p, &advance, &bearing);
            width += advance * font_scale;
        }
        if (width < max_width || s < 7) break;
        s -= 1;
    }
    const float sc = canvas->scale;
    float pen = (cx - width / 2) * sc + canvas->origin_x;
    float base = (cy + 0.3f * s) * sc + canvas->origin_y;
    float pixel_scale = font_scale * sc;
    float base_floor = std::floor(base);
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
        int glyph = stbtt_FindGlyphIndex(info, *p);
        float pen_floor = std::floor(pen);
        int gw = 0, gh = 0, left = 0, top = 0;
        // The whole part of the pen places the bitmap and the fraction is rendered into it, so
        // letter spacing is not rounded to pixels.
        unsigned char *bits = stbtt_GetGlyphBitmapSubpixel(info, pixel_scale, pixel_scale, pen - pen_floor,
                                                           base - base_floor, glyph, &gw, &gh, &left, &top);
        // A glyph without an outline, such as a space, has no bitmap, but the pen still has to
        // advance below.
        if (bits) {
            int gx = (int)pen_floor + left, gy = (int)base_floor + top;
            for (int j = 0; j < gh; j++) {
                int y = gy + j;
                if (y < 0 || y >= canvas->height) continue;
                for (int i = 0; i < gw; i++) {
                    int x = gx + i;
                    if (x < 0 || x >= canvas->width) continue;
                    uint8_t cover = bits[j * gw + i];
                    if (cover) sign_blend(canvas->pixels + ((size_t)y * canvas->width + x) * 4, colour, cover / 255.0f);
                }
            }
            stbtt_FreeBitmap(bits, nullptr);
        }
        int advance = 0, bearing = 0;
        stbtt_GetGlyphHMetrics(info, glyph, &advance, &bearing);
        pen += advance * pixel_scale;
    }
}
