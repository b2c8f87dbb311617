// Resolution scaling. One lock guards the factors, the generation, the pool, the late
// list and every twin field of the guest records; the shown-view cache belongs to the
// thread that shows.
//
// Index: factors | state | formats | twins | copies | shown view | frames and gones | seams

#include "vk/scale.h"

#include "vk/commands.h"
#include "vk/device.h"
#include "vk/present.h"
#include "vk/texpack.h"

#include "crash.h"
#include "env.h"
#include "log.h"
#include "settings.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

// ---- Factors -------------------------------------------------------------------------------------

bool vk_scale_pick(int32_t mode, int32_t lines, double env_scale, float picture_w, float picture_h,
                   uint32_t max_dim, float *sx, float *sy) {
    // The tests are negated so that a NaN size is refused along with zero and negative ones. On
    // false the two outputs are left unwritten, so the caller must not read them.
    if (!(picture_w > 0) || !(picture_h > 0)) return false;
    double L;
    switch (mode) {
    case 1: L = lines; break;
    case 2: L = 0.75 * picture_h; break;
    case 3: L = 0.5 * picture_h; break;
    default: L = picture_h; break;
    }
    // A positive environment scale overrides the chosen mode and counts in units of 1080 lines:
    // 1.5 gives 1620 lines whatever the picture's height.
    if (env_scale > 0) L = env_scale * 1080.0;
    if (L < 180) L = 180;
    // The width follows the picture's shape, so sx and sy can differ: a 2560x1080 picture at 1080
    // lines gives W = 2560, hence sx = 1.333 and sy = 1.
    double W = picture_w * L / picture_h;
    // A limit of zero means none. With a limit of 4096, a 7680x4320 picture at full height has e =
    // 1.875 and f = 6336 / 4096 = 1.547. The larger one wins, and dividing both sizes by it gives
    // 4096x2304, so the shape is kept.
    if (max_dim) {
        // A 1584-line image (the game's tallest) at this vertical scale must fit too.
        double e = W / max_dim, f = 1584.0 * L / 1080.0 / max_dim;
        double g = std::isnan(e) ? f : (e > f ? e : f);
        if (g > 1) {
            W /= g;
            L /= g;
        }
    }
    *sx = (float)(std::round(W) / 1920.0);
    *sy = (float)(std::round(L) / 1080.0);
    return true;
}

// Gives the size of the picture inside the window. When an input is zero, the last good size is
// given again, so the factors don't jump. Before the first good call that is 0x0, which
// vk_scale_pick refuses. The remembered size is plain static data without a lock.
void vk_scale_picture(uint32_t W, uint32_t H, uint32_t gw, uint32_t gh, float shape, float *pw, float *ph) {
    static float last_w = 0, last_h = 0;
    if (W && H && gw && gh && shape > 0) {
        // Where the show step letterboxes the picture.
        VkShowPlace p = vk_show_place(W, H, gw, gh, shape, 0);
        last_w = p.viewport[2];
        last_h = p.viewport[3];
    }
    *pw = last_w;
    *ph = last_h;
}

// ---- State -------------------------------------------------------------------------------------------

