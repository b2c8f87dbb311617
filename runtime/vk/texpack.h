/* Texture packs: the game's textures replaced by pictures from the user's mods, in
 * Dolphin's naming (`tex1_WxH[_m]_hash_fmt.png|dds`). Each whole-texture upload from
 * a linear RGBA8 image is re-encoded into the console's texture formats that the packs
 * hold at its size and hashed; a match maps the destination image to the pack file,
 * which a loader thread turns into a Vulkan image, and the game's views of that image
 * are then replaced by views of the pack's. Owns the entry table, the image map and the
 * loader thread. */
#ifndef QUILL_VK_TEXPACK_H
#define QUILL_VK_TEXPACK_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <vulkan/vulkan.h>

#include "vk/guest_map.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { TEXPACK_IDLE = 0, TEXPACK_QUEUED = 1, TEXPACK_READY = 2, TEXPACK_FAILED = 3 };
/* Replacement views kept per entry, one per swizzle the game asks with. */
#define TEXPACK_VIEWS 8
#define TEXPACK_PATH 1200
#define TEXPACK_MAX_LEVELS 16

typedef struct TexpackEntry {
    uint32_t width, height;
    uint64_t hash;
    uint32_t format; /* the console's texture format, 0..6 */
    char path[TEXPACK_PATH];
    VkImage image;
    VkDeviceMemory memory;
    VkFormat vk_format;
    uint32_t levels;
    uint32_t view_count;
    VkImageView views[TEXPACK_VIEWS];
    VkComponentMapping swizzles[TEXPACK_VIEWS];
    int32_t state; /* changed atomically */
    uint8_t logged;
} TexpackEntry;

/* A picture with its levels back to back, as the loader uploads it. */
typedef struct TexpackPicture {
    uint8_t *data; /* malloc'd; the caller frees it */
    size_t size;
    uint32_t width, height, levels;
    VkFormat format;
} TexpackPicture;

/* ---- The hooks of the guest's calls ---------------------------------------------- */

/* Indexes the packs once; callers that come while it runs wait for it. */
void vk_texpack_init(void);
/* A copy from a linear image into an optimal one, with its first region. */
void vk_texpack_upload(GuestImage *src, GuestImage *dst, const VkImageCopy *region);
/* The guest destroys the image: its replacement is released. */
void vk_texpack_image_gone(GuestImage *image);
/* The pack's view in place of the guest view `view`, or null. */
VkImageView vk_texpack_view(uint64_t view);

/* ---- Inside, open for tests ------------------------------------------------------ */

void texpack_request(int32_t index);
/* Parses a pack file's name; false when it is not one that can match. */
bool texpack_parse_name(const char *name, uint32_t *width, uint32_t *height, uint64_t *hash,
                        uint32_t *format);
/* Bytes of a texture of the console's `format` (0..6) padded to whole blocks; 0 for others. */
size_t wii_tex_size(uint32_t format, uint32_t width, uint32_t height);
/* RGBA8 pixels into the console's `format`; `out` holds wii_tex_size bytes. */
void wii_tex_encode(uint32_t format, const uint8_t *rgba, uint32_t width, uint32_t height, uint8_t *out);
/* XXH64, seed 0. */
uint64_t texpack_xxh64(const void *data, size_t size);
/* A DDS file in memory: its levels, or false with the reason. `bc` tells whether the
 * device takes block-compressed formats, `max_side` its largest 2D image side. */
bool texpack_read_dds(const uint8_t *file, size_t size, bool bc, uint32_t max_side, TexpackPicture *out,
                      const char **error);
/* An RGBA8 picture (taken over) with its box-filtered levels below it, at most 16. */
bool texpack_png_levels(uint8_t *rgba, uint32_t width, uint32_t height, TexpackPicture *out);
/* The indexed entries (stable after vk_texpack_init). */
int32_t texpack_entry_count(void);
TexpackEntry *texpack_entry(int32_t index);
/* The entry an image is mapped to, or -1. */
int32_t texpack_mapped(const GuestImage *image);

#ifdef __cplusplus
}
#endif
#endif
