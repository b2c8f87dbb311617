/*
 * Matches whole-image texture uploads against an index of pack files and hands out replacement
 * views for the images that matched. Indexing runs once and fills the entry table, which then
 * stays at its size. An upload hashes its pixels in the console's formats, queues the matching
 * entry for the loader thread and maps the destination image to it. A view request follows that
 * mapping and gets a replacement only once the loader has published the entry as ready. The map
 * mutex guards the image map and the cached views, the queue mutex guards the queue, and an
 * entry's state passes between threads atomically.
 */
#include "vk/texpack.h"

#include "vk/device.h"

#include "bytes.h"
#include "crash.h"
#include "env.h"
#include "file_read.h"
#include "log.h"
#include "plat.h"
#include "png.h"
#include "settings.h"
#include "ui/mods.h"

#include <xxhash.h>

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

// Sections: index, image map, loader, console texture formats, DDS and PNG levels,
// entries and requests, upload matching, views.

namespace {

// Moves whenever scan_folder grows it, so a pointer to an entry holds only after the last folder
// has been scanned.
TexpackEntry *s_entries;
int32_t s_count, s_capacity;
std::once_flag s_indexed;
// Set once indexing has ended: the table is read without a lock only after it.
std::atomic<bool> s_index_done;

// Tied to the shift in map_home, which yields 12 bits, 0 to 4095. A change to one needs a change
// to the other.
constexpr uint32_t k_map_slots = 4096;
// Open addressing with linear probing. The key is the address of a GuestImage record, and key 0
// marks an empty slot.
struct MapSlot {
    uint64_t key;
    int32_t entry;
};
MapSlot s_map[k_map_slots];
std::mutex s_map_mutex;

// Plain pthread objects: they have no destructors, which would wait at exit for the
// loader thread that never stops waiting.
pthread_mutex_t s_queue_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t s_queue_cv = PTHREAD_COND_INITIALIZER;
// Indices into s_entries, oldest first. The length, the capacity and the started flag below are
// touched only under s_queue_mutex.
int32_t *s_queue;
uint32_t s_queue_len, s_queue_cap;
bool s_loader_started;

// Bits per pixel, then the width and height in pixels of one block.
struct Block {
    uint32_t bits, bw, bh;
};
// Indexed by the format number that ends a pack file's name. The first six kinds of block take 32
// bytes, for example 4 * 8 * 8 / 8, and the last takes 32 * 4 * 4 / 8 = 64.
constexpr Block k_blocks[7] = {{4, 8, 8}, {8, 8, 4}, {8, 8, 4}, {16, 4, 4}, {16, 4, 4}, {16, 4, 4}, {32, 4, 4}};

// Needs at least one digit and leaves p on the first character after the number. On failure *out
// is untouched, though p may already have moved into the digits.
bool parse_u32(const char *&p, uint32_t *out) {
    if (*p < '0' || *p > '9') return false;
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (uint64_t)(*p++ - '0');
        // Tested after each digit, so v can't wrap its 64 bits however long the number is.
        // 4294967295 passes and 4294967296 fails.
        if (v > 0xFFFFFFFFu) return false;
    }
    *out = (uint32_t)v;
    return true;
}

// ---- Index ---------------------------------------------------------------------------

bool entry_known(uint64_t hash, uint32_t w, uint32_t h, uint32_t format) {
    for (int32_t i = 0; i < s_count; i++) {
        const TexpackEntry &e = s_entries[i];
        if (e.hash == hash && e.width == w && e.height == h && e.format == format) return true;
    }
    return false;
}

// False when the table cannot grow: the folder's scan ends.
bool scan_folder(const char *folder, int depth) {
    DIR *dir = opendir(folder);
    if (!dir) return true;
    bool more = true;
    while (struct dirent *d = readdir(dir)) {
        // Also skips "." and "..", without which the recursion would walk the same folders again.
        if (d->d_name[0] == '.') continue;
        char full[TEXPACK_PATH];
        int n = snprintf(full, sizeof full, "%s/%s", folder, d->d_name);
        if (n < 0 || (size_t)n >= sizeof full) continue;  // a cut path would name another file
        uint32_t w, h, format;
        uint64_t hash;
        // The prefix alone decides this branch, so a folder whose name begins with tex1_ is not
        // entered.
        if (strncmp(d->d_name, "tex1_", 5) == 0) {
            if (!texpack_parse_name(d->d_name, &w, &h, &hash, &format)) continue;
            if (entry_known(hash, w, h, format)) continue;
            if (s_count == s_capacity) {
                // Doubling from 256 keeps the number of reallocations small. The old table stays
                // valid when realloc fails, so the entries found so far remain usable.
                int32_t cap = s_capacity ? s_capacity * 2 : 256;
                void *grown = realloc(s_entries, sizeof(TexpackEntry) * (size_t)cap);
                if (!grown) {
                    more = false;
                    break;
                }
                s_entries = (TexpackEntry *)grown;
                s_capacity = cap;
            }
            TexpackEntry &e = s_entries[s_count++];
            // Zero is a meaningful start here: the state is TEXPACK_IDLE, the handles are null and
            // no view is cached.
            memset(&e, 0, sizeof e);
            e.width = w, e.height = h, e.hash = hash, e.format = format;
            // n is below TEXPACK_PATH by the check above, so the copy with its terminator fits.
            memcpy(e.path, full, (size_t)n + 1);
            continue;
        }
        bool is_dir = d->d_type == DT_DIR;
        // Some file systems don't report a type in readdir, and then only stat can tell a folder.
        if (d->d_type == DT_UNKNOWN) {
            struct stat st;
            is_dir = stat(full, &st) == 0 && S_ISDIR(st.st_mode);
        }
        // Folders are read down to depth 9 below the root at depth 0, which bounds the recursion
        // and the number of directories open at once.
        if (is_dir && depth < 9 && !scan_folder(full, depth + 1)) {
            more = false;
            break;
        }
    }
    closedir(dir);
    return more;
}