namespace {

// A twin that has lost its image and waits to be reused or destroyed. The entry owns the image and
// its memory; a null image marks a free slot. Width and height are the twin's scaled size, and
// `retired` is the present count at which it came in.
struct PoolEntry {
    VkImage image;
    VkDeviceMemory memory;
    uint32_t format, usage, width, height;
    uint64_t retired;
};

// A view or framebuffer that is no longer used for new work but may still be named by commands in
// flight. `at` is the present count when it was put here; vk_scale_frame destroys it once enough
// presents have passed.
struct LateEntry {
    VkImageView view;
    VkFramebuffer framebuffer;
    uint64_t at;
};

std::mutex g_lock;
float g_sx = 1.0f, g_sy = 1.0f;
// Goes up when the factors change. Images carry the generation they were last checked at, so a
// change needs no walk over them: ensure_twin notices the difference at the next use.
uint32_t g_generation = 0;
// A handle alone can't show that a cached object is current, because a pooled twin returns with
// its old handle and Vulkan may hand out a destroyed handle's value again. The caches therefore
// compare this number as well.
uint64_t g_serial = 0; // numbers twins and twin views; never 0 for a made one
PoolEntry g_pool[VK_SCALE_POOL];
LateEntry *g_late = nullptr;
uint32_t g_late_count = 0, g_late_room = 0;
std::atomic<uint64_t> g_made{0}, g_reused{0}, g_blits{0};
std::atomic<uint32_t> g_messages{0};

// The shown-view cache (the showing thread's alone).
VkImage g_shown_twin[8];
uint64_t g_shown_gen[8];
VkImageView g_shown_view[8];
uint32_t g_shown_at = 0;

// The clock for the waits in the pool and the late list, counted in presents, not in time.
// vk_scale_clock can replace it.
uint64_t (*g_count)(void) = renderer_present_count;

bool unit(float sx, float sy) { return fabsf(sx - 1.0f) < 0.0001f && fabsf(sy - 1.0f) < 0.0001f; }

// The twin handle is read outside the lock by the paths that only ask whether there is
// one; every write is under the lock.
VkImage twin_of(const GuestImage *g) { return __atomic_load_n(&g->twin, __ATOMIC_ACQUIRE); }
// Pairs with the acquire load in twin_of. Its callers take the answer as a hint and read the field
// again under the lock, since the twin may be retired in between.
void set_twin(GuestImage *g, VkImage twin) { __atomic_store_n(&g->twin, twin, __ATOMIC_RELEASE); }

// Queues handles for later destruction. The caller must hold g_lock, which is not recursive, and
// must drop its own copy of the handle. Null handles are accepted, so callers need not check
// whether a twin was ever made.
void late(VkImageView view, VkFramebuffer framebuffer) {
    if (!view && !framebuffer) return;
    if (g_late_count == g_late_room) {
        // The room goes 64, 128, 256 and so on. It is not given back: vk_scale_frame lowers the
        // count and leaves the array as it is.
        uint32_t more = g_late_room ? g_late_room * 2 : 64;
        auto *bigger = static_cast<LateEntry *>(realloc(g_late, (size_t)more * sizeof(LateEntry)));
        if (!bigger) {
            fputs("FATAL: out of memory\n", stderr);
            rt_fatal_trace();
        }
        g_late = bigger;
        g_late_room = more;
    }
    g_late[g_late_count++] = {view, framebuffer, g_count()};
}

void message(const char *text, const GuestImage *g) {
    // The count is shared by all the texts, so a busy scene can't flood the log: after twelve
    // messages of any kind the rest are dropped.
    if (g_messages.fetch_add(1, std::memory_order_relaxed) >= 12) return;
    rt_log("[scale] %s (%ux%u, format %d)\n", text, g->width, g->height, (int)g->format);
}

// ---- Formats --------------------------------------------------------------------------------------

VkFormatFeatureFlags device_features(VkFormat format, bool linear) {
    // Core formats are cached; the rest (extension formats) are asked each time.
    static std::atomic<uint64_t> cache[2][256];
    // The cache has 256 places for each tiling, so a larger format number must not index it.
    bool cached = (uint32_t)format < 256;
    if (cached) {
        uint64_t c = cache[linear][format].load(std::memory_order_relaxed);
        if (c) return (VkFormatFeatureFlags)c;
    }
    VkFormatProperties p = {};
    vkGetPhysicalDeviceFormatProperties(g_vk.phys, format, &p);
    VkFormatFeatureFlags f = linear ? p.linearTilingFeatures : p.optimalTilingFeatures;
    // Bit 32 marks the entry as asked, so a format with no features at all is cached too and not
    // taken for an empty entry. The cast on reading cuts the mark off. Two threads that race here
    // store the same value.
    if (cached) cache[linear][format].store((uint64_t)f | (1ull << 32), std::memory_order_relaxed);
    return f;
}

VkFormatFeatureFlags (*g_features)(VkFormat, bool) = device_features;

// Anything whose aspect is not exactly colour counts as depth, stencil formats included.
bool is_depth(uint32_t format) { return vk_guest_aspect(format) != VK_IMAGE_ASPECT_COLOR_BIT; }

constexpr VkFormatFeatureFlags kBlit = VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;

// A colour image is twinned only when its content can follow the game's copies: both
// the image and its (optimal) twin can be blitted.
bool image_fits(const GuestImage *g) {
    // make_twin builds one mip level, one layer and one sample, so an image with more could not be
    // represented by its twin.
    if (!g || g->mip_levels != 1 || g->array_layers != 1 || g->samples > 1 || !g->width || !g->height) return false;
    // Depth needs no blit support, because the two copy functions return before blitting it.
    if (is_depth(g->format)) return true;
    return (g_features((VkFormat)g->format, false) & kBlit) == kBlit &&
           (g_features((VkFormat)g->format, g->linear) & kBlit) == kBlit;
}

// Vulkan allows a linear blit filter only if the source's format supports it in the source's
// tiling. `linear` is therefore the tiling of the image read from, not of the one written.
VkFilter filter_from(uint32_t format, bool linear) {
    return g_features((VkFormat)format, linear) & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT ? VK_FILTER_LINEAR
                                                                                                    : VK_FILTER_NEAREST;
}

} // namespace

