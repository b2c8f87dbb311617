/* The frame tape: a copy, beside the host command buffers, of the drawing commands the
 * game records in one frame. The command handlers add one record per command to the
 * tape of the command buffer being recorded; a submission joins the tapes of its
 * command buffers, in order, into the frame's tape; the present hands the frame's tape
 * to frame generation, dumps it when asked (VXRECOMP_TAPE_DUMP) and empties it.
 *
 * Descriptor sets are shadowed (which descriptors were written into them), and each
 * bind of a set copies its shadow into the tape's blob, so a replay sees the set as it
 * stood when bound. Two helpers letterbox the game's movies to 16:9. */
#ifndef QUILL_VK_TAPE_H
#define QUILL_VK_TAPE_H

#include <stdbool.h>
#include <stdint.h>
#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Records ---------------------------------------------------------------------- */

/* The kinds of `TapeOp`, one per taped command. */
typedef enum TapeKind {
    TAPE_BEGIN_RENDER_PASS = 0,
    TAPE_END_RENDER_PASS = 1,
    TAPE_BIND_PIPELINE = 2,
    TAPE_BIND_DESCRIPTOR_SETS = 3,
    TAPE_BIND_VERTEX_BUFFERS = 4,
    TAPE_BIND_INDEX_BUFFER = 5,
    TAPE_PUSH_CONSTANTS = 6,
    TAPE_SET_VIEWPORT = 7,
    TAPE_SET_SCISSOR = 8,
    TAPE_DRAW = 9,
    TAPE_DRAW_INDEXED = 10,
    TAPE_COPY_IMAGE = 11,
    TAPE_PIPELINE_BARRIER = 12,
} TapeKind;

/* What a recording may hold at most per record. */
#define TAPE_CLEAR_VALUES 4
#define TAPE_SETS 4
#define TAPE_VERTEX_BUFFERS 8
#define TAPE_PUSH_BYTES 128
/* Bindings and elements of a descriptor set that the shadow keeps. */
#define TAPE_BINDINGS 4
#define TAPE_ELEMENTS 16

/* One recorded command. Every record has the same size; the bytes its kind does not
 * fill are undefined (a record is not cleared when added). */
typedef struct TapeOp {
    uint32_t kind; /* TapeKind */
    union {
        struct { /* BeginRenderPass: pNext and pClearValues stored as null */
            VkRenderPassBeginInfo info;
            VkClearValue clear[TAPE_CLEAR_VALUES];
        } pass;
        struct { /* BindPipeline */
            VkPipeline pipeline;
        } pipeline;
        struct { /* BindDescriptorSets: offsets of SetSnapshots in the blob, 0 = none */
            uint32_t first, count;
            uint32_t snapshot[TAPE_SETS];
        } sets;
        struct { /* BindVertexBuffers */
            uint32_t first, count;
            VkBuffer buffers[TAPE_VERTEX_BUFFERS];
            VkDeviceSize offsets[TAPE_VERTEX_BUFFERS];
        } vertex;
        struct { /* BindIndexBuffer */
            VkBuffer buffer;
            VkDeviceSize offset;
            uint32_t type;
        } index;
        struct { /* PushConstants */
            VkPipelineLayout layout;
            uint32_t stages, offset, size;
            uint8_t bytes[TAPE_PUSH_BYTES];
        } push;
        VkViewport viewport; /* SetViewport: the call's first */
        VkRect2D scissor;    /* SetScissor: the call's first */
        struct { /* Draw (vertex offset always 0) and DrawIndexed */
            uint32_t count, instances, first, first_instance;
            int32_t vertex_offset;
        } draw;
        struct { /* CopyImage: the call's first region */
            VkImage source, destination;
            VkImageCopy region;
        } copy;
    };
} TapeOp;

/* The tape of one guest command buffer. The blob holds its SetSnapshots; its first 16
 * bytes are never used (offset 0 means none), so `used` is 16 once anything is in it. */
typedef struct CmdTape {
    VkCommandBuffer cmd; /* the key */
    TapeOp *ops;
    uint32_t count, capacity;
    uint8_t *blob;
    uint32_t used, room;
} CmdTape;

/* The tape of the current frame: the same without the key. */
typedef struct FrameTape {
    TapeOp *ops;
    uint32_t count, capacity;
    uint8_t *blob;
    uint32_t used, room;
} FrameTape;

/* One descriptor as the game wrote it (24 bytes). Texel-buffer descriptors keep their
 * buffer view. */