void index_packs() {
    // Static to keep 17600 bytes off the stack. The single run under call_once means that no two
    // threads share it.
    static char roots[16][1100];
    int n = mods_texture_roots(roots, 16);
    for (int i = 0; i < n; i++) {
        int32_t before = s_count;
        scan_folder(roots[i], 0);
        rt_log("[texpack] %s: %d textures for Dolphin (of formats this can match: I4, I8, IA4, IA8, RGB565, "
               "RGB5A3, RGBA8)\n",
               roots[i], s_count - before);
    }
    // Must follow the scan of all roots: a request starts the loader thread, which uses s_entries
    // without a lock, and a later realloc would move the table under it.
    if (s_count > 0 && g_settings.texpack_prefetch) {
        rt_log("[texpack] loading all %d at the start (Load texture packs at start)\n", s_count);
        for (int32_t i = 0; i < s_count; i++) texpack_request(i);
    }
}

void index_packs_once() {
    index_packs();
    // The release store pairs with the acquire loads in vk_texpack_view and vk_texpack_image_gone,
    // so a thread that sees true also sees the finished table and its count.
    s_index_done.store(true, std::memory_order_release);
}

// ---- Image map ------------------------------------------------------------------------------

uint32_t map_home(uint64_t key) { return (uint32_t)(((key >> 4) * 0x9E3779B97F4A7C15ull) >> 52); }

// The caller holds s_map_mutex, as for the other map functions. An existing key is overwritten in
// place, so an image has at most one mapping.
void map_insert(uint64_t key, int32_t entry) {
    uint32_t i = map_home(key);
    for (uint32_t probes = 0; probes < k_map_slots; probes++, i = (i + 1) % k_map_slots) {
        if (s_map[i].key == key || s_map[i].key == 0) {
            s_map[i] = {key, entry};
            return;
        }
    }
    // Every slot full: the new mapping is dropped and the game's texture stays.
}

int32_t map_find(uint64_t key) {
    uint32_t i = map_home(key);
    for (uint32_t probes = 0; probes < k_map_slots; probes++, i = (i + 1) % k_map_slots) {
        if (s_map[i].key == key) return s_map[i].entry;
        // An empty slot ends the search, because an insert would have used it before probing
        // further. map_remove has to preserve this.
        if (s_map[i].key == 0) return -1;
    }
    return -1;
}

void map_remove(uint64_t key) {
    uint32_t i = map_home(key);
    uint32_t probes = 0;
    for (; probes < k_map_slots; probes++, i = (i + 1) % k_map_slots) {
        if (s_map[i].key == key) break;
        if (s_map[i].key == 0) return;
    }
    if (probes == k_map_slots) return;
    // Emptying the slot is not enough. With A in slot 5 and B, whose home is also 5, in slot 6,
    // map_find would stop at the empty slot 5 and miss B. The loop empties slot 6 and the insert
    // puts B into slot 5.
    s_map[i].key = 0;
    // The run after the hole is put back, so that no later key is cut off from its home.
    for (uint32_t j = (i + 1) % k_map_slots, n = 0; n < k_map_slots && s_map[j].key; n++, j = (j + 1) % k_map_slots) {
        MapSlot moved = s_map[j];
        // Emptied before the insert, otherwise the key could end up in an earlier slot while its
        // old copy stayed behind.
        s_map[j].key = 0;
        map_insert(moved.key, moved.entry);
    }
}

// ---- Loader -----------------------------------------------------------------------------------

bool read_dds_file(const char *path, TexpackPicture *pic, const char **error) {
    size_t size = 0;
    uint8_t *bytes = (uint8_t *)file_read_all(path, &size);
    if (!bytes) {
        *error = "can't be read";
        return false;
    }
    bool ok = texpack_read_dds(bytes, size, g_vk.features.textureCompressionBC,
                               g_vk.props.limits.maxImageDimension2D, pic, error);
    // The levels were copied out by texpack_read_dds, so the picture doesn't point into the file's
    // bytes.
    free(bytes);
    return ok;
}

