/* Frame generation: the switch and the rate, the analysis of each game frame (its
 * tape read into draw records, every draw matched with one of the last frame, the
 * camera's motion estimated, cuts found, per-vertex motion of streamed quads), the
 * matrix interpolation the in-between pictures are drawn with, and the late list:
 * guest images, views and framebuffers that the guest destroyed (and the memory they
 * were bound to) are destroyed 8 presents later, when no frame in flight can still
 * use them. The gone hooks hand the records' shadows to the list. */
#ifndef QUILL_VK_BETWEEN_H
#define QUILL_VK_BETWEEN_H

#include <stdbool.h>
#include <stdint.h>
#include <vulkan/vulkan.h>

#include "vk/guest_map.h"
#include "vk/tape.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Switch and rate --------------------------------------------------------------------- */

/* Pictures a second: VXRECOMP_FPS (read once) when at least 1, else the frame_rate
 * setting; kept within 60 to 480. */
int32_t between_rate(void);
/* Frame generation runs: the asked rate is above 60 and the game runs at speed 1. */
bool between_on(void);
/* The same rules over given values (fps 0 = unset). */
int32_t between_rate_of(int64_t fps, int32_t frame_rate);
bool between_on_of(int64_t fps, int32_t frame_rate, unsigned speed);

/* ---- Draw records ---------------------------------------------------------------------------- */

/* One Draw or DrawIndexed of a frame's tape as the game's renderer set it up. Block
 * and position pointers point into the list's word store (null when absent). */
typedef struct DrawRec {
    uint64_t key; /* pipeline, count, kind, pass width and textures */
    uint32_t op;  /* the record's index in the frame's tape */
    uint32_t count; /* vertices or indices drawn */
    uint8_t world; /* under a perspective projection */
    uint8_t blocks, normal_blocks, dual_blocks, lights;
    const float *block[4];  /* transform blocks, 256 bytes each: 10 position, then 10 texture matrices */
    const float *normal[4];
    const float *dual[4];
    const float *light;
    uint32_t dual_words, light_words, normal_words;
    float proj[16]; /* push-constant bytes 48 to 111 */
    int32_t match;  /* the matched draw of the last frame, -1 none */
    VkBuffer pos_buffer;
    uint64_t pos_offset;
    uint32_t vertex_count, pos_binding;
    const float *pos;      /* vertex_count x 3 */
    const float *prev_pos; /* the same vertices a frame ago */
    uint64_t key2; /* the key without count and kind */
    uint8_t quads; /* a list of quads: 6 indices and 4 vertices each */
    uint8_t view;  /* in the world with an identity model-view: positions in view space */
} DrawRec;

/* One analysed frame. D maps last frame's view space into this frame's. */
typedef struct DrawList {
    DrawRec *draws;
    uint32_t count, room;
    uint32_t *words;
    size_t used, words_room;
    uint8_t camera; /* D known */
    float d[12], d_inv[12]; /* affine 3 x 4, row-major */
    uint8_t cut;            /* not connected to the last frame */
} DrawList;

/* ---- The analysis ---------------------------------------------------------------------------- */

/* Analyses the frame's tape against the last frame; every out[i] becomes -1 (the game's
 * own picture) for the n phases in (0, 1]. */
void between_frame(const FrameTape *tape, VkFormat format, const float *phases, uint32_t n, int32_t *out);
/* The next frame has no last frame to be matched with. */
void between_forget(void);
/* The lists of the frame analysed last and of the one before (for the drawing). */
const DrawList *between_current(void);
const DrawList *between_previous(void);
/* Whether the last analysed frame has a last frame to draw from and no cut. */
bool between_drawable(void);

/* Reading, one call per record kind that matters, in tape order (the frame's walk and
 * the tests' fixtures call them): between_begin swaps the lists and returns the one to
 * fill, between_read_end turns its word indices into pointers. Snapshot offsets are
 * into `blob`; guest data is read only where the guest's mapping covers it. */
