/* What the graphics code knows about the guest's Vulkan objects beyond what the
 * driver tells: one map from any guest handle to a 64-bit value, the side records
 * those values point to, and the first layout transition (UNDEFINED to GENERAL) of
 * every new guest image, batched before the next submission.
 *
 * Records are counted: the map holds one reference, and whoever keeps a record past
 * the lookup (a view its image, a framebuffer its views, another thread's reader)
 * holds another, so a record is freed only when the last holder lets it go. */
#ifndef QUILL_VK_GUEST_MAP_H
#define QUILL_VK_GUEST_MAP_H

#include <stdint.h>
#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Handle map ------------------------------------------------------------------- */

/* The stored value, 0 when absent (a stored 0 reads the same). */
uint64_t vk_guest_get(uint64_t handle);
/* Inserts or replaces; handles 0 and 1 are never stored. */
void vk_guest_put(uint64_t handle, uint64_t value);
/* Removes the key and returns its value (0 when absent); nothing is freed. */
uint64_t vk_guest_take(uint64_t handle);
/* The table's size and its slots holding live or deleted keys (for tests). */
uint32_t vk_guest_map_capacity(void);
uint32_t vk_guest_map_used(void);
/* Empties the map, dropping its table (for tests; records are not freed). */
void vk_guest_map_reset(void);

/* ---- Records -------------------------------------------------------------------------- */

enum {
    GUEST_KIND_IMAGE = 0x47494d31,
    GUEST_KIND_VIEW,
    GUEST_KIND_FRAMEBUFFER,
    GUEST_KIND_MEMORY,
    GUEST_KIND_BUFFER,
    GUEST_KIND_PIPELINE,
    GUEST_KIND_COMMANDS, /* a command buffer's recording state */
    GUEST_KIND_TAPE_SET,    /* the frame tape's shadow of a descriptor set */
    GUEST_KIND_TAPE_LAYOUT, /* ... and of a descriptor set layout */
};

/* The head of every record: its kind (the map keeps it beside the value too, so a
 * lookup of the wrong kind never reads through a value that is no record) and its
 * holders. */
typedef struct GuestRecord {
    uint32_t kind;
    uint32_t refs;
} GuestRecord;

typedef struct GuestImage {
    GuestRecord rec;
    VkImage image;
    uint32_t format; /* after substitution */
    uint32_t width, height;
    uint32_t mip_levels, array_layers;
    uint32_t usage;
    uint8_t linear;
    VkDeviceMemory memory;
    uint64_t memory_offset;
    /* Scaling's twin. */
    VkImage twin;
    VkDeviceMemory twin_mem;
    uint32_t twin_width, twin_height;
    uint32_t scale_generation;
    /* Frame generation's shadow. */
    VkImage shadow;
    VkDeviceMemory shadow_mem;
    uint32_t shadow_width, shadow_height;
    uint32_t shadow_frame;
} GuestImage;

typedef struct GuestImageView {
    GuestRecord rec;
    GuestImage *image_rec; /* held by the view; null when the map had none */
    VkImage image;
    uint32_t format;
    VkImageViewCreateInfo info; /* the guest's, format substituted; pNext not followed */
    VkImageView twin;
    VkImage twin_source;
    VkImageView shadow;
    VkImage shadow_source;
} GuestImageView;

typedef struct GuestFramebuffer {
    GuestRecord rec;
    uint32_t attachment_count, width, height;
    GuestImageView *attachments[4]; /* held by the framebuffer */
    VkRenderPass render_pass;
    VkFramebuffer twin;
    VkImageView twin_views[4];
    VkFramebuffer shadow;
    VkImageView shadow_views[4];
} GuestFramebuffer;

typedef struct GuestMemory {
    GuestRecord rec;
    void *ptr;       /* the guest's view of the mapping; null while unmapped */
    uint64_t offset; /* where the guest asked the mapping to start */
    uint64_t size;   /* bytes mapped from `offset` (the rest of the block for VK_WHOLE_SIZE) */
    uint64_t alloc_size;
    uint32_t type_index;
} GuestMemory;

typedef struct GuestBuffer {
    GuestRecord rec;
    VkDeviceMemory memory;
    uint64_t offset;
} GuestBuffer;

typedef struct GuestPipeline {
    GuestRecord rec;
    VkPipelineLayout layout;
    uint32_t set_count;
    uint32_t attr_format, attr_offset, attr_binding, attr_stride;
} GuestPipeline;

/* A zero-filled record of `kind`, held once (by its maker); out of memory is fatal. */
void *vk_guest_record_new(uint32_t kind, size_t size);
/* Stores a record (the map takes the maker's hold) for `handle`. */
void vk_guest_put_record(uint64_t handle, void *record);
/* The record of `kind` stored for `handle`, held once more for the caller (which
 * lets it go with vk_guest_release); null when absent or of another kind. */
void *vk_guest_hold(uint64_t handle, uint32_t kind);
/* The record of `kind` for `handle` without holding it: for the owner's thread. */
void *vk_guest_record(uint64_t handle, uint32_t kind);
/* Lets one hold go; the last frees the record and what it holds. Null is ignored. */
void vk_guest_release(void *record);
/* Removes `handle` from the map and lets the map's hold go when it stored a record;
 * every destroy and free calls it, so a handle value the driver gives out again never
 * meets a stale value of another kind. */
void vk_guest_forget(uint64_t handle);
/* Records alive now (for tests). */
uint32_t vk_guest_records_alive(void);

/* ---- Pools ---------------------------------------------------------------------------------- */

/* Descriptor sets and command buffers remembered by their pool, so that destroying
 * the pool also forgets their map entries. */
void vk_guest_child(uint64_t pool, uint64_t child);
/* One child freed by the guest: forgotten and no longer the pool's. */
void vk_guest_child_gone(uint64_t pool, uint64_t child);
/* The pool destroyed: every child it still had is forgotten. */
void vk_guest_pool_gone(uint64_t pool);

/* ---- New images ------------------------------------------------------------------------ */

void vk_guest_image_made(VkImage image, VkFormat format);
void vk_guest_image_bound(VkImage image);
void vk_guest_image_gone(VkImage image);
/* With the queue lock held: records and submits the first transition of every
 * ready image, right before the caller's own submission. */
void vk_guest_images_ready(void);
/* The barrier aspect of a format: depth, stencil, both or colour. */
uint32_t vk_guest_aspect(uint32_t format);
/* How `count` ready images split into barrier calls of at most 64: the sizes go to
 * `sizes` (room for `room`), the number of calls is returned. */
uint32_t vk_guest_barrier_batches(uint32_t count, uint32_t *sizes, uint32_t room);
/* Entries in the made and ready lists (for tests). */
uint32_t vk_guest_made_count(void);
uint32_t vk_guest_ready_count(void);

#ifdef __cplusplus
}
#endif
#endif
