/* Drawing the in-between pictures: after a frame's analysis, the frame's tape is
 * replayed once per phase into shadow copies of the game's render targets, with each
 * draw's transform, normal, dual-texture and light blocks and its positions
 * interpolated between its match of the last frame and now; the last target goes into
 * one of 24 picture images that presentation shows at the phase's time. All pictures of
 * a frame are recorded in one command buffer (three slots, round robin) and submitted
 * once; uniform and vertex data go through one mapped 48 MiB ring.
 *
 * Runs on the game's render thread; presentation's thread reads the picture views and
 * holds the pictures it has queued, so that none is drawn over while still queued. */
#ifndef QUILL_VK_BETWEEN_DRAW_H
#define QUILL_VK_BETWEEN_DRAW_H

#include <stdbool.h>
#include <stdint.h>
#include <vulkan/vulkan.h>

#include "vk/between.h"
#include "vk/tape.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BETWEEN_PICTURES 24
#define BETWEEN_SLOTS 3
#define BETWEEN_RING_BYTES (48u << 20)

/* ---- The drawing ---------------------------------------------------------------------------- */

/* The end of between_frame: cur and prev are the analysed lists, read_start_ns when
 * the analysis began (0: not measured). Waits for the last slot's work (every frame, cut or not), then
 * draws a picture for each phase below 0.999 and puts its index in out[i] (-1: the
 * game's own picture). */
void between_draw(const FrameTape *tape, const DrawList *cur, const DrawList *prev, VkFormat format,
                  const float *phases, uint32_t n, int32_t *out, uint64_t read_start_ns);
/* The view of picture `index` (0 to 23); null for an index out of range or never drawn. */
VkImageView between_picture(uint32_t index);
/* Presentation holds a picture while a request showing it is queued or on screen;
 * a held picture is not drawn over (a frame's picture with none free is dropped). */
void between_picture_hold(uint32_t index);
void between_picture_let_go(uint32_t index);
/* The image behind picture `index` (for reading it back); null as above. */
VkImage between_picture_image(uint32_t index);
/* Pictures drawn since the start (the picture number). */
uint32_t between_picture_number(void);
/* Waits for the last submitted slot (tests and shutdown). */
void between_draw_idle(void);
/* VXRECOMP_BETWEEN_WHOLE and VXRECOMP_BETWEEN_SKIP are read at the first drawing;
 * this sets them in their place (the seam for tests). */
void between_draw_options(bool whole, const char *skip);

/* ---- Plain rules ------------------------------------------------------------------------------ */

/* The ring: pieces start at the offset rounded up to `align`; a piece that would end
 * past `size` starts at 0. A frame's pieces never pass one ring's worth, so none is
 * written over while the frame's work may read it: past that, `over` is set and the
 * piece refused (UINT64_MAX). */
typedef struct BetweenRing {
    uint64_t at, size, align;
    uint64_t frame_used; /* bytes (with skipped tails) the frame took */
    uint8_t over;
} BetweenRing;
void between_ring_frame(BetweenRing *ring);
uint64_t between_ring_take(BetweenRing *ring, uint64_t bytes);

/* VXRECOMP_BETWEEN_SKIP as kept (",%s," cut to 256 bytes) and whether it names draw
 * `draw`. */
void between_skip_parse(const char *text, char out[256]);
bool between_skip_has(const char *list, uint32_t draw);

/* The interpolated blocks of set 3 for draw r with match m (may be null) at f, with
 * the camera of `cur`: transform blocks into `blocks` (r->blocks x 64 floats), normal
 * and dual blocks per element into normal[e] and dual[e] (r->normal_words and
 * r->dual_words floats each), the light block into `light` (r->light_words floats).
 * Returns whether the normals were interpolated. */
typedef struct BetweenBlocks {
    float blocks[4 * 64];
    float normal[4][256];
    float dual[4][256];
    float light[256];
} BetweenBlocks;
bool between_blocks(const DrawList *cur, const DrawRec *r, const DrawRec *m, float f, BetweenBlocks *out);

#ifdef __cplusplus
}
#endif
#endif