typedef union TapeDescriptor {
    VkDescriptorImageInfo image;
    VkDescriptorBufferInfo buffer;
    VkBufferView texel;
} TapeDescriptor;

/* A descriptor set as it stood when bound, in a tape's blob; `count` SetEntry records
 * follow, in order of binding then element, every element below a binding's count
 * listed (unwritten ones zero). */
typedef struct SetSnapshot {
    uint64_t layout;
    uint32_t count;
    uint8_t movie; /* 1: the set shows a movie plane */
    uint8_t unused[3];
} SetSnapshot;

typedef struct SetEntry {
    uint8_t binding, element, type; /* type: the VkDescriptorType */
    uint8_t unused[5];
    TapeDescriptor descriptor;
} SetEntry;

/* A descriptor set's shadow: per binding 0 to 3 its type, its count (one more than the
 * highest element written) and 16 descriptors. */
typedef struct TapeBinding {
    uint32_t type;
    uint32_t count;
    TapeDescriptor descriptors[TAPE_ELEMENTS];
} TapeBinding;

typedef struct TapeSet {
    uint64_t layout;
    TapeBinding bindings[TAPE_BINDINGS];
} TapeSet;

/* A set layout's shadow: the descriptor count of each of the bindings 0 to 3 (0 when
 * not declared or declared with more than 16). */
typedef struct TapeLayout {
    uint32_t counts[TAPE_BINDINGS];
} TapeLayout;

/* ---- Taping ------------------------------------------------------------------------- */

/* Whether commands are taped: while frame generation is on, or for the whole run when
 * VXRECOMP_TAPE_DUMP names a first frame that is not negative. */
bool tape_on(void);
/* Empties the tape of `cmd` (making it when new); at vkBeginCommandBuffer. */
void tape_begin(VkCommandBuffer cmd);
/* Appends a record of `kind` to the tape of `cmd` and returns it for the caller to
 * fill. The record stays valid until the tape grows again (its next tape_op). */
TapeOp *tape_op(VkCommandBuffer cmd, uint32_t kind);
/* Appends a SetSnapshot of `set` to the blob of `cmd` and returns its offset; 0 when
 * `set` is null or has no shadow or its shadow no layout. */
uint32_t tape_set_copy(VkCommandBuffer cmd, VkDescriptorSet set);
/* Whether the set shows a movie plane; the same for a set by its handle (false when
 * it has no shadow). */
bool tape_set_movie(const TapeSet *set);
bool tape_set_movie_of(VkDescriptorSet set);
/* Joins the tapes of the command buffers of `count` submits into the frame's tape. */
void tape_submit(uint32_t count, const VkSubmitInfo *submits);
/* Once per vkQueuePresentKHR: dumps the frame when it is in the dump range and returns
 * the frame's tape, which only the caller touches until its tape_done (submissions
 * meanwhile go to the next frame's tape). */
FrameTape *tape_present(void);
/* Empties the tape tape_present handed out; right after it was used. */
void tape_done(void);

/* ---- Descriptor shadows ---------------------------------------------------------------- */

void tape_layout_made(VkDescriptorSetLayout layout, const VkDescriptorSetLayoutCreateInfo *info);
void tape_set_made(VkDescriptorSet set, VkDescriptorSetLayout layout);
/* One write and one copy of vkUpdateDescriptorSets (writes first, then copies). */
void tape_set_write(const VkWriteDescriptorSet *write);
void tape_set_copied(const VkCopyDescriptorSet *copy);

/* ---- Buffer contents and movies ------------------------------------------------------------- */

/* The host address of byte `offset` of a guest buffer through its memory's mapping;
 * null when unknown, not mapped, or outside the mapped range. */
void *tape_ptr(VkBuffer buffer, uint64_t offset);
/* The same with the bytes readable from there within the mapping in `*room` (0 with
 * a null result). */
void *tape_ptr_room(VkBuffer buffer, uint64_t offset, uint64_t *room);
/* The letterboxed viewport of a movie shown in `in`. */
void tape_movie_view(VkViewport *out, const VkViewport *in);
/* The bars between the full viewport and the movie's, in whole pixels: 2 (side bars,
 * or bars above and below) or 0. */
uint32_t tape_movie_bars(const VkViewport *outer, const VkViewport *inner, VkClearRect rects[2]);
/* Clears the bars between the full viewport and the movie's to black; returns 0. */
int tape_movie_sides(VkCommandBuffer cmd, const VkViewport *outer, const VkViewport *inner);

#ifdef __cplusplus
}
#endif
#endif