typedef struct BetweenDraw {
    uint8_t indexed;
    uint32_t count, instances, first, first_instance;
    int32_t vertex_offset;
} BetweenDraw;
DrawList *between_begin(void);
void between_read_reset(void);
void between_read_pass(uint32_t width);
void between_read_pipeline(uint64_t pipeline);
void between_read_sets(uint32_t first, uint32_t count, const uint32_t *offsets, const uint8_t *blob,
                       uint64_t blob_size);
void between_read_vertex_buffers(uint32_t first, uint32_t count, const uint64_t *buffers, const uint64_t *offsets);
void between_read_index(uint64_t buffer, uint64_t offset, uint32_t type);
void between_read_push(uint32_t offset, uint32_t size, const void *bytes);
void between_read_draw(DrawList *list, uint32_t op, const BetweenDraw *call);
void between_read_end(DrawList *list);
/* After the walk: the list's pointers, the analysis against the last frame, the logs. */
void between_finish(DrawList *list);
/* Buffers whose positions are copied (the run's streamed list, at most 8): adds one,
 * returns the count. */
uint32_t between_stream(VkBuffer buffer);
/* The frame's log lines (cuts, draw details in the VXRECOMP_LOG_BETWEEN range). */
void between_log(const DrawList *cur, const DrawList *prev);

/* The analysis's steps after reading, over given lists: matching in order (the k-th
 * draw of a key with the k-th of the last frame), the camera by votes, the cut, matching
 * by cost, the streamed buffers (into `streamed`, room 8, count in *streamed_count) and
 * the previous positions. between_analyse runs them all as a frame does. */
void between_match_order(DrawList *cur, const DrawList *prev);
void between_camera(DrawList *cur, const DrawList *prev);
void between_cut(DrawList *cur);
void between_match_cost(DrawList *cur, const DrawList *prev);
void between_note_streamed(const DrawList *cur, const DrawList *prev, VkBuffer *streamed, uint32_t *streamed_count);
void between_prev_positions(DrawList *cur, const DrawList *prev);
void between_analyse(DrawList *cur, const DrawList *prev, VkBuffer *streamed, uint32_t *streamed_count);
/* The cost of matching draw c with p of the last frame, with D of `cur`. */
float between_draw_cost(const DrawList *cur, const DrawRec *c, const DrawRec *p);
/* Keys dropped by the last filling of the key table for want of room. */
uint32_t between_keys_dropped(void);

/* ---- Matrices ------------------------------------------------------------------------------------ */

/* Affine 3 x 4 row-major matrices, worked in double precision. */
bool between_affine_inverse(const float m[12], float out[12]);
void between_affine_mul(const float a[12], const float b[12], float out[12]);
void between_affine_point(const float m[12], const float p[3], float out[3]);
/* A position matrix from prev B to cur A at f: each column keeps a lerped length, the
 * columns are A's when one turned by more than about 70 degrees, the translation is lerped. */
void between_lerp_matrix(const float a[12], const float b[12], float f, float out[12]);
/* A texture matrix: lerped (true) unless a translation jumped (a wrapped scroll), then cur's. */
bool between_lerp_texture(const float cur[12], const float prev[12], float f, float out[12]);

/* ---- Late list ------------------------------------------------------------------------------------ */

/* Presents an object waits on the list. */
#define BETWEEN_LATE_PRESENTS 8

/* Host objects of the guest onto the list (each may be null; all null adds nothing). */
void between_late(VkImage image, VkImageView view, VkFramebuffer framebuffer);
/* An image onto the list with the memory it was bound to, so that freeing that memory
 * waits for it. */
void between_late_image(VkImage image, VkDeviceMemory bound);
/* The guest freed `memory`: true when an image on the list is bound to it, and the
 * memory then waits on the list too (freed after the image); false: free it now. */
bool between_late_memory(VkDeviceMemory memory);
/* Once per present: destroys what waited 8 presents (objects first, then memory). */
void between_sweep(void);
/* The same at a given present count (the count seam for tests). */
void between_sweep_at(uint64_t present_count);
/* Entries waiting now. */
uint32_t between_late_count(void);

/* The record's shadow objects go to the list. */
void between_image_gone(GuestImage *image);
void between_view_gone(GuestImageView *view);
void between_framebuffer_gone(GuestFramebuffer *framebuffer);

#ifdef __cplusplus
}
#endif
#endif
