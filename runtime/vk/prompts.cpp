/*
 * Replaces the button prompts in the game's textures with ones drawn for the controller or
 * keyboard in use. vk_prompts_upload hashes the pixels of a texture copy, and on a match in the
 * content table keeps the game's pixels and registers the destination image. vk_prompts_frame
 * polls the sign state, and a change makes the registered images stale; it then redraws stale ones
 * over the kept pixels, a few a frame, and submits the copies itself. A row number runs through
 * the table's atlases, then its buttons, then its pictures, and ties an image to its hash, size
 * and kept pixels. vk_prompts_image_gone has to run before an image's record is freed.
 */
#include "vk/prompts.h"

#include "vk/commands.h"
#include "vk/device.h"

#include "bytes.h"
#include "env.h"
#include "input/game.h"
#include "log.h"
#include "plat.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

// Sections: the table, pictures, redrawing, uploads, the hooks.

namespace {

// ---- The table ---------------------------------------------------------------------------
// The game's hashes, pages, circles and cell codes are not known to this build:
// placeholders of the right sizes and kinds, which no real texture hashes to, until the
// dump of VXRECOMP_PROMPTS_SEE over the game's files gives the real ones. The last
// button's is the demo title's 48x48 button (demo/game/texpack.c).
constexpr PromptContent k_builtin = {
    {{0x5E1A000000000000ull, 0, 0}, {0x5E1A000000000001ull, 2, 1}, {0x5E1A000000000002ull, 0, 2},
     {0x5E1A000000000003ull, 2, 3}, {0x5E1A000000000004ull, 1, 0}, {0x5E1A000000000005ull, 1, 1},
     {0x5E1A000000000006ull, 1, 2}, {0x5E1A000000000007ull, 0, 1}, {0x5E1A000000000008ull, 0, 3},
     {0x5E1A000000000009ull, 1, 3}, {0x5E1A00000000000aull, 2, 0}, {0x5E1A00000000000bull, 2, 2}},
    {{0x5E1B000000000000ull, 115, 0, 57.5f, 57.5f, 50}, {0x5E1B000000000001ull, 115, 0, 57.5f, 57.5f, 50},
     {0x5E1B000000000002ull, 115, 33, 57.5f, 57.5f, 50}, {0x5E1B000000000003ull, 96, 0, 48, 48, 42},
     {0x5E1B000000000004ull, 96, 0, 48, 48, 42}, {0x55EBCE95E9838025ull, 48, 0, 24, 24, 21}},
    {{0x5E1C000000000000ull, 112, 304, 0, -1, 0}, {0x5E1C000000000001ull, 112, 304, 1, -1, 0},
     {0x5E1C000000000002ull, 112, 304, 0, -1, 0}, {0x5E1C000000000003ull, 112, 88, 2, -1, 0},
     {0x5E1C000000000004ull, 112, 88, 3, -1, 0}, {0x5E1C000000000005ull, 307, 461, 4, -1, 0},
     {0x5E1C000000000006ull, 307, 461, 4, 0, 0}, {0x5E1C000000000007ull, 307, 461, 4, 1, 0},
     {0x5E1C000000000008ull, 307, 461, 4, 2, 0}, {0x5E1C000000000009ull, 307, 461, 4, 3, 0},
     {0x5E1C00000000000aull, 307, 461, 5, -1, 0}, {0x5E1C00000000000bull, 307, 461, 5, 0, 0},
     {0x5E1C00000000000cull, 307, 461, 5, 1, 0}, {0x5E1C00000000000dull, 307, 461, 5, 2, 0},
     {0x5E1C00000000000eull, 307, 461, 5, 3, 0}, {0x5E1C00000000000full, 307, 461, 5, -1, 1},
     {0x5E1C000000000010ull, 307, 461, 5, 0, 1}, {0x5E1C000000000011ull, 307, 461, 5, 1, 1},
     {0x5E1C000000000012ull, 307, 461, 5, 2, 1}, {0x5E1C000000000013ull, 307, 461, 5, 3, 1},
     {0x5E1C000000000014ull, 307, 461, 4, -1, 1}, {0x5E1C000000000015ull, 307, 307, 6, -1, 0},
     {0x5E1C000000000016ull, 307, 307, 6, -1, 1}, {0x5E1C000000000017ull, 307, 307, 6, -1, 0},
     {0x5E1C000000000018ull, 307, 307, 6, -1, 1}, {0x5E1C000000000019ull, 307, 307, 6, -1, 0},
     {0x5E1C00000000001aull, 307, 307, 6, -1, 1}},
    {{{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 6}, {6, 7}, {7, 8}, {8, 9}, {10, 10}, {11, 11}, {12, 32}, {13, 33},
      {14, 34}, {15, 35}, {16, 36}, {17, 37}},
     {{19, 0}, {20, 1}, {21, 2}, {22, 3}, {23, 6}, {24, 7}, {25, 8}, {26, 9}}},
    0x3FC8FF,
};

// Holds the pointer, not a copy, so a table handed to prompts_content_override must outlive its
// use. A function here loads it once and passes it on, to work on one table throughout.
std::atomic<const PromptContent *> s_content{&k_builtin};

// One upload that may be in flight. While `busy`, the GPU may still read the buffer and the
// command buffer, so both stay untouched until prompts_slot_wait has seen the fence. When not busy
// the fence is unsignaled, ready for a submission.
struct Slot {
    HostBuffer buf;
    VkCommandBuffer cb;
    VkFence fence;
    bool busy;
};

// A null `image` marks a free entry. `generation` is the s_generation the image was last drawn
// for; a new entry gets 0, which differs from the current one once a first sign state has been
// taken, so the next frames draw it.
struct ImageEntry {
    GuestImage *image;
    int32_t row;
    int32_t generation;
};

// Guards the kept pixels, the image entries, the slots and the staging picture. It is not
// recursive: prompts_game_cell runs inside a redraw with it held and so must not take it.
std::mutex s_mutex;
// The game's own pixels by row, tightly packed RGBA, null until a texture of that row is seen. The
// first copy stays, since a redraw starts from it and other rows borrow cells from it.
uint8_t *s_kept[PROMPT_ROWS];
ImageEntry s_images[PROMPT_IMAGES];
Slot s_slots[4];
bool s_slots_made;
VkCommandPool s_pool;
uint32_t s_next_slot;
// One picture is composed here before it goes to a slot's buffer. It must hold the largest row:
// 307 x 461 pixels of 4 bytes, 566108 bytes, in the built-in table.
uint8_t s_staging[PROMPT_LARGEST];
SignState s_state;
int32_t s_generation;
std::atomic<int32_t> s_last_uploads;
// 1.5 ms. It is tested between images, so a redraw already begun runs past it.
std::atomic<uint64_t> s_budget_ns{1500000};

// Takes a row from 0 to PROMPT_ROWS - 1, unchecked. Row PROMPT_ATLASES is buttons[0], 115 x 115 in
// the built-in table, and the first row after the buttons is pictures[0], 112 x 304.
void row_size(const PromptContent *c, int row, uint32_t *w, uint32_t *h) {
    if (row < PROMPT_ATLASES) {
        *w = *h = 256;
    } else if (row < PROMPT_ATLASES + PROMPT_BUTTONS) {
        *w = *h = c->buttons[row - PROMPT_ATLASES].size;
    } else {
        const PromptPicture &p = c->pictures[row - PROMPT_ATLASES - PROMPT_BUTTONS];
        *w = p.width, *h = p.height;
    }
}

// Splits the row number the same way as row_size; the two must agree, as a texture is matched on
// size and hash together.
uint64_t row_hash(const PromptContent *c, int row) {
    if (row < PROMPT_ATLASES) return c->atlases[row].hash;
    if (row < PROMPT_ATLASES + PROMPT_BUTTONS) return c->buttons[row - PROMPT_ATLASES].hash;
    return c->pictures[row - PROMPT_ATLASES - PROMPT_BUTTONS].hash;
}

// ---- Pictures ---------------------------------------------------------------------------

constexpr uint32_t k_white = 0xFFFFFF, k_black = 0x000000, k_blue = 0x00AFFF;

SignShape circle(float x, float y, float r) { return {SIGN_SHAPE_CIRCLE, {x, y, r, 0, 0}}; }
SignShape box(float x0, float y0, float x1, float y1, float r) { return {SIGN_SHAPE_BOX, {x0, y0, x1, y1, r}}; }
SignShape capsule(float x0, float y0, float x1, float y1, float r) { return {SIGN_SHAPE_CAPSULE, {x0, y0, x1, y1, r}}; }
// The direction travels as a float because a shape's values are one float array.
SignShape triangle(float x, float y, float size, int dir) { return {SIGN_SHAPE_TRIANGLE, {x, y, size, (float)dir, 0}}; }

// A shape painted black and then `fill` shrunk by `inset`.
void outlined(const SignCanvas *c, SignShape s, float inset, uint32_t fill) {
    // The second paint covers the middle of the first and leaves a black rim `inset` wide; in the
    // other order the black would hide the fill.
    sign_paint(c, &s, 1, 0, k_black);
    sign_paint(c, &s, 1, -inset, fill);
}

// Y grows downward, so up is -1. A value that is no direction, such as the -1 of an untilted
// stick, gives (0, 0), and offsets built from it vanish.
void dir_vector(int dir, float *dx, float *dy) {
    *dx = dir == SIGN_LEFT ? -1.f : dir == SIGN_RIGHT ? 1.f : 0.f;
    *dy = dir == SIGN_UP ? -1.f : dir == SIGN_DOWN ? 1.f : 0.f;
}

SignCanvas scaled(const SignCanvas *c, float scale, float dx, float dy) {
    SignCanvas s = *c;
    s.scale = scale, s.origin_x = dx * scale, s.origin_y = dy * scale;
    return s;
}

// Draws four successive key bindings, so `first` 16 takes key_bind[16] to key_bind[19]. `lit` is
// the direction to show, or -1 for none.
void stick_keys(const SignCanvas *c, const SignState *st, int first, float scale, float dx, float dy, int lit) {
    int keys[4] = {st->key_bind[first], st->key_bind[first + 1], st->key_bind[first + 2], st->key_bind[first + 3]};
    SignCanvas s = scaled(c, scale, dx, dy);
    sign_keys(&s, keys, lit);
}

void small_stick(const SignCanvas *c, float x, float y) {
    outlined(c, circle(x, y, 23), 2, 0x616161);
    outlined(c, circle(x, y, 15.5f), 1.5f, 0x7C7C7C);
}

// The keyboard's counterpart of sign_picture_pad: the left picture holds the bindings from 16 on,
// the right one five single keys above those from 20 on.
void sign_picture_keys(const SignCanvas *c, const SignState *st, bool right) {
    if (!right) {
        stick_keys(c, st, 16, 1.24f, 4, 48, -1);
        sign_stamp(c, st, 34, 71, 272, 0.62f, k_white);
        return;
    }
    sign_cap(c, 8, 24, 50, 46, st->key_bind[10], false);
    sign_cap(c, 2, 52, 60, 76, st->key_bind[3], false);
    sign_cap(c, 64, 52, 110, 76, st->key_bind[2], false);
    sign_cap(c, 14, 82, 76, 106, st->key_bind[0], false);
    sign_cap(c, 14, 112, 76, 136, st->key_bind[1], false);
    stick_keys(c, st, 20, 1.16f, 8, 128, -1);
    sign_stamp(c, st, 35, 57, 258, 1, k_white);
}

// Draws half a controller for a picture 112 wide. The body runs past the inner edge (to x 150 on
// the left half, from x -38 on the right), so its rounding there is cut off and the halves meet in
// a straight seam.
void sign_picture_pad(const SignCanvas *c, const SignState *st, bool right, uint32_t accent) {
    bool ps = st->pad == SIGN_PLAYSTATION;
    float y = ps ? 200.f : 206.f;
    SignShape grip[2] = {right ? box(-38, 26, 96, y, 38) : box(16, 26, 150, y, 38),
                         right ? capsule(62, 150, 75, 270, 26) : capsule(50, 150, 37, 270, 26)};
    // Both shapes go into one call so that the black of both lies under the white of both.
    // Outlined one after the other, the grip's rim would cut across the body.
    sign_paint_soft(c, grip, 2, 0, k_black, 40);
    sign_paint_soft(c, grip, 2, -4, k_white, 40);
    SignShape seam = right ? box(0, 26, 4, y, 0) : box(108, 26, 112, y, 0);
    sign_paint(c, &seam, 1, 0, k_black);
    if (!right) {
        if (ps) {
            SignShape lines[2] = {capsule(22, 82, 82, 82, 1.4f), capsule(82, 82, 82, 150, 1.4f)};
            sign_paint(c, lines, 2, 0, accent);
            // Two bars of 13 x 40 crossing at (46, 116). The PlayStation layout has the cross
            // above and the stick below; the other branch swaps them, with the cross at (74, 146).
            SignShape pad[2] = {box(39.5f, 96, 52.5f, 136, 2.5f), box(26, 109.5f, 66, 122.5f, 2.5f)};
            sign_paint(c, pad, 2, 0, k_black);
            sign_paint(c, pad, 2, -2, 0x616161);
            small_stick(c, 80, 168);
        } else {
            small_stick(c, 52, 79);
            SignShape pad[2] = {box(67.5f, 126, 80.5f, 166, 2.5f), box(54, 139.5f, 94, 152.5f, 2.5f)};
            sign_paint(c, pad, 2, 0, k_black);
            sign_paint(c, pad, 2, -2, 0x616161);
        }
        sign_stamp(c, st, 75, 90, 48, 0.24f, k_white);
        return;
    }
    SignShape face[2] = {capsule(57, 57, 34, 80, 17), capsule(80, 80, 57, 103, 17)};
    sign_paint(c, face, 2, 0, accent);
    // The face buttons in their places on the controller, whatever they are bound to.
    SignState labels = *st;
    // Changed in a copy, because the stamp after the face buttons still needs the player's own
    // bindings from `st`.
    labels.face_layout = 0;
    labels.pad_bind[0] = 1, labels.pad_bind[1] = 0, labels.pad_bind[2] = 3, labels.pad_bind[3] = 2;
    bool sw = st->shown == SIGN_SWITCH;
    // Top, right, bottom, left; codes[i] belongs to the place at[i].
    const float at[4][2] = {{57, 57}, {80, 80}, {57, 103}, {34, 80}};
    const int codes[4] = {sw ? 66 : 67, sw ? 64 : 65, sw ? 65 : 64, sw ? 67 : 66};
    for (int i = 0; i < 4; i++) sign_stamp(c, &labels, codes[i], at[i][0], at[i][1], 0.34f, k_white);
    sign_stamp(c, st, 74, 23, 43, 0.24f, k_white);
    small_stick(c, ps ? 34.f : 40.f, 163);
}

// Draws a stick centred on x 153.5, the middle of a 307 wide picture, tilted towards `dir`, or
// upright for -1. With the keyboard shown, four keys with `dir` lit stand in for it and no arrow
// is drawn.
void sign_picture_stick(const SignCanvas *c, const SignState *st, float y, float r, int dir, bool arrow) {
    if (st->shown == SIGN_KEYS) {
        stick_keys(c, st, 16, 2.8f, 36.74f, y - 113.96f, dir);
        return;
    }
    float dx, dy;
    dir_vector(dir, &dx, &dy);
    SignShape shadow = circle(153.5f, y + 0.12f * r, r);
    sign_paint(c, &shadow, 1, 0, k_black);
    outlined(c, circle(153.5f, y, r), 7, k_white);
    // The cap moves further than the shadow under it, which makes the tilt: with r 62 and a tilt
    // to the right, the shadow shifts by 9.92 and the cap by 16.74, to x 170.24.
    SignShape under = circle(153.5f + 0.16f * r * dx, y + 0.07f * r + 0.16f * r * dy, 0.62f * r);
    sign_paint(c, &under, 1, 0, k_black);
    float cx = 153.5f + 0.27f * r * dx, cy = y + 0.27f * r * dy;
    outlined(c, circle(cx, cy, 0.62f * r), 6, k_white);
    sign_text(c, "L", cx, cy + 1, 0.9f * r, 80, 0x616161);
    if (arrow && dir >= 0) {
        // The arrow sits just outside the rim: with r 62 and a tilt to the right its centre is 87
        // from the stick's, at x 240.5.
        SignShape t = triangle(153.5f + (r + 25) * dx, y + (r + 23) * dy, 26, dir);
        sign_paint(c, &t, 1, 5, k_white);
        sign_paint(c, &t, 1, 0, k_blue);
    }
}

// `flag` adds motion strokes around the sign, in pairs mirrored about x 153.5, and draws the sign
// tinted and 5 lower.
void sign_picture_motion(const SignCanvas *c, const SignState *st, int code, float y, bool flag) {
    if (!flag) {
        sign_stamp(c, st, code, 153.5f, y, 1.55f, k_white);
        return;
    }
    SignShape strokes[6] = {
        capsule(91.5f, y - 44, 73.5f, y - 56, 4.5f),   capsule(215.5f, y - 44, 233.5f, y - 56, 4.5f),
        capsule(79.5f, y, 59.5f, y, 4.5f),             capsule(227.5f, y, 247.5f, y, 4.5f),
        capsule(123.5f, y - 68, 114.5f, y - 86, 4.5f), capsule(183.5f, y - 68, 192.5f, y - 86, 4.5f),
    };
    // The strokes are first painted 3 wider in white, all six in one call, so no white edge falls
    // on a stroke already blue.
    sign_paint(c, strokes, 6, 3, k_white);
    sign_paint(c, strokes, 6, 0, k_blue);
    sign_stamp(c, st, code, 153.5f, y + 5, 1.55f, 0x6CC6FF);
}

}  // namespace