bool vk_scale_view_fits(const GuestImageView *v) {
    if (!v || !image_fits(v->image_rec)) return false;
    // The twin has a single level and layer, so the view must start at zero. The "remaining"
    // counts are accepted because image_fits has already established that the image has just one
    // of each.
    const VkImageSubresourceRange &r = v->info.subresourceRange;
    bool type = v->info.viewType == VK_IMAGE_VIEW_TYPE_2D || v->info.viewType == VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    return type && r.baseMipLevel == 0 && r.baseArrayLayer == 0 &&
           (r.levelCount == 1 || r.levelCount == VK_REMAINING_MIP_LEVELS) &&
           (r.layerCount == 1 || r.layerCount == VK_REMAINING_ARRAY_LAYERS);
}

// ---- Twins ------------------------------------------------------------------------------------------------

namespace {

// Destroys at once, so the caller must know that the GPU is done with the image. Clearing the
// entry turns it back into a free slot.
void destroy_pooled(PoolEntry &e) {
    vkDestroyImage(g_vk.dev, e.image, nullptr);
    vkFreeMemory(g_vk.dev, e.memory, nullptr);
    e = PoolEntry();
}

// Moves the image's twin into the pool and leaves the image without one. A free slot is taken
// first; with the pool full, the entry retired longest ago is destroyed to make room.
void retire(GuestImage *g) {
    if (!g->twin) return;
    uint64_t now = g_count();
    PoolEntry *slot = nullptr;
    for (PoolEntry &e : g_pool)
        if (!e.image) {
            slot = &e;
            break;
        }
    if (!slot) {
        slot = &g_pool[0];
        for (PoolEntry &e : g_pool)
            if (e.retired < slot->retired) slot = &e;
        // A twin retired so lately may still be read by a frame in flight.
        if (now < slot->retired + VK_SCALE_LATE_PRESENTS) vk_idle();
        destroy_pooled(*slot);
    }
    *slot = {g->twin, g->twin_mem, g->format, g->usage, g->twin_width, g->twin_height, now};
    // The pool entry owns the handles from here on, so the image must forget them or both would
    // use the same twin.
    set_twin(g, VK_NULL_HANDLE);
    g->twin_mem = VK_NULL_HANDLE;
    g->twin_width = g->twin_height = 0;
}

// Looks for a pooled twin of the same format, usage and size that has rested long enough for
// earlier frames to be done with it. On the way it destroys entries that don't match and have
// waited past the free limit. On false the caller has to make a twin.
bool take_pooled(GuestImage *g, uint32_t tw, uint32_t th) {
    uint64_t now = g_count();
    for (PoolEntry &e : g_pool) {
        if (!e.image) continue;
        // The game's usage is compared, not the twin's wider one. That suffices because make_twin
        // adds the same transfer bits to each. The tiling of the game's image doesn't matter,
        // since twins are always optimal.
        bool match = e.format == g->format && e.usage == g->usage && e.width == tw && e.height == th;
        if (match && now >= e.retired + VK_SCALE_REUSE_PRESENTS) {
            set_twin(g, e.image);
            g->twin_mem = e.memory;
            e = PoolEntry();
            g_reused.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        if (!match && now > e.retired + VK_SCALE_FREE_PRESENTS) destroy_pooled(e);
    }
    return false;
}

void make_twin(GuestImage *g, uint32_t tw, uint32_t th) {
    VkImageCreateInfo ii = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    // Views of a colour twin may have another format than the image: ensure_twin_view keeps the
    // format of the game's view, and vk_scale_presented takes one from its caller. Vulkan permits
    // that only with this flag.
    ii.flags = is_depth(g->format) ? 0 : VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = (VkFormat)g->format;
    ii.extent = {tw, th, 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    // The copy functions blit in both directions, whatever usage the game asked for.
    ii.usage = g->usage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VK_CHECK(vkCreateImage(g_vk.dev, &ii, NULL, &g->twin));
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(g_vk.dev, g->twin, &req);
    // Device-local memory is preferred; failing that, any type the image allows is taken.
    int32_t type = vk_mem_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
    if (type < 0) type = vk_mem_type(req.memoryTypeBits, 0, 0);
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size, (uint32_t)type};
    VK_CHECK(vkAllocateMemory(g_vk.dev, &ai, NULL, &g->twin_mem));
    vk_guest_image_made(g->twin, ii.format);
    VK_CHECK(vkBindImageMemory(g_vk.dev, g->twin, g->twin_mem, 0));
    vk_guest_image_bound(g->twin);
    g_made.fetch_add(1, std::memory_order_relaxed);
}

// The image's twin at the current factors (under the lock).
void ensure_twin(GuestImage *g) {
    // The usual path: a twin already checked at this generation is kept without computing its
    // size.
    if (g->twin && g->scale_generation == g_generation) return;
    // Sizes are rounded and kept at 1 or more: 1280x720 at 1.5 becomes 1920x1080, while a 1x1
    // image at 0.33 would round to 0 and is held at 1.
    long w = lround((double)g->width * g_sx), h = lround((double)g->height * g_sy);
    uint32_t tw = w < 1 ? 1 : (uint32_t)w, th = h < 1 ? 1 : (uint32_t)h;
    // New factors need not mean a new twin. A 1x1 image at 1.2 still rounds to 1x1, so it keeps
    // its twin and just gets the new generation.
    if (!g->twin || g->twin_width != tw || g->twin_height != th) {
        retire(g);
        if (!take_pooled(g, tw, th)) make_twin(g, tw, th);
        g->twin_width = tw;
        g->twin_height = th;
        // A reused twin gets a new number too, so views made for it under its former owner or size
        // no longer match.
        g->twin_gen = ++g_serial;
    }
    g->scale_generation = g_generation;
}

// The view's twin, made for its image's current twin (under the lock).
VkImageView ensure_twin_view(GuestImageView *v) {
    GuestImage *g = v->image_rec;
    // The view is current only if it was made from this very twin, by handle and by number.
    // Otherwise the old one goes to the late list and a new one is made.
    if (v->twin && v->twin_source == g->twin && v->twin_source_gen == g->twin_gen) return v->twin;
    late(v->twin, VK_NULL_HANDLE);
    // Starting from the game's own description keeps the view's type, format, swizzle and aspect.
    // The image, the chain and the range are then set for the twin.
    VkImageViewCreateInfo ci = v->info;
    ci.pNext = nullptr;
    ci.image = g->twin;
    ci.subresourceRange.baseMipLevel = ci.subresourceRange.baseArrayLayer = 0;
    ci.subresourceRange.levelCount = ci.subresourceRange.layerCount = 1;
    VK_CHECK(vkCreateImageView(g_vk.dev, &ci, NULL, &v->twin));
    v->twin_source = g->twin;
    v->twin_source_gen = g->twin_gen;
    v->twin_gen = ++g_serial;
    return v->twin;
}

} // namespace

// Gives the framebuffer to draw into, with the factors for the caller's viewports and the like.
// When it returns the game's own, both are 1. For a twin they come from the rounded sizes, not
// from g_sx: 1279 wide at 1.5 becomes 1919, so sx is 1.5004. The twin stays owned by the record.
// This is where image twins are made and resized.
VkFramebuffer vk_scale_framebuffer(VkFramebuffer framebuffer, float *sx, float *sy) {
    *sx = *sy = 1.0f;
    auto *f = static_cast<GuestFramebuffer *>(vk_guest_record((uint64_t)framebuffer, GUEST_KIND_FRAMEBUFFER));
    // The upper bound of 4 also protects the local `views` array.
    if (!f || f->width < VK_SCALE_MIN_WIDTH || f->attachment_count == 0 || f->attachment_count > 4) return framebuffer;
    std::lock_guard guard(g_lock);
    uint32_t n = f->attachment_count;
    bool twinned = f->twin != VK_NULL_HANDLE;
    for (uint32_t i = 0; i < n; i++) {
        GuestImageView *v = f->attachments[i];
        if (!v || !v->image_rec) return framebuffer;
        twinned |= v->image_rec->twin != VK_NULL_HANDLE;
    }
    // At factors of 1 nothing is twinned anew. But once an attachment has a twin, drawing stays
    // with the twins, because the current picture may be in the twin and not in the game's image.
    if (unit(g_sx, g_sy) && !twinned) return framebuffer;
    // Scaled only when every attachment can be: a twin framebuffer with some of the
    // game's own views in it would not be a valid framebuffer.
    for (uint32_t i = 0; i < n; i++)
        if (!vk_scale_view_fits(f->attachments[i])) return framebuffer;
    // The twin's size comes from the framebuffer's own, which may be smaller than its images.
    long lw = lround((double)f->width * g_sx), lh = lround((double)f->height * g_sy);
    uint32_t fw = lw < 1 ? 1 : (uint32_t)lw, fh = lh < 1 ? 1 : (uint32_t)lh;
    VkImageView views[4];
    bool same = f->twin && f->twin_width == fw && f->twin_height == fh;
    for (uint32_t i = 0; i < n; i++) {
        GuestImageView *v = f->attachments[i];
        ensure_twin(v->image_rec);
        views[i] = ensure_twin_view(v);
        // Vulkan requires a framebuffer to be no larger than its attachments, so the size is cut
        // to the smallest twin.
        if (v->image_rec->twin_width < fw) fw = v->image_rec->twin_width;
        if (v->image_rec->twin_height < fh) fh = v->image_rec->twin_height;
        // Handle and number must both match, as a new view may get the handle value of a destroyed
        // one.
        same = same && f->twin_views[i] == views[i] && f->twin_view_gens[i] == v->twin_gen;
    }
    same = same && f->twin_width == fw && f->twin_height == fh;
    if (!same) {
        // Commands in flight may still use the old framebuffer, so it is queued and not destroyed
        // here.
        late(VK_NULL_HANDLE, f->twin);
        f->twin = VK_NULL_HANDLE;
        VkFramebufferCreateInfo ci = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, f->render_pass, n, views,
                                      fw, fh, 1};
        VK_CHECK(vkCreateFramebuffer(g_vk.dev, &ci, NULL, &f->twin));
        for (uint32_t i = 0; i < n; i++) {
            f->twin_views[i] = views[i];
            f->twin_view_gens[i] = f->attachments[i]->twin_gen;
        }
        f->twin_width = fw;
        f->twin_height = fh;
    }
    *sx = (float)fw / (float)f->width;
    *sy = (float)fh / (float)f->height;
    return f->twin;
}