// Makes the entry's image from the picture's levels; false (the picture kept for the
// caller to free) when the device refuses the image or its memory.
bool load_to_image(TexpackEntry *e, const TexpackPicture *pic, const char **error) {
    VkImageCreateInfo ii = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = pic->format;
    ii.extent = {pic->width, pic->height, 1};
    ii.mipLevels = pic->levels;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkImage img = VK_NULL_HANDLE;
    if (vkCreateImage(g_vk.dev, &ii, NULL, &img) != VK_SUCCESS) {
        *error = "the GPU can't make an image of it";
        return false;
    }
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(g_vk.dev, img, &req);
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = req.size;
    int32_t type = vk_mem_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
    VkDeviceMemory mem = VK_NULL_HANDLE;
    // The comma expression sets the type index only after the test for a negative type, so an
    // unsuitable memory type takes the same way out as a failed allocation.
    if (type < 0 || (ai.memoryTypeIndex = (uint32_t)type, vkAllocateMemory(g_vk.dev, &ai, NULL, &mem)) != VK_SUCCESS) {
        vkDestroyImage(g_vk.dev, img, NULL);
        *error = "the GPU has no memory left for it";
        return false;
    }
    VK_CHECK(vkBindImageMemory(g_vk.dev, img, mem, 0));

    VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = pic->size;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    VkBuffer buf = VK_NULL_HANDLE;
    VkDeviceMemory buf_mem = VK_NULL_HANDLE;
    // From here a failure has to undo the image and its memory as well. The entry is written only
    // at the very end, so a failed load leaves no dead handles in it.
    bool staged = vkCreateBuffer(g_vk.dev, &bi, NULL, &buf) == VK_SUCCESS;
    if (staged) {
        VkMemoryRequirements breq;
        vkGetBufferMemoryRequirements(g_vk.dev, buf, &breq);
        int32_t btype = vk_mem_type(breq.memoryTypeBits,
                                    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, 0);
        VkMemoryAllocateInfo bai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        bai.allocationSize = breq.size;
        bai.memoryTypeIndex = (uint32_t)btype;
        // btype is tested before the allocation, so the cast of a negative value above is never
        // used.
        staged = btype >= 0 && vkAllocateMemory(g_vk.dev, &bai, NULL, &buf_mem) == VK_SUCCESS;
    }
    if (!staged) {
        if (buf) vkDestroyBuffer(g_vk.dev, buf, NULL);
        vkDestroyImage(g_vk.dev, img, NULL);
        vkFreeMemory(g_vk.dev, mem, NULL);
        *error = "the GPU has no memory left for it";
        return false;
    }
    VK_CHECK(vkBindBufferMemory(g_vk.dev, buf, buf_mem, 0));
    void *mapped = NULL;
    VK_CHECK(vkMapMemory(g_vk.dev, buf_mem, 0, VK_WHOLE_SIZE, 0, &mapped));
    // The memory is host coherent, so the write needs no flush before the copy is submitted.
    memcpy(mapped, pic->data, pic->size);
    vkUnmapMemory(g_vk.dev, buf_mem);

    // The shared one-shot path submits under the queue lock and waits for its fence.
    VkCommandBuffer cb = vk_once_begin();
    VkImageMemoryBarrier b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    // Starting from UNDEFINED discards the contents, which is fine for a new image that the copy
    // fills completely.
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = img;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, pic->levels, 0, 1};
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, NULL, 0, NULL,
                         1, &b);
    // Both makers of pictures cap the levels at TEXPACK_MAX_LEVELS, which keeps the loop inside
    // this array. The zeroed row length and image height tell Vulkan that the rows are tightly
    // packed.
    VkBufferImageCopy regions[TEXPACK_MAX_LEVELS] = {};
    uint64_t at = 0;
    bool block = pic->format != VK_FORMAT_R8G8B8A8_UNORM && pic->format != VK_FORMAT_B8G8R8A8_UNORM;
    uint32_t unit = 4;
    // BC1 and BC4 take 8 bytes for a 4x4 block, the other compressed formats 16.
    if (block) unit = (pic->format == VK_FORMAT_BC1_RGBA_UNORM_BLOCK || pic->format == VK_FORMAT_BC1_RGBA_SRGB_BLOCK ||
                       pic->format == VK_FORMAT_BC4_UNORM_BLOCK) ? 8 : 16;
    for (uint32_t i = 0; i < pic->levels; i++) {
        uint32_t w = pic->width >> i ? pic->width >> i : 1, h = pic->height >> i ? pic->height >> i : 1;
        regions[i].bufferOffset = at;
        regions[i].imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i, 0, 1};
        regions[i].imageExtent = {w, h, 1};
        // Must agree with how the picture's maker packed the levels. An 8x8 BC1 picture has level
        // 0 at 0 with 32 bytes, level 1 at 32 with 8 and level 2 at 40, since a side below 4 still
        // takes a whole block.
        at += block ? (uint64_t)unit * ((w + 3) / 4) * ((h + 3) / 4) : (uint64_t)w * h * 4;
    }
    vkCmdCopyBufferToImage(cb, buf, img, VK_IMAGE_LAYOUT_GENERAL, pic->levels, regions);
    // The layout stays GENERAL on both sides. This barrier makes the copied texels visible to
    // shader reads in later commands.
    b.oldLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, NULL, 0, NULL,
                         1, &b);
    vk_once_end(cb);
    // The copy has finished by the time vk_once_end returns, so nothing on the GPU reads the
    // staging buffer any more.
    vkDestroyBuffer(g_vk.dev, buf, NULL);
    vkFreeMemory(g_vk.dev, buf_mem, NULL);
    e->image = img;
    e->memory = mem;
    e->vk_format = pic->format;
    e->levels = pic->levels;
    return true;
}