// Returns false, with the canvas untouched, where the game's own picture should stay. The refusals
// therefore have to come before the memset: redraw ignores the result and relies on the kept
// pixels still being in staging.
bool sign_picture(const SignCanvas *c, const SignState *st, int type, int dir, int flag, uint32_t accent) {
    bool controller = st->shown != SIGN_KEYS;
    if (type <= 3 && st->shown == SIGN_SWITCH) return false;
    if ((type == 4 || type == 5) && !st->stick_tilts) return false;
    if (type == 6 && st->gyro_on && controller) return false;
    if (type < 0 || type > 6) return false;
    memset(c->pixels, 0, (size_t)c->width * c->height * 4);
    // Types 4 to 6 get a ground over the whole picture; the lower ones stay transparent around
    // their shapes.
    if (type >= 4) {
        SignShape all = box(0, 0, (float)c->width, (float)c->height, 0);
        sign_paint(c, &all, 1, 0, 0xB0D8FF);
    }
    switch (type) {
    case 0:
    case 1:
        if (controller) sign_picture_pad(c, st, type == 1, accent);
        else sign_picture_keys(c, st, type == 1);
        break;
    case 2:
    case 3:
        sign_stamp(c, st, type == 2 ? 8 : 9, 56, 24, 0.56f, k_white);
        sign_stamp(c, st, type == 2 ? 6 : 7, 56, 66, 0.5f, k_white);
        break;
    case 4: {
        sign_picture_stick(c, st, 106, 74, -1, false);
        // Without a direction the mark is a dot. A triangle is moved 15 back against its
        // direction, so one pointing right is centred on x 138.5.
        SignShape mark = dir < 0 ? circle(153.5f, 350, 20) : triangle(153.5f, 350, 62, dir);
        if (dir >= 0) {
            float dx, dy;
            dir_vector(dir, &dx, &dy);
            mark.v[0] -= 15 * dx, mark.v[1] -= 15 * dy;
        }
        sign_paint(c, &mark, 1, 5, k_white);
        sign_paint(c, &mark, 1, 0, k_blue);
        break;
    }
    case 5:
        sign_picture_stick(c, st, 121, 62, dir, true);
        sign_picture_motion(c, st, 0, 356, flag);
        break;
    case 6:
        sign_picture_motion(c, st, 3, 158, flag);
        break;
    }
    return true;
}