// Chooses the view to sample from: a texture pack's replacement first, then the twin's view, else
// the view given. It doesn't call ensure_twin, so after a change of factors it still reads the
// twin at its old size until a framebuffer brings it up to date.
VkImageView vk_scale_view(VkImageView view) {
    if (VkImageView packed = vk_texpack_view((uint64_t)view)) return packed;
    auto *v = static_cast<GuestImageView *>(vk_guest_hold((uint64_t)view, GUEST_KIND_VIEW));
    if (!v) return view;
    VkImageView out = view;
    if (v->image_rec && twin_of(v->image_rec)) {
        std::lock_guard guard(g_lock);
        if (v->image_rec->twin && vk_scale_view_fits(v)) out = ensure_twin_view(v);
    }
    // Balances vk_guest_hold above, so a return added between the two must release the record as
    // well.
    vk_guest_release(v);
    return out;
}

// ---- Copies -------------------------------------------------------------------------------------------

namespace {

// Stretches the whole colour image over the other. Both images must be in the general layout, and
// the callers place the barriers.
void blit(VkCommandBuffer cb, VkImage from, uint32_t fw, uint32_t fh, VkImage to, uint32_t tw, uint32_t th,
          VkFilter filter) {
    VkImageBlit b = {};
    b.srcSubresource = b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    b.srcOffsets[1] = {(int32_t)fw, (int32_t)fh, 1};
    b.dstOffsets[1] = {(int32_t)tw, (int32_t)th, 1};
    vkCmdBlitImage(cb, from, VK_IMAGE_LAYOUT_GENERAL, to, VK_IMAGE_LAYOUT_GENERAL, 1, &b, filter);
    g_blits.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

// Meant to run before the game's copy out of an image: the twin's content is first scaled down, or
// up, into the game's image, which the copy then reads.
void vk_scale_copy_from(VkCommandBuffer cb, VkImage image) {
    auto *g = static_cast<GuestImage *>(vk_guest_record((uint64_t)image, GUEST_KIND_IMAGE));
    if (!g || !twin_of(g)) return;
    std::lock_guard guard(g_lock);
    if (!g->twin) return;
    // The copy then reads the game's own depth, as it was before scaling drew elsewhere.
    if (is_depth(g->format)) {
        message("a depth buffer is read at another size", g);
        return;
    }
    message("a target is copied", g);
    // The source is the twin, whose tiling is always optimal, hence `false` for the filter.
    blit(cb, g->twin, g->twin_width, g->twin_height, g->image, g->width, g->height, filter_from(g->format, false));
    // Makes the blit's result visible to the game's copy that follows.
    vk_full_barrier(cb);
}

// The counterpart of vk_scale_copy_from, for after the game's copy into an image: it carries the
// new content over to the twin. A depth twin keeps what it had.
void vk_scale_copy_to(VkCommandBuffer cb, VkImage image) {
    auto *g = static_cast<GuestImage *>(vk_guest_record((uint64_t)image, GUEST_KIND_IMAGE));
    if (!g || !twin_of(g)) return;
    std::lock_guard guard(g_lock);
    if (!g->twin || is_depth(g->format)) return;
    message("a target is filled by a copy", g);
    // Here the barrier comes first, because the blit must read what the game's copy has just
    // written.
    vk_full_barrier(cb);
    blit(cb, g->image, g->width, g->height, g->twin, g->twin_width, g->twin_height, filter_from(g->format, g->linear));
}

// ---- Shown view -------------------------------------------------------------------------------------------

VkImageView vk_scale_presented(VkImage image, VkImageView own, VkFormat format) {
    // Gives the view to show for a presented image: `own` if the image has no record or no twin,
    // else a cached view of the twin. Handle and number are read together under one lock so that
    // they belong to the same twin.
    auto *g = static_cast<GuestImage *>(vk_guest_hold((uint64_t)image, GUEST_KIND_IMAGE));
    if (!g) return own;
    VkImage twin;
    uint64_t gen;
    {
        std::lock_guard guard(g_lock);
        twin = g->twin;
        gen = g->twin_gen;
    }
    vk_guest_release(g);
    if (!twin) return own;
    for (uint32_t i = 0; i < 8; i++)
        if (g_shown_view[i] && g_shown_twin[i] == twin && g_shown_gen[i] == gen) return g_shown_view[i];
    // The eight places are replaced in turn, starting with place 1. The view pushed out may still
    // be in use by a frame, so it goes to the late list.
    uint32_t at = g_shown_at = (g_shown_at + 1) % 8;
    VkImageView *view = g_shown_view;
    if (view[at]) {
        std::lock_guard guard(g_lock);
        late(view[at], VK_NULL_HANDLE);
    }
    VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = twin;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = format;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VK_CHECK(vkCreateImageView(g_vk.dev, &vi, NULL, &view[at]));
    g_shown_twin[at] = twin;
    g_shown_gen[at] = gen;
    return view[at];
}

// ---- Frames and gones ------------------------------------------------------------------------------------

void vk_scale_set(float picture_w, float picture_h) {
    // The environment is read once, at the first call; the settings are read at each call.
    static const double env_scale = env_number_tagged("scale", "VXRECOMP_SCALE", 0);
    float sx, sy;
    if (!vk_scale_pick(g_settings.resolution_mode, g_settings.resolution_height, env_scale, picture_w, picture_h,
                       g_vk.props.limits.maxImageDimension2D, &sx, &sy))
        return;
    {
        std::lock_guard guard(g_lock);
        // Without this test each call would raise the generation and make the images check their
        // sizes again.
        if (fabsf(sx - g_sx) < 0.0001f && fabsf(sy - g_sy) < 0.0001f) return;
        g_sx = sx;
        g_sy = sy;
        // No twin is touched here. Each is resized when it is next used as an attachment.
        g_generation++;
    }
    rt_log("[scale] rendering at %.0fx%.0f (%.2fx, %.2fx the game's; the picture is %.0fx%.0f in the window)\n",
           1920.0 * sx, 1080.0 * sy, (double)sx, (double)sy, (double)picture_w, (double)picture_h);
}

void vk_scale_factors(float *sx, float *sy, uint32_t *generation) {
    // One lock covers the three reads, so the factors belong to the generation given. Null outputs
    // are skipped.
    std::lock_guard guard(g_lock);
    if (sx) *sx = g_sx;
    if (sy) *sy = g_sy;
    if (generation) *generation = g_generation;
}

// Destroys the late entries whose wait in presents is over. It must be called regularly, or the
// list keeps growing.
void vk_scale_frame(void) {
    std::lock_guard guard(g_lock);
    uint64_t now = g_count();
    for (uint32_t i = 0; i < g_late_count;) {
        LateEntry &e = g_late[i];
        if (now < e.at + VK_SCALE_LATE_PRESENTS) {
            i++;
            continue;
        }
        if (e.framebuffer) vkDestroyFramebuffer(g_vk.dev, e.framebuffer, nullptr);
        if (e.view) vkDestroyImageView(g_vk.dev, e.view, nullptr);
        // The last entry fills the gap and `i` stays put, so the moved entry is tested next. The
        // list's order is lost, which is harmless as each entry carries its own count.
        e = g_late[--g_late_count];
    }
}

// The twin is not destroyed with the game's image but pooled, so an image created soon after with
// the same format, usage and scaled size can take it over.
void vk_scale_image_gone(GuestImage *image) {
    if (!image) return;
    std::lock_guard guard(g_lock);
    retire(image);
}

void vk_scale_view_gone(GuestImageView *view) {
    if (!view) return;
    std::lock_guard guard(g_lock);
    late(view->twin, VK_NULL_HANDLE);
    // Clearing the handle keeps a second call from queueing the same view twice.
    view->twin = VK_NULL_HANDLE;
}

void vk_scale_framebuffer_gone(GuestFramebuffer *framebuffer) {
    if (!framebuffer) return;
    std::lock_guard guard(g_lock);
    late(VK_NULL_HANDLE, framebuffer->twin);
    framebuffer->twin = VK_NULL_HANDLE;
}

// ---- Seams and counts -----------------------------------------------------------------------------------------

VkScaleCounts vk_scale_counts(void) {
    std::lock_guard guard(g_lock);
    VkScaleCounts c = {};
    for (const PoolEntry &e : g_pool) c.pool += e.image != VK_NULL_HANDLE;
    c.late = g_late_count;
    c.twins_made = g_made.load();
    c.twins_reused = g_reused.load();
    c.blits = g_blits.load();
    return c;
}

// Null restores the real counter. Counts already stored in the pool and the late list are compared
// with the new counter from then on.
void vk_scale_clock(uint64_t (*present_count)(void)) { g_count = present_count ? present_count : renderer_present_count; }

// A replacement is asked afresh at each query, since the cache lives inside device_features.
void vk_scale_format_seam(VkFormatFeatureFlags (*features)(VkFormat, bool)) {
    g_features = features ? features : device_features;
}

void vk_scale_reset(void) {
    // With the device idle, the pool and the late list can be destroyed below without the usual
    // wait. Without a device there is nothing to wait for.
    if (g_vk.dev) vk_idle();
    std::lock_guard guard(g_lock);
    g_sx = g_sy = 1.0f;
    // The generation goes up, not back to zero, so an image stamped earlier can't pass for
    // current. Images that still have a twin keep it until their next use as an attachment.
    g_generation++;
    for (PoolEntry &e : g_pool)
        if (e.image) destroy_pooled(e);
    for (uint32_t i = 0; i < g_late_count; i++) {
        if (g_late[i].framebuffer) vkDestroyFramebuffer(g_vk.dev, g_late[i].framebuffer, nullptr);
        if (g_late[i].view) vkDestroyImageView(g_vk.dev, g_late[i].view, nullptr);
    }
    g_late_count = 0;
}