// Runs on the loader thread with no lock held. The entry is in state QUEUED meanwhile, and readers
// leave its image fields alone until the state becomes READY.
void load_entry(TexpackEntry *e) {
    uint64_t start = plat_now_ns();
    TexpackPicture pic = {};
    const char *error = NULL;
    char png_error[200] = "";
    size_t len = strlen(e->path);
    bool ok;
    if (len >= 5 && strcmp(e->path + len - 4, ".dds") == 0) {
        ok = read_dds_file(e->path, &pic, &error);
    } else {
        uint32_t w = 0, h = 0;
        uint8_t *rgba = png_load(e->path, &w, &h, png_error, sizeof png_error);
        // Points into the local buffer, so the text lasts until the log line below.
        error = png_error;
        if (rgba && w > g_vk.props.limits.maxImageDimension2D) {
            free(rgba);
            rgba = NULL;
            error = "is larger than this GPU's images";
        } else if (rgba && h > g_vk.props.limits.maxImageDimension2D) {
            free(rgba);
            rgba = NULL;
            error = "is larger than this GPU's images";
        }
        ok = rgba != NULL;
        // texpack_png_levels takes over rgba and frees it even when it fails, so there is nothing
        // to release on this path.
        if (ok && !texpack_png_levels(rgba, w, h, &pic)) {
            __atomic_store_n(&e->state, TEXPACK_FAILED, __ATOMIC_RELEASE);  // memory short: no line
            return;
        }
    }
    if (ok) ok = load_to_image(e, &pic, &error);
    // Reached on success and failure alike. The data is null when no picture was made, and free
    // accepts that.
    free(pic.data);
    if (!ok) {
        rt_log("[texpack] %s: %s\n", e->path, error ? error : "");
        // Final for this entry: texpack_request only takes entries out of IDLE, so a bad file is
        // logged once and not tried again.
        __atomic_exchange_n(&e->state, TEXPACK_FAILED, __ATOMIC_ACQ_REL);
        return;
    }
    rt_log("[texpack] %s: %ux%u, %u levels (Vulkan format %d), ready in %.1f ms\n", e->path, pic.width, pic.height,
           pic.levels, (int)pic.format, (double)(plat_now_ns() - start) / 1e6);
    // Comes after load_to_image has filled the image, format and level count, and pairs with the
    // acquire load in vk_texpack_view, which reads them.
    __atomic_exchange_n(&e->state, TEXPACK_READY, __ATOMIC_ACQ_REL);
}

void *texpack_loader_main(void *) {
    for (;;) {
        int32_t index;
        pthread_mutex_lock(&s_queue_mutex);
        while (s_queue_len == 0) pthread_cond_wait(&s_queue_cv, &s_queue_mutex);
        index = s_queue[0];
        // The length drops first and then gives the number of indices to move. With {7, 3, 9}, 7
        // is taken and 8 bytes move down, leaving {3, 9}.
        memmove(s_queue, s_queue + 1, sizeof(int32_t) * --s_queue_len);
        // Unlocked before the load, so requests from other threads don't wait for file reads and
        // GPU copies.
        pthread_mutex_unlock(&s_queue_mutex);
        load_entry(&s_entries[index]);
    }
    return NULL;
}

}  // namespace

// ---- Console texture formats -----------------------------------------------------------

bool texpack_parse_name(const char *name, uint32_t *width, uint32_t *height, uint64_t *hash, uint32_t *format) {
    if (strncmp(name, "tex1_", 5) != 0) return false;
    const char *p = name + 5;
    uint32_t w, h, f;
    if (!parse_u32(p, &w) || *p++ != 'x' || !parse_u32(p, &h)) return false;
    // Steps over "_m" only and leaves the second underscore for the check that follows, so both
    // forms of the name share the rest of the code.
    if (p[0] == '_' && p[1] == 'm' && p[2] == '_') p += 2;
    if (*p++ != '_') return false;
    uint64_t v = 0;
    // Exactly 16 lower-case hex digits. A name that ends early fails on its terminator, so the
    // loop doesn't read past it.
    for (int i = 0; i < 16; i++, p++) {
        int d = *p >= '0' && *p <= '9' ? *p - '0' : *p >= 'a' && *p <= 'f' ? *p - 'a' + 10 : -1;
        if (d < 0) return false;
        v = v << 4 | (uint64_t)d;
    }
    // The limit of 6 is what lets other code index the seven-element format tables without a
    // check.
    if (*p++ != '_' || !parse_u32(p, &f) || f > 6) return false;
    // Compares all that is left, so anything between the format number and the extension makes the
    // name fail.
    if (strcmp(p, ".png") != 0 && strcmp(p, ".dds") != 0) return false;
    *width = w, *height = h, *hash = v, *format = f;
    return true;
}

size_t wii_tex_size(uint32_t format, uint32_t width, uint32_t height) {
    if (format > 6) return 0;
    const Block &b = k_blocks[format];
    // Rounds each side up to whole blocks, in 64 bits so that the addition can't wrap. A 10x5
    // texture of format 0 becomes 16x8 and takes 128 * 4 / 8 = 64 bytes.
    uint64_t w = ((uint64_t)width + b.bw - 1) / b.bw * b.bw, h = ((uint64_t)height + b.bh - 1) / b.bh * b.bh;
    return (size_t)(w * h * b.bits / 8);
}