// ---- The table ---------------------------------------------------------------------------

const PromptContent *prompts_content(void) { return s_content.load(); }
void prompts_content_override(const PromptContent *content) { s_content.store(content ? content : &k_builtin); }

// The 64-bit FNV-1a steps, but folding in a whole little-endian pixel at a time instead of a byte.
// The result differs from the usual bytewise hash, so the table's hashes must come from this
// function. `pixels` counts pixels, not bytes.
uint64_t prompts_hash(const uint8_t *rgba, uint32_t pixels) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (uint32_t i = 0; i < pixels; i++) h = (h ^ rd_le32(rgba + (size_t)i * 4)) * 0x100000001B3ull;
    return h;
}

int32_t prompts_last_uploads(void) { return s_last_uploads.load(); }
void prompts_set_budget(uint64_t ns) { s_budget_ns.store(ns); }

int32_t prompts_image_row(const GuestImage *image) {
    std::lock_guard<std::mutex> lock(s_mutex);
    for (const ImageEntry &e : s_images)
        if (e.image == image) return e.row;
    return -1;
}

// The kept copies are read under the prompts mutex, which the redraw holds.
const uint8_t *prompts_game_cell(void *user, int art, int) {
    // The callback sign_draw gets for art taken from the game: `user` carries the atlas row being
    // drawn. It looks for a table cell with that code whose page has been kept, in whichever atlas
    // holds it, and returns null when there is none yet.
    const PromptContent *c = prompts_content();
    int atlas = (int)(intptr_t)user;
    if (atlas < 0 || atlas >= PROMPT_ATLASES) return nullptr;
    int variant = c->atlases[atlas].variant;
    bool both = atlas == 1 || atlas == 3 || variant == 2;
    for (int vr = 0; vr < 2; vr++) {
        if (!both && vr != variant) continue;
        int n = vr == 0 ? 22 : 24;
        for (int i = 0; i < n; i++) {
            const PromptCell &e = c->cells[vr][i];
            // Cell 0 marks an entry the table leaves empty. Art 1 also accepts a cell with code
            // 37.
            if (e.cell == 0 || !(e.code == art || (art == 1 && e.code == 37))) continue;
            for (int r = 0; r < PROMPT_ATLASES; r++) {
                const PromptAtlas &a = c->atlases[r];
                bool fits = r == 1 || r == 3 || a.variant == 2 || a.variant == vr;
                if (!fits || a.page != e.cell / 9 || !s_kept[r]) continue;
                int id = e.cell % 9;
                // A page is 3 x 3 cells of 83 x 85 pixels, in rows of 256 pixels or 1024 bytes.
                // Cell 14 is on page 1 with id 5, so column 2 of row 1: byte 85 * 1024 + 166 * 4 =
                // 87704. The caller must step by 1024 bytes a row, as the pointer leads into the
                // whole page.
                return s_kept[r] + (size_t)(85 * (id / 3)) * 1024 + (size_t)(83 * (id % 3)) * 4;
            }
        }
    }
    return nullptr;
}

