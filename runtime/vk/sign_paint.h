/* The button signs' painter: shapes given by signed distance, painted anti-aliased
 * into plain RGBA8 canvases on the CPU, and one line of text in the signs' font.
 * Positions and sizes are in sign units (a sign cell is 83 x 85 units). */
#ifndef QUILL_VK_SIGN_PAINT_H
#define QUILL_VK_SIGN_PAINT_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The font both the signs and the front end use: its packaged name and its place in
 * the source tree (the set-up script puts it there). */
#define SIGN_FONT_NAME "Baloo2-SemiBold.ttf"
#define SIGN_FONT_DEV_PATH "third_party/fonts/Baloo2/Baloo2-SemiBold.ttf"

/* The caller owns it and its pixels: RGBA8, straight alpha, rows of width pixels. A unit
 * point (u, v) lies at pixel (origin_x + scale u, origin_y + scale v). */
typedef struct SignCanvas {
    uint8_t *pixels;
    int32_t width, height;
    float scale;
    float origin_x, origin_y;
    uint8_t clear_whole;  /* a sign clears and shades the whole canvas, not its cell */
} SignCanvas;

enum { SIGN_SHAPE_BOX = 0, SIGN_SHAPE_CIRCLE = 1, SIGN_SHAPE_CAPSULE = 2, SIGN_SHAPE_TRIANGLE = 3 };
enum { SIGN_UP = 0, SIGN_DOWN = 1, SIGN_LEFT = 2, SIGN_RIGHT = 3 };

/* Values in units: box x0 y0 x1 y1 corner radius; circle cx cy radius; capsule x0 y0 x1
 * y1 radius; triangle cx cy size direction (SIGN_UP..SIGN_RIGHT). Other types are
 * nothing. */
typedef struct SignShape {
    int32_t type;
    float v[5];
} SignShape;

/* Paints the union of the shapes, grown by `grow` units (negative shrinks), in opaque
 * colour 0xRRGGBB weighted by coverage. */
void sign_paint(const SignCanvas *canvas, const SignShape *shapes, int count, float grow, uint32_t colour);
/* The same with the union smoothed over `softness` units. */
void sign_paint_soft(const SignCanvas *canvas, const SignShape *shapes, int count, float grow, uint32_t colour,
                     float softness);
/* Blends one colour with coverage c (0..1) into one RGBA8 pixel; c <= 0 leaves it. */
void sign_blend(uint8_t *pixel, uint32_t colour, float c);
/* One line of text centred on (cx, cy), its size shrunk a unit at a time until it is
 * narrower than max_width or below 7. Nothing without the font. */
void sign_text(const SignCanvas *canvas, const char *text, float cx, float cy, float size, float max_width,
               uint32_t colour);
/* Loads the font once per process (later calls return its state): the file named by
 * VXRECOMP_SIGN_FONT when that is set, else the packaged or tree copy. False when there
 * is no usable font; text is then never drawn. */
bool sign_font_init(void);

#ifdef __cplusplus
}
#endif
#endif