// Walks the picture block by block, left to right and then down, gathering each block's pixels in
// px before packing them. Pixels past the right or bottom edge count as zero in all four channels,
// which affects the hash of sizes that aren't whole blocks.
void wii_tex_encode(uint32_t format, const uint8_t *rgba, uint32_t width, uint32_t height, uint8_t *out) {
    if (format > 6) return;
    const Block &b = k_blocks[format];
    uint8_t *o = out;
    for (uint32_t by = 0; by < height; by += b.bh) {
        for (uint32_t bx = 0; bx < width; bx += b.bw) {
            // Room for the largest block, 8x8. Smaller blocks fill only the front.
            uint8_t px[64][4];
            for (uint32_t y = 0; y < b.bh; y++)
                for (uint32_t x = 0; x < b.bw; x++) {
                    uint8_t *d = px[y * b.bw + x];
                    if (bx + x < width && by + y < height)
                        memcpy(d, rgba + ((size_t)(by + y) * width + bx + x) * 4, 4);
                    else
                        memset(d, 0, 4);
                }
            uint32_t n = b.bw * b.bh;
            for (uint32_t i = 0; i < n; i++) {
                const uint8_t *c = px[i];
                uint16_t v;
                switch (format) {
                case 0:
                    // Two pixels share a byte, the even one in the high half. Reds 0xA7 and 0x3C
                    // give 0xA3. The plain assignment clears the byte before the odd pixel is
                    // or'ed in.
                    if (i % 2 == 0) *o = (uint8_t)(c[0] >> 4 << 4);
                    else *o++ |= c[0] >> 4;
                    break;
                case 1: *o++ = c[0]; break;
                case 2: *o++ = (uint8_t)((c[3] & 0xF0) | (c[0] >> 4)); break;
                case 3: *o++ = c[3], *o++ = c[0]; break;
                case 4:
                    // Five, six and five bits. Red 255, green 128, blue 0 gives 0xF800 | 0x0400 =
                    // 0xFC00, stored high byte first.
                    v = (uint16_t)((c[0] >> 3) << 11 | (c[1] >> 2) << 5 | (c[2] >> 3));
                    wr_be16(o, v), o += 2;
                    break;
                case 5:
                    // The top bit tells two layouts apart. Opaque pixels set it and keep five bits
                    // a channel: (255, 128, 0) gives 0xFE00. Others keep three bits of alpha and
                    // four a channel: the same colour at alpha 128 gives 0x4F80. An alpha of 254
                    // already takes the second form.
                    if (c[3] == 255) v = (uint16_t)(0x8000 | (c[0] >> 3) << 10 | (c[1] >> 3) << 5 | (c[2] >> 3));
                    else v = (uint16_t)((c[3] >> 5) << 12 | (c[0] >> 4) << 8 | (c[1] >> 4) << 4 | (c[2] >> 4));
                    wr_be16(o, v), o += 2;
                    break;
                case 6:
                    // A block is split in two halves: 32 bytes of alpha and red pairs, then 32
                    // bytes of green and blue pairs. o stays at the block's start during the loop
                    // and is moved past both halves afterwards.
                    o[i * 2] = c[3], o[i * 2 + 1] = c[0];
                    o[32 + i * 2] = c[1], o[32 + i * 2 + 1] = c[2];
                    break;
                }
            }
            if (format == 6) o += 64;
        }
    }
}

uint64_t texpack_xxh64(const void *data, size_t size) { return XXH64(data, size, 0); }

// ---- DDS and PNG levels -----------------------------------------------------------------