namespace {

// ---- Redrawing ----------------------------------------------------------------------------

void redraw(const PromptContent *c, int row, uint32_t w, uint32_t h) {
    // Expects the row's kept pixels in staging and draws over them. What it leaves alone, such as
    // atlas cells not in the table or a button it returns early for, is uploaded as the game made
    // it.
    if (row < PROMPT_ATLASES) {
        const PromptAtlas &a = c->atlases[row];
        for (int vr = 0; vr < 2; vr++) {
            if (a.variant != 2 && a.variant != vr) continue;
            int n = vr == 0 ? 22 : 24;
            for (int i = 0; i < n; i++) {
                const PromptCell &e = c->cells[vr][i];
                if (e.cell == 0 || e.cell / 9 != a.page) continue;
                int id = e.cell % 9;
                // The canvas is the whole page with its origin at the cell: cell 14 starts at
                // (166, 85).
                SignCanvas cv = {s_staging, 256, 256, 1, 83.f * (id % 3), 85.f * (id / 3), 0};
                sign_draw(&cv, &s_state, e.code, prompts_game_cell, (void *)(intptr_t)row);
            }
        }
    } else if (row < PROMPT_ATLASES + PROMPT_BUTTONS) {
        const PromptButton &b = c->buttons[row - PROMPT_ATLASES];
        bool keys = s_state.shown == SIGN_KEYS;
        if (!keys && b.code != 0) return;
        if (!keys && s_state.shown != SIGN_PLAYSTATION && sign_is_a(&s_state)) return;
        int code = keys ? b.code : 0;
        memset(s_staging, 0, (size_t)w * h * 4);
        // Fits the sign to the button's circle: the point (41.7, 42.5), about the middle of an 83
        // x 85 cell, lands on the circle's centre. Radius 50 at (57.5, 57.5) gives scale 1.47 and
        // an origin of about (-3.8, -5).
        float scale = b.radius / 34;
        SignCanvas cv = {s_staging, (int32_t)w, (int32_t)h, scale, b.cx - scale * 41.7f, b.cy - scale * 42.5f,
                         (uint8_t)(code == 0)};
        sign_draw(&cv, &s_state, code, nullptr, nullptr);
    } else {
        const PromptPicture &p = c->pictures[row - PROMPT_ATLASES - PROMPT_BUTTONS];
        const GameInfo *g = game_info();
        uint32_t accent = g && g->id && strcmp(g->id, "twd2") == 0 ? c->accent_twd2 : 0x00AFFF;
        SignCanvas cv = {s_staging, (int32_t)w, (int32_t)h, 1, 0, 0, 0};
        sign_picture(&cv, &s_state, p.type, p.direction, p.flag, accent);
    }
}

// ---- Uploads ---------------------------------------------------------------------------------

void make_slots() {
    // Made at the first upload, when the device is in use anyway; upload calls this with the mutex
    // held.
    if (s_slots_made) return;
    VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Without this flag the command buffers could not be reset one by one, as upload does.
    pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pi.queueFamilyIndex = g_vk.family;
    VK_CHECK(vkCreateCommandPool(g_vk.dev, &pi, NULL, &s_pool));
    for (Slot &s : s_slots) {
        vk_host_buffer(&s.buf, PROMPT_LARGEST, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, false);
        VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        ai.commandPool = s_pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        VK_CHECK(vkAllocateCommandBuffers(g_vk.dev, &ai, &s.cb));
        VkFenceCreateInfo fi = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        VK_CHECK(vkCreateFence(g_vk.dev, &fi, NULL, &s.fence));
    }
    s_slots_made = true;
}

// The early return matters: a fence with no submission pending would never signal, and the wait
// has no timeout. The fence is reset here, so a slot that is not busy can be submitted at once.
void prompts_slot_wait(Slot *s) {
    if (!s->busy) return;
    VK_CHECK(vkWaitForFences(g_vk.dev, 1, &s->fence, VK_TRUE, UINT64_MAX));
    VK_CHECK(vkResetFences(g_vk.dev, 1, &s->fence));
    s->busy = false;
}

// Takes the slots in turn, so a fifth upload waits for the first to finish. Expects the picture in
// s_staging and the image in the general layout.
void upload(GuestImage *image, uint32_t w, uint32_t h) {
    make_slots();
    Slot *s = &s_slots[s_next_slot++ % 4];
    prompts_slot_wait(s);
    memcpy(s->buf.ptr, s_staging, (size_t)w * h * 4);
    VK_CHECK(vkResetCommandBuffer(s->cb, 0));
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    VK_CHECK(vkBeginCommandBuffer(s->cb, &bi));
    // The barriers order the copy after earlier work on the image and before later work that
    // samples it.
    vk_full_barrier(s->cb);
    // The zero row length and image height mean tightly packed rows, which is how staging is laid
    // out.
    VkBufferImageCopy r = {};
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.imageExtent = {w, h, 1};
    vkCmdCopyBufferToImage(s->cb, s->buf.buf, image->image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
    vk_full_barrier(s->cb);
    VK_CHECK(vkEndCommandBuffer(s->cb));
    VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &s->cb;
    // The queue is shared, and Vulkan wants submissions to it kept from overlapping.
    vk_queue_lock();
    VkResult res = vkQueueSubmit(g_vk.queue, 1, &si, s->fence);
    vk_queue_unlock();
    if (res != VK_SUCCESS) vk_fail(res, "vkQueueSubmit(g_vk.queue, 1, &si, s->fence)", __FILE__, __LINE__);
    s->busy = true;
}

// The source's pixels as a packed picture, or null: rows bounded by what the guest mapped.
uint8_t *prompts_source_pixels(const GuestImage *src, uint32_t w, uint32_t h) {
    // The hold keeps the memory record alive while its mapping is read; past this point each path
    // must reach the release. The returned pixels are the caller's to free.
    auto *m = (GuestMemory *)vk_guest_hold((uint64_t)src->memory, GUEST_KIND_MEMORY);
    if (!m) return nullptr;
    uint8_t *out = nullptr;
    if (m->ptr && src->memory_offset >= m->offset) {
        VkImageSubresource sub = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
        VkSubresourceLayout layout;
        vkGetImageSubresourceLayout(g_vk.dev, src->image, &sub, &layout);
        uint64_t from = src->memory_offset - m->offset + layout.offset, last;
        // The last row counts only its pixels, not a full pitch: 48 x 48 with a pitch of 256 needs
        // 47 * 256 + 192 = 12224 bytes. `h` must be at least 1, or h - 1 wraps.
        if (size_mul(layout.rowPitch, h - 1, &last) && size_add(last, (uint64_t)w * 4, &last) &&
            bytes_fit(m->size, from, last) && layout.rowPitch >= (uint64_t)w * 4) {
            out = (uint8_t *)malloc((size_t)w * h * 4);
            const uint8_t *px = (const uint8_t *)m->ptr + from;
            if (out)
                for (uint32_t y = 0; y < h; y++) memcpy(out + (size_t)y * w * 4, px + y * layout.rowPitch, (size_t)w * 4);
        }
    }
    vk_guest_release(m);
    return out;
}

}  // namespace

// ---- The hooks ---------------------------------------------------------------------------------

void vk_prompts_upload(GuestImage *src, GuestImage *dst, const VkImageCopy *r) {
    if (!src || !dst || !r) return;
    // Only a copy that fills the base level from the source's corner is looked at, since the hash
    // covers a whole texture.
    if (r->dstSubresource.mipLevel || r->srcOffset.x || r->srcOffset.y || r->extent.width != dst->width ||
        r->extent.height != dst->height || src->format != VK_FORMAT_R8G8B8A8_UNORM)
        return;
    const PromptContent *c = prompts_content();
    uint32_t w = dst->width, h = dst->height;
    bool sized = false;
    // A cheap test on size first, so that other textures are not read and hashed.
    for (int row = 0; row < PROMPT_ROWS && !sized; row++) {
        uint32_t rw, rh;
        row_size(c, row, &rw, &rh);
        sized = rw == w && rh == h;
    }
    if (!sized || w == 0 || h == 0) return;
    uint8_t *px = prompts_source_pixels(src, w, h);
    if (!px) return;
    uint64_t hash = prompts_hash(px, w * h);
    int match = -1;
    for (int row = 0; row < PROMPT_ROWS; row++) {
        uint32_t rw, rh;
        row_size(c, row, &rw, &rh);
        if (rw == w && rh == h && row_hash(c, row) == hash) match = row;
    }
    static const char *see = env_text("VXRECOMP_PROMPTS_SEE");
    // Writes out textures of a prompt's size that match no row, named by size and hash. Those 256
    // wide are left out, and a path too long for the buffer is skipped.
    if (see && *see && w != 256 && match < 0) {
        char path[1200];
        int n = snprintf(path, sizeof path, "%s/%ux%u_%016llx.png", see, w, h, (unsigned long long)hash);
        if (n > 0 && (size_t)n < sizeof path) vk_save_png(path, px, w, h);
    }
    std::lock_guard<std::mutex> lock(s_mutex);
    // Drops the old entry even without a match: an image reused for another texture must not be
    // drawn over, and one image must not hold two entries.
    for (ImageEntry &e : s_images)
        if (e.image == dst) e = {};
    if (match >= 0) {
        if (!s_kept[match]) {
            // Ownership moves to s_kept, and the null makes the free below do nothing. Later
            // copies of the same texture are freed there.
            s_kept[match] = px, px = nullptr;
            rt_log("[prompts] a %ux%u texture of the game's is prompt texture %d\n", w, h, match);
        }
        // With the entries full the image is not registered and keeps the game's picture.
        for (ImageEntry &e : s_images)
            if (!e.image) {
                e = {dst, match, 0};
                break;
            }
    }
    free(px);
}

void vk_prompts_frame(void) {
    SignState now;
    signs_state(&now);
    if (memcmp(&now, &s_state, sizeof now) != 0) {
        if (now.shown != s_state.shown) {
            const char *names[] = {"a Switch controller's", "an Xbox controller's", "a PlayStation controller's",
                                   "the keyboard's"};
            if (now.shown >= 1 && now.shown <= 4) rt_log("[prompts] %s buttons\n", names[now.shown - 1]);
        }
        // Held for this block only, as the same mutex is locked again below.
        std::lock_guard<std::mutex> lock(s_mutex);
        s_state = now;
        // Makes the registered images stale at once; they are then redrawn over as many frames as
        // the limits need.
        s_generation++;
    }
    uint64_t start = plat_now_ns();
    const PromptContent *c = prompts_content();
    std::lock_guard<std::mutex> lock(s_mutex);
    int32_t uploads = 0;
    for (ImageEntry &e : s_images) {
        // Images not reached stay stale and come up in a later frame. A budget of 0 stops before
        // the first.
        if (plat_now_ns() - start >= s_budget_ns.load()) break;
        if (!e.image || e.generation == s_generation || !s_kept[e.row]) continue;
        uint32_t w, h;
        row_size(c, e.row, &w, &h);
        memcpy(s_staging, s_kept[e.row], (size_t)w * h * 4);
        redraw(c, e.row, w, h);
        upload(e.image, w, h);
        e.generation = s_generation;
        // Four is also the number of slots, so the uploads of one frame never wait for each other.
        if (++uploads >= 4) break;
    }
    s_last_uploads.store(uploads);
}

// A slot does not record which image it writes, so once the image is found, the wait covers all
// the slots.
void vk_prompts_image_gone(GuestImage *image) {
    std::lock_guard<std::mutex> lock(s_mutex);
    for (ImageEntry &e : s_images) {
        if (e.image != image) continue;
        e = {};
        // No upload may still write into the image once its record is freed.
        if (s_slots_made)
            for (Slot &s : s_slots) prompts_slot_wait(&s);
    }
}