bool texpack_read_dds(const uint8_t *f, size_t size, bool bc, uint32_t max_side, TexpackPicture *out,
                      const char **error) {
    *out = {};
    // The minimum covers each header field read below, up to the four bytes at offset 128 that
    // only the DX10 form uses.
    if (size < 149 || size > 1073741823) return *error = "can't be read", false;
    if (memcmp(f, "DDS ", 4) != 0) return *error = "not a DDS", false;
    uint32_t height = rd_le32(f + 12), width = rd_le32(f + 16), mips = rd_le32(f + 28);
    uint32_t flags = rd_le32(f + 80), bits = rd_le32(f + 88), red = rd_le32(f + 92);
    const uint8_t *cc = f + 84;
    // A count of zero is taken as a file with just its main level.
    if (mips == 0) mips = 1;
    size_t start = 128;
    VkFormat fmt = VK_FORMAT_UNDEFINED;
    uint32_t unit = 0;  // bytes of a 4x4 block, or 0 for 4 bytes a pixel
    auto is = [&](const char *s) { return memcmp(cc, s, 4) == 0; };
    if (is("DXT1")) fmt = VK_FORMAT_BC1_RGBA_UNORM_BLOCK, unit = 8;
    else if (is("DXT3")) fmt = VK_FORMAT_BC2_UNORM_BLOCK, unit = 16;
    else if (is("DXT5")) fmt = VK_FORMAT_BC3_UNORM_BLOCK, unit = 16;
    else if (is("ATI2") || is("BC5U")) fmt = VK_FORMAT_BC5_UNORM_BLOCK, unit = 16;
    else if (is("DX10")) {
        // The DX10 form has 20 more bytes of header before the pixels.
        start = 148;
        struct {
            uint32_t dxgi;
            VkFormat fmt;
            uint32_t unit;
        } static const k_dx10[] = {
            {28, VK_FORMAT_R8G8B8A8_UNORM, 0}, {71, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 8},
            {72, VK_FORMAT_BC1_RGBA_SRGB_BLOCK, 8}, {74, VK_FORMAT_BC2_UNORM_BLOCK, 16},
            {77, VK_FORMAT_BC3_UNORM_BLOCK, 16}, {78, VK_FORMAT_BC3_SRGB_BLOCK, 16},
            {80, VK_FORMAT_BC4_UNORM_BLOCK, 8}, {83, VK_FORMAT_BC5_UNORM_BLOCK, 16},
            {87, VK_FORMAT_B8G8R8A8_UNORM, 0}, {95, VK_FORMAT_BC6H_UFLOAT_BLOCK, 16},
            {98, VK_FORMAT_BC7_UNORM_BLOCK, 16}, {99, VK_FORMAT_BC7_SRGB_BLOCK, 16},
        };
        // A number that isn't in the table leaves fmt undefined, and the check further down turns
        // the file away.
        uint32_t dxgi = rd_le32(f + 128);
        for (const auto &k : k_dx10)
            if (k.dxgi == dxgi) fmt = k.fmt, unit = k.unit;
    } else if ((flags & 0x40) && bits == 32) {
        // The red mask tells the byte order: 0xFF means red is the first byte in memory.
        fmt = red == 0xFF ? VK_FORMAT_R8G8B8A8_UNORM : VK_FORMAT_B8G8R8A8_UNORM;
    }
    if (fmt == VK_FORMAT_UNDEFINED) return *error = "a DDS of a kind this doesn't read", false;
    if (unit && !bc) return *error = "compressed (BC), which this GPU doesn't take", false;
    if (width == 0 || height == 0) return *error = "has no size", false;
    if (width > max_side || height > max_side) return *error = "is larger than this GPU's images", false;
    // Counts the halvings of the longer side down to 1. A 64x16 picture has 7 levels.
    uint32_t chain = 1;
    for (uint32_t s = width > height ? width : height; s > 1; s >>= 1) chain++;
    if (mips > chain) return *error = "claims more levels than its size has", false;
    // Comes after the check of the claim, so a very large picture with an honest count is
    // shortened rather than refused.
    if (mips > TEXPACK_MAX_LEVELS) mips = TEXPACK_MAX_LEVELS;
    uint64_t total = 0;
    uint32_t levels = 0;
    // Keeps the levels that are wholly in the file and stops at the first that isn't. An 8x8 DXT1
    // file claiming 4 levels with only 40 bytes of pixels keeps two, of 32 and 8 bytes.
    for (; levels < mips; levels++) {
        uint64_t w = width >> levels ? width >> levels : 1, h = height >> levels ? height >> levels : 1;
        uint64_t bytes = unit ? (uint64_t)unit * ((w + 3) / 4) * ((h + 3) / 4) : w * h * 4;
        if (!bytes_fit(size, start, total + bytes)) break;
        total += bytes;
    }
    if (levels == 0) return *error = "cut short", false;
    out->data = (uint8_t *)malloc((size_t)total);
    if (!out->data) return *error = "can't be read", false;
    // A copy, so the caller may free the file's bytes at once.
    memcpy(out->data, f + start, (size_t)total);
    out->size = (size_t)total;
    out->width = width, out->height = height, out->levels = levels, out->format = fmt;
    return true;
}

// Each level is made from the one before it inside a single allocation, which *out then owns. rgba
// is freed on both outcomes, so the caller must not touch it afterwards.
bool texpack_png_levels(uint8_t *rgba, uint32_t width, uint32_t height, TexpackPicture *out) {
    *out = {};
    uint32_t levels = 1;
    for (uint32_t s = width > height ? width : height; s > 1; s >>= 1) levels++;
    if (levels > TEXPACK_MAX_LEVELS) levels = TEXPACK_MAX_LEVELS;
    uint64_t total = 0;
    for (uint32_t i = 0; i < levels; i++) {
        uint64_t w = width >> i ? width >> i : 1, h = height >> i ? height >> i : 1;
        total += w * h * 4;
    }
    uint8_t *data = (uint8_t *)malloc((size_t)total);
    if (!data) {
        free(rgba);
        return false;
    }
    memcpy(data, rgba, (size_t)width * height * 4);
    free(rgba);
    uint8_t *src = data;
    uint32_t sw = width, sh = height;
    for (uint32_t i = 1; i < levels; i++) {
        uint32_t w = width >> i ? width >> i : 1, h = height >> i ? height >> i : 1;
        // The next level begins right after the source level, the tight packing that load_to_image
        // computes its offsets from.
        uint8_t *dst = src + (size_t)sw * sh * 4;
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++) {
                // The clamp matters once a side has reached 1: going from 4x1 to 2x1, y0 and y1
                // are both row 0, which then counts twice and keeps the average right.
                uint32_t x0 = 2 * x < sw ? 2 * x : sw - 1, x1 = 2 * x + 1 < sw ? 2 * x + 1 : sw - 1;
                uint32_t y0 = 2 * y < sh ? 2 * y : sh - 1, y1 = 2 * y + 1 < sh ? 2 * y + 1 : sh - 1;
                for (int c = 0; c < 4; c++) {
                    uint32_t s = src[((size_t)y0 * sw + x0) * 4 + c] + src[((size_t)y0 * sw + x1) * 4 + c] +
                                 src[((size_t)y1 * sw + x0) * 4 + c] + src[((size_t)y1 * sw + x1) * 4 + c];
                    // Adding 2 rounds to nearest: samples 0, 0, 1 and 1 give (2 + 2) / 4 = 1
                    // rather than 0. The sum is at most 1020, far from overflowing.
                    dst[((size_t)y * w + x) * 4 + c] = (uint8_t)((s + 2) / 4);
                }
            }
        src = dst, sw = w, sh = h;
    }
    out->data = data, out->size = (size_t)total;
    out->width = width, out->height = height, out->levels = levels, out->format = VK_FORMAT_R8G8B8A8_UNORM;
    return true;
}

// ---- Entries and requests -----------------------------------------------------------------

int32_t texpack_entry_count(void) { return s_count; }
// The pointer stays good once indexing has ended, as the table no longer moves. An index out of
// range gives null.
TexpackEntry *texpack_entry(int32_t index) { return index >= 0 && index < s_count ? &s_entries[index] : NULL; }

int32_t texpack_mapped(const GuestImage *image) {
    std::lock_guard<std::mutex> lock(s_map_mutex);
    return map_find((uint64_t)(uintptr_t)image);
}

void vk_texpack_init(void) { std::call_once(s_indexed, index_packs_once); }

// Puts an entry on the loader's queue at most once. Repeated calls, and calls for an entry that is
// loading, ready or failed, return without effect.
void texpack_request(int32_t index) {
    if (index < 0 || index >= s_count) return;
    int32_t idle = TEXPACK_IDLE;
    // The swap from IDLE to QUEUED picks a single winner when several threads ask for the same
    // entry.
    if (!__atomic_compare_exchange_n(&s_entries[index].state, &idle, TEXPACK_QUEUED, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE))
        return;
    pthread_mutex_lock(&s_queue_mutex);
    // The thread is made at the first request, under the queue mutex so that two callers can't
    // both make one. If creation fails the flag stays false, the index still waits in the queue,
    // and the next new request tries again.
    if (!s_loader_started) {
        pthread_t t;
        if (pthread_create(&t, NULL, texpack_loader_main, NULL) == 0) {
            pthread_detach(t);
            s_loader_started = true;
        }
    }
    if (s_queue_len == s_queue_cap) {
        uint32_t cap = s_queue_cap ? s_queue_cap * 2 : 64;
        void *grown = realloc(s_queue, sizeof(int32_t) * cap);
        if (!grown) {
            fprintf(stderr, "FATAL: out of memory\n");
            rt_fatal_trace();
        }
        s_queue = (int32_t *)grown;
        s_queue_cap = cap;
    }
    s_queue[s_queue_len++] = index;
    // One signal is enough, since a single thread waits on this condition.
    pthread_cond_signal(&s_queue_cv);
    pthread_mutex_unlock(&s_queue_mutex);
}

// ---- Upload matching ---------------------------------------------------------------------

void vk_texpack_upload(GuestImage *src, GuestImage *dst, const VkImageCopy *r) {
    // Indexes at the first upload if nothing did so earlier. The table reads below depend on it
    // having finished.
    vk_texpack_init();
    if (s_count == 0 || !src || !dst || !r) return;
    {
        std::lock_guard<std::mutex> lock(s_map_mutex);
        // Done before the checks that may return: any copy into dst changes its contents, so an
        // older match no longer holds even when the new copy can't be matched.
        map_remove((uint64_t)(uintptr_t)dst);
    }
    // Only a copy that fills the whole of level 0 from an RGBA8 source can be hashed as a complete
    // texture.
    if (r->srcOffset.x || r->srcOffset.y || r->dstOffset.x || r->dstOffset.y || r->dstSubresource.mipLevel ||
        r->extent.width != dst->width || r->extent.height != dst->height || src->format != VK_FORMAT_R8G8B8A8_UNORM)
        return;
    uint32_t w = dst->width, h = dst->height;
    // Marks the formats that the packs hold at this size, so that no time goes into encoding and
    // hashing for formats that couldn't match.
    bool formats[7] = {};
    bool any = false;
    for (int32_t i = 0; i < s_count; i++)
        if (s_entries[i].width == w && s_entries[i].height == h) formats[s_entries[i].format] = any = true;
    if (!any || w == 0 || h == 0) return;

    // Holds the memory record while its pixels are read. Each break in the block below still
    // reaches the release.
    auto *m = (GuestMemory *)vk_guest_hold((uint64_t)src->memory, GUEST_KIND_MEMORY);
    if (!m) return;
    uint8_t *picture = NULL, *encoded = NULL;
    do {
        // The second test keeps the unsigned subtraction below from wrapping.
        if (!m->ptr || src->memory_offset < m->offset) break;
        VkImageSubresource sub = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
        VkSubresourceLayout layout;
        vkGetImageSubresourceLayout(g_vk.dev, src->image, &sub, &layout);
        // The rows must lie inside what the guest mapped.
        uint64_t from = src->memory_offset - m->offset + layout.offset, last;
        // The last row needs only its pixels, not a full pitch. For 100x50 at a pitch of 512 the
        // span is 512 * 49 + 400 = 25488 bytes. The checked arithmetic turns an overflow into a
        // skipped match.
        if (!size_mul(layout.rowPitch, h - 1, &last) || !size_add(last, (uint64_t)w * 4, &last) ||
            !bytes_fit(m->size, from, last) || layout.rowPitch < (uint64_t)w * 4)
            break;
        picture = (uint8_t *)malloc((size_t)w * h * 4);
        // One buffer sized for the largest wanted format serves each attempt in turn.
        size_t biggest = 0;
        for (uint32_t f = 0; f < 7; f++)
            if (formats[f] && wii_tex_size(f, w, h) > biggest) biggest = wii_tex_size(f, w, h);
        encoded = (uint8_t *)malloc(biggest);
        if (!picture || !encoded) break;
        const uint8_t *pixels = (const uint8_t *)m->ptr + from;
        // Drops the padding between rows, as the encoder expects pixels packed at width * 4. With
        // its own copy the rest can run after the guest's memory is released.
        for (uint32_t y = 0; y < h; y++) memcpy(picture + (size_t)y * w * 4, pixels + y * layout.rowPitch, (size_t)w * 4);
    } while (0);
    vk_guest_release(m);
    // Any break above leaves at least one of the two null, so this covers each early exit, and
    // free accepts the null one.
    if (!picture || !encoded) {
        free(picture);
        free(encoded);
        return;
    }
    // Read from the environment once. When set, the hash of each attempted format is logged, which
    // shows what name a pack file would need.
    static const bool see = env_defined("VXRECOMP_TEXPACK_SEE");
    int32_t match = -1;
    for (uint32_t f = 0; f < 7 && match < 0; f++) {
        if (!formats[f]) continue;
        size_t n = wii_tex_size(f, w, h);
        memset(encoded, 0, n);
        wii_tex_encode(f, picture, w, h, encoded);
        uint64_t hash = texpack_xxh64(encoded, n);
        if (see)
            rt_log("[texpack] a %ux%u copy as format %d: %016llx (pixel 0: %02x %02x %02x %02x)\n", w, h, (int)f,
                   (unsigned long long)hash, picture[0], picture[1], picture[2], picture[3]);
        // The size and format are compared along with the hash, and the lowest matching format
        // number wins.
        for (int32_t i = 0; i < s_count && match < 0; i++) {
            const TexpackEntry &e = s_entries[i];
            if (e.hash == hash && e.format == f && e.width == w && e.height == h) match = i;
        }
    }
    free(picture);
    free(encoded);
    if (match < 0) return;
    // Only queues the load. Until it ends, vk_texpack_view finds the entry not ready and returns
    // null, so the game's own texture shows.
    texpack_request(match);
    std::lock_guard<std::mutex> lock(s_map_mutex);
    map_insert((uint64_t)(uintptr_t)dst, match);
    TexpackEntry &e = s_entries[match];
    // Read and set under the map mutex, so the line appears once per entry even when several
    // threads upload the same texture.
    if (!e.logged) {
        e.logged = 1;
        rt_log("[texpack] a %ux%u texture of the game's is %s's\n", w, h, e.path);
    }
}

// ---- Views ------------------------------------------------------------------------------------

VkImageView vk_texpack_view(uint64_t view) {
    // Before indexing has ended no image can be mapped yet.
    if (!s_index_done.load(std::memory_order_acquire) || s_count == 0) return VK_NULL_HANDLE;
    // Holds the view record while its fields are read. The paths after a successful hold all run
    // down to the release at the end.
    auto *v = (GuestImageView *)vk_guest_hold(view, GUEST_KIND_VIEW);
    if (!v) return VK_NULL_HANDLE;
    VkImageView out = VK_NULL_HANDLE;
    if (v->image_rec && v->info.viewType == VK_IMAGE_VIEW_TYPE_2D) {
        // Held through the creation of a view too: it guards the entry's view list, so two threads
        // can't fill the same slot.
        std::lock_guard<std::mutex> lock(s_map_mutex);
        int32_t index = map_find((uint64_t)(uintptr_t)v->image_rec);
        TexpackEntry *e = index >= 0 ? &s_entries[index] : NULL;
        // READY read with acquire makes the loader's writes to the image, format and level count
        // visible here.
        if (e && __atomic_load_n(&e->state, __ATOMIC_ACQUIRE) == TEXPACK_READY) {
            // The swizzle is compared byte by byte, so an identity mapping and one that spells out
            // the same channels take separate slots.
            const VkComponentMapping &want = v->info.components;
            for (uint32_t i = 0; i < e->view_count && !out; i++)
                if (memcmp(&e->swizzles[i], &want, sizeof want) == 0) out = e->views[i];
            // Past the last kept swizzle the game's own view stays: never the wrong channels.
            if (!out && e->view_count < TEXPACK_VIEWS) {
                VkImageViewCreateInfo ci = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
                ci.image = e->image;
                ci.viewType = VK_IMAGE_VIEW_TYPE_2D;
                ci.format = e->vk_format;
                ci.components = want;
                // Covers all of the pack's levels, whatever range the guest's view asked for, as
                // the two images can differ in level count.
                ci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, e->levels, 0, 1};
                VK_CHECK(vkCreateImageView(g_vk.dev, &ci, NULL, &e->views[e->view_count]));
                e->swizzles[e->view_count] = want;
                // The count rises only after both the view and its swizzle are stored. The view
                // stays cached in the entry for later calls.
                out = e->views[e->view_count++];
            }
        }
    }
    vk_guest_release(v);
    return out;
}

// Needed because the map is keyed by address: a later image record at the same address would
// otherwise inherit the mapping. Only the mapping goes. The entry keeps its image and views, so
// the next match of that texture finds them ready.
void vk_texpack_image_gone(GuestImage *image) {
    if (!s_index_done.load(std::memory_order_acquire) || s_count == 0) return;
    std::lock_guard<std::mutex> lock(s_map_mutex);
    map_remove((uint64_t)(uintptr_t)image);
}
