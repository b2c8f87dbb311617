// In-between pictures: the frame's tape replayed per phase into shadow targets.
//
// Index: plain rules (ring, skip list, blocks) - objects (slots, pools, images,
// shadows, pictures) - the replay of one picture - the frame.
#include "vk/between_draw.h"

#include "vk/commands.h"
#include "vk/device.h"
#include "vk/guest_map.h"
#include "vk/present.h"
#include "vk/scale.h"

#include "crash.h"
#include "env.h"
#include "log.h"
#include "plat.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

// ---- Plain rules ---------------------------------------------------------------------------------

void between_ring_frame(BetweenRing *ring) {
    // The write position `at` is left alone, so a new frame goes on where the last one stopped.
    // The old bytes may be overwritten because between_draw waits for the last submission before
    // it gets here.
    ring->frame_used = 0;
    ring->over = 0;
}

// Pieces are aligned to at least 16 and may not straddle the ring's end. With size 256, align 64
// and `at` 100, a request for 50 starts at 128 and leaves `at` at 178. A request for 200 would end
// at 328, so it wraps to 0, and the 156 bytes left at the end count as skipped. UINT64_MAX means
// no room.
uint64_t between_ring_take(BetweenRing *ring, uint64_t bytes) {
    if (ring->over) return UINT64_MAX;
    uint64_t align = ring->align < 16 ? 16 : ring->align;
    uint64_t start = (ring->at + align - 1) / align * align;
    uint64_t skipped = start - ring->at;
    if (start + bytes > ring->size) {
        skipped = ring->size - ring->at;
        start = 0;
    }
    // The frame's span runs from its first piece: a tail skipped before it is no one's.
    if (!ring->frame_used) skipped = 0;
    // The frame's whole span, gaps included, has to fit in the ring, or a wrapped piece would land
    // on one this frame already wrote. `over` then sticks: later requests fail too, even small
    // ones, until between_ring_frame clears it.
    if (bytes > ring->size || ring->frame_used + skipped + bytes > ring->size) {
        ring->over = 1;
        return UINT64_MAX;
    }
    ring->frame_used += skipped + bytes;
    ring->at = start + bytes;
    return start;
}

// Commas are put around the text so that each number in it has one on both sides: "3,12" becomes
// ",3,12,". The numbers must be separated by bare commas, since a space would keep
// between_skip_has from finding them. Null or empty text gives an empty list.
void between_skip_parse(const char *text, char out[256]) {
    out[0] = 0;
    if (text && *text) snprintf(out, 256, ",%s,", text);
}

bool between_skip_has(const char *list, uint32_t draw) {
    if (!list || !*list) return false;
    // Searching with both commas keeps draw 1 from matching inside 12. The longest key has 10
    // digits, 2 commas and the terminator, 13 bytes in all.
    char key[16];
    snprintf(key, sizeof key, ",%u,", draw);
    return strstr(list, key) != nullptr;
}

// Callers pass the last frame's value first, so f = 0 gives the last frame and f = 1 the current
// one.
static float lerp(float a, float b, float f) { return a + (b - a) * f; }

static float translation_distance(const float a[3], const float b[3]) {
    float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Squared length of column c of a row-major 3 x 4 matrix, whose column elements lie 4 floats
// apart. Comparing squares spares the root.
static float column_sq(const float *m, int c) { return m[c] * m[c] + m[4 + c] * m[4 + c] + m[8 + c] * m[8 + c]; }

// Fills `out` with the draw's blocks at phase f. It starts from the current frame's values and
// moves a value towards the last frame only where the two are close enough to be the same thing,
// so a doubtful value stays as the game set it. `m` may be null: then only the camera's motion is
// applied. The result tells whether normals were interpolated.
bool between_blocks(const DrawList *cur, const DrawRec *r, const DrawRec *m, float f, BetweenBlocks *out) {
    uint32_t t = r->blocks;
    if (t > 4) t = 4;
    bool camera = cur->camera && r->world;
    float *a_all = out->blocks;
    float prev[4 * 64];
    for (uint32_t b = 0; b < t; b++) {
        // A block the match lacks falls back to the current one, which makes its interpolation
        // stand still instead of pulling towards zeros.
        const float *c = r->block[b], *p = m && m->block[b] ? m->block[b] : c;
        if (c) memcpy(a_all + b * 64, c, 256);
        else memset(a_all + b * 64, 0, 256);
        if (p) memcpy(prev + b * 64, p, 256);
        else memset(prev + b * 64, 0, 256);
    }
    bool normals_from_camera = false;
    // A block is 16 rows of 4 floats and a matrix takes 3 rows: one block holds 5 whole matrices,
    // two hold 10, which is also the cap. Matrix 5 uses rows 15 to 17 and so crosses from the
    // first block into the second, which works because the blocks are copied end to end.
    uint32_t mats = t * 16 / 3;
    if (mats > 10) mats = 10;
    for (uint32_t k = 0; k < mats; k++) {
        float *a = a_all + k * 12;
        const float *b = prev + k * 12;
        if (r->view && r->prev_pos) continue; // its vertices move instead
        if (m && !r->view) {
            float bt[3] = {b[3], b[7], b[11]}, at[3] = {a[3], a[7], a[11]};
            // The last frame's translation is carried into this frame's view space first, so the
            // distance measures the object's own motion and not the camera's.
            if (camera) between_affine_point(cur->d, bt, bt);
            float sa = column_sq(a, 0), sb = column_sq(b, 0);
            // The match is trusted only for a move under 300 units (220 outside the world) and a
            // first column whose squared length changed by at most 2.25 times, that is 1.5 times
            // in length. Beyond that the two draws are taken for different objects, and blending
            // them would smear one across the picture.
            if (translation_distance(at, bt) < (r->world ? 300.0f : 220.0f) && sa <= sb * 2.25f && sb <= sa * 2.25f) {
                between_lerp_matrix(a, b, f, a);
                continue;
            }
        }
        if (camera) {
            // Without a usable match, the matrix is taken back through d_inv to where it would
            // have been in the last frame's view had the object stood still in the world.
            // Interpolating from there makes it follow the camera at least.
            float still[12];
            between_affine_mul(cur->d_inv, a, still);
            between_lerp_matrix(a, still, f, a);
            // When the first matrix came from the camera, the match's normals belong to a pose
            // that was not used, so the normals stay the current frame's.
            if (k == 0) normals_from_camera = true;
        }
    }
    if (t >= 3 && m) {
        // Texture matrices start at row 30, after the ten position matrices, and a matrix not
        // wholly inside the blocks is left out. Four blocks (64 rows) reach all ten, at rows 30 to
        // 57; three blocks (48 rows) reach six, the last at rows 45 to 47.
        for (uint32_t row = 30; row <= 57 && row + 2 < t * 16; row += 3) {
            float *a = a_all + row * 4;
            between_lerp_texture(a, prev + row * 4, f, a);
        }
    }
    bool lerp_normals = m && !normals_from_camera;
    uint32_t nw = r->normal_words > 256 ? 256 : r->normal_words;
    for (uint32_t e = 0; e < r->normal_blocks && e < 4; e++) {
        const float *c = r->normal[e], *p = m ? m->normal[e] : nullptr;
        for (uint32_t w = 0; w < nw; w++) {
            // Words the match does not have keep the current value, and a missing current block is
            // written as zeros.
            float v = c ? c[w] : 0.0f;
            if (lerp_normals && c && p && w < m->normal_words) v = lerp(p[w], c[w], f);
            out->normal[e][w] = v;
        }
    }
    uint32_t dw = r->dual_words > 256 ? 256 : r->dual_words;
    for (uint32_t e = 0; e < r->dual_blocks && e < 4; e++) {
        const float *c = r->dual[e], *p = m ? m->dual[e] : nullptr;
        for (uint32_t w = 0; w < dw; w++) out->dual[e][w] = c ? c[w] : 0.0f;
        if (!c || !p) continue;
        for (uint32_t g = 0; g + 4 <= dw && g + 4 <= m->dual_words; g += 4) {
            // Each group of four is blended only when its fourth word differs by less than 0.4
            // from the match's. The test is negated so that a NaN difference also keeps the
            // current values.
            if (!(std::fabs(c[g + 3] - p[g + 3]) < 0.4f)) continue;
            for (uint32_t j = 0; j < 4; j++) out->dual[e][g + j] = lerp(p[g + j], c[g + j], f);
        }
    }
    uint32_t lw = r->light_words > 256 ? 256 : r->light_words;
    if (r->lights && r->light) {
        memcpy(out->light, r->light, lw * 4);
        // Blending needs the same word count on both sides and all 8 records of 20 words, hence
        // 160. Only words 12 to 19 of a record move, for example words 32 to 39 for record 1; the
        // rest stay current.
        if (m && m->lights && m->light && m->light_words == r->light_words && lw >= 160) {
            for (uint32_t rec = 0; rec < 8; rec++)
                for (uint32_t j = 12; j < 20; j++) {
                    uint32_t w = rec * 20 + j;
                    // A jump of 2000 or more is taken as a new value instead of motion, and the
                    // current one stays.
                    if (std::fabs(r->light[w] - m->light[w]) < 2000.0f) out->light[w] = lerp(m->light[w], r->light[w], f);
                }
        }
    }
    return lerp_normals;
}

// ---- Objects ---------------------------------------------------------------------------------------

namespace {

// Runs the call once and hands any result other than VK_SUCCESS, positive status codes included,
// to vk_fail with the call's text. The do/while lets it stand as one statement under an unbraced
// if.
#define CHECK(call)                                                                         \
    do {                                                                                    \
        VkResult check_r_ = (call);                                                         \
        if (check_r_ != VK_SUCCESS) vk_fail(check_r_, #call, "runtime/vk/between", __LINE__); \
    } while (0)

// With 1024 sets to a pool, a slot can hand out at most 65536 sets in one frame.
constexpr uint32_t kPoolsPerSlot = 64;

// What one frame's recording needs. `submitted` means the fence is pending and has not been waited
// for. `pools_used` is the index of the pool now being filled: those before it have run full,
// those after it are still empty. Pools are kept from frame to frame and only reset.
struct Slot {
    VkCommandPool pool;
    VkCommandBuffer cb;
    VkFence fence;
    uint8_t submitted;
    VkDescriptorPool pools[kPoolsPerSlot];
    uint32_t pool_count, pools_used;
};

// A finished in-between picture. It is a copy of the last target's shadow, so the shadows can be
// drawn over for the next phase while this one waits to be shown.
struct Picture {
    VkImage image;
    VkDeviceMemory memory;
    VkImageView view;
    uint32_t width, height, format;
};

Slot g_slots[BETWEEN_SLOTS];
int g_last_slot = -1;
HostBuffer g_host;
BetweenRing g_ring;
Picture g_pictures[BETWEEN_PICTURES];
// Holders of each picture. take_picture passes over one with a count above zero, so a queued
// picture is neither drawn over nor remade.
std::atomic<uint32_t> g_held[BETWEEN_PICTURES];
uint32_t g_last_picture = BETWEEN_PICTURES - 1;
// Goes up by one before each replay. begin_pass stamps it on the images it draws to, and
// replay_view compares it to tell a shadow drawn in this replay from one left by an earlier phase.
uint32_t g_picture_number;
uint64_t g_read_ns, g_draw_ns;
uint32_t g_frames;
std::atomic<uint32_t> g_published[BETWEEN_PICTURES]; // views are read from presentation's thread

// Decides both the creation flags in make_image and the kind of clear in shadow_for; a format not
// listed here is handled as colour.
bool is_depth(uint32_t format) { return format == 124 || format == 126 || format == 129 || format == 130; }

void retire_image(VkImage image, VkDeviceMemory memory) {
    if (!image) {
        if (memory) vkFreeMemory(g_vk.dev, memory, nullptr);
        return;
    }
    // The order matters: between_late_memory accepts the memory only if it finds an image on the
    // list bound to it. Called first, it would return false, and as the result is not looked at,
    // the memory would never be freed.
    between_late_image(image, memory);
    if (memory) between_late_memory(memory);
}

VkImage make_image(uint32_t format, uint32_t width, uint32_t height, uint32_t usage, VkDeviceMemory *memory) {
    VkImageCreateInfo ci = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    // Colour images get the mutable flag because their views may use another format than the
    // image: the game's own view formats, or the one between_draw is given for the pictures.
    ci.flags = is_depth(format) ? 0 : VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = (VkFormat)format;
    ci.extent = {width, height, 1};
    ci.mipLevels = ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = usage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkImage image = VK_NULL_HANDLE;
    CHECK(vkCreateImage(g_vk.dev, &ci, nullptr, &image));
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(g_vk.dev, image, &req);
    // Device-local memory is preferred, then any type the image allows; type 0 is the last resort.
    int32_t type = vk_mem_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
    if (type < 0) type = vk_mem_type(req.memoryTypeBits, 0, 0);
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size, (uint32_t)(type < 0 ? 0 : type)};
    CHECK(vkAllocateMemory(g_vk.dev, &ai, nullptr, memory));
    CHECK(vkBindImageMemory(g_vk.dev, image, *memory, 0));
    // The image starts UNDEFINED and no transition is recorded here, while the copies, clears and
    // descriptors below all use it as GENERAL. These two calls report it to the guest map, and
    // between_draw calls vk_guest_images_ready before the submission that first uses it.
    vk_guest_image_made(image, (VkFormat)format);
    vk_guest_image_bound(image);
    return image;
}

// Copies the first mip level and layer between two images of the same size, both in GENERAL. It
// must be recorded outside a render pass, where Vulkan does not allow copies. The barrier after it
// lets later commands read or draw over the result.
void copy_whole(VkCommandBuffer cb, VkImage from, VkImage to, uint32_t format, uint32_t width, uint32_t height) {
    VkImageAspectFlags aspect = vk_guest_aspect(format);
    VkImageCopy region = {{aspect, 0, 0, 1}, {0, 0, 0}, {aspect, 0, 0, 1}, {0, 0, 0}, {width, height, 1}};
    vkCmdCopyImage(cb, from, VK_IMAGE_LAYOUT_GENERAL, to, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
    vk_full_barrier(cb);
}

// Moves to the next slot, makes its objects on first use and opens its command buffer. The resets
// need the GPU to be done with the slot, which holds because between_draw calls slot_wait first
// and so has at most one submission in flight.
Slot &slot_begin() {
    int next = (g_last_slot + 1) % BETWEEN_SLOTS;
    Slot &s = g_slots[next];
    if (!s.pool) {
        VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
                                      VK_COMMAND_POOL_CREATE_TRANSIENT_BIT, g_vk.family};
        CHECK(vkCreateCommandPool(g_vk.dev, &pi, nullptr, &s.pool));
        VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, s.pool,
                                          VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        CHECK(vkAllocateCommandBuffers(g_vk.dev, &ai, &s.cb));
        VkFenceCreateInfo fi = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        CHECK(vkCreateFence(g_vk.dev, &fi, nullptr, &s.fence));
    }
    g_last_slot = next;
    CHECK(vkResetCommandPool(g_vk.dev, s.pool, 0));
    // Resetting a pool frees all its sets at once; they are not freed singly, so sets live exactly
    // until their slot comes round again.
    for (uint32_t i = 0; i < s.pool_count; i++) vkResetDescriptorPool(g_vk.dev, s.pools[i], 0);
    s.pools_used = 0;
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                   VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT};
    CHECK(vkBeginCommandBuffer(s.cb, &bi));
    // Orders the replay after what was submitted to the queue before it, such as the game's own
    // rendering that shadow_for copies from.
    vk_full_barrier(s.cb);
    return s;
}

void slot_wait() {
    if (g_last_slot < 0) return;
    Slot &s = g_slots[g_last_slot];
    // A fence that was not submitted would never signal, and the wait has no timeout. The flag
    // makes a second wait, or one after a frame that drew nothing, return at once.
    if (!s.submitted) return;
    CHECK(vkWaitForFences(g_vk.dev, 1, &s.fence, VK_TRUE, UINT64_MAX));
    CHECK(vkResetFences(g_vk.dev, 1, &s.fence));
    s.submitted = 0;
}

VkDescriptorPool new_pool() {
    // Beyond the three kinds a frame mostly needs, room for the other image and texel
    // kinds too, so that a game's layout of those still replays.
    VkDescriptorPoolSize sizes[] = {
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 8192},       {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 8192},
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1024},       {VK_DESCRIPTOR_TYPE_SAMPLER, 1024},
        {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1024},        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1024},
        {VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 1024}, {VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER, 1024},
    };
    VkDescriptorPoolCreateInfo pi = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr, 0, 1024,
                                     (uint32_t)(sizeof sizes / sizeof sizes[0]), sizes};
    VkDescriptorPool pool = VK_NULL_HANDLE;
    CHECK(vkCreateDescriptorPool(g_vk.dev, &pi, nullptr, &pool));
    return pool;
}

// A set from the slot's pools: the pool in use, then the next, then a fresh one. When
// even a fresh pool cannot hold the layout (a kind the pools don't carry), no other
// would: the draw is left out rather than making pools for ever.
bool pooled_type(uint32_t type) {
    // The comparison covers descriptor types 0 to 5, from plain samplers to storage texel buffers.
    // Dynamic buffers and input attachments are refused. This must agree with the sizes in
    // new_pool: a kind added there is still refused until it is accepted here.
    return type <= VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER || type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER ||
           type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
}

void say_unpooled(VkDescriptorSetLayout layout) {
    static bool said;
    if (!said)
        rt_log("[between] a descriptor set layout the replay's pools can't hold (%llx): its draws are left out\n",
               (unsigned long long)(uint64_t)layout);
    said = true;
}

// Returns null when the set can't be had, and the caller then leaves the draw out. Any failure in
// an older pool counts as that pool being full, and since `pools_used` only grows, the loop ends
// at a fresh pool or at the limit.
VkDescriptorSet alloc_set(Slot &s, VkDescriptorSetLayout layout) {
    VkDescriptorSetAllocateInfo ai = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr, VK_NULL_HANDLE, 1,
                                      &layout};
    VkDescriptorSet set = VK_NULL_HANDLE;
    for (;;) {
        if (s.pools_used == s.pool_count) {
            if (s.pool_count == kPoolsPerSlot) {
                static bool said;
                if (!said) rt_log("[between] the replay's descriptor pools are full: draws are left out\n");
                said = true;
                return VK_NULL_HANDLE;
            }
            s.pools[s.pool_count++] = new_pool();
            ai.descriptorPool = s.pools[s.pools_used];
            if (vkAllocateDescriptorSets(g_vk.dev, &ai, &set) == VK_SUCCESS) return set;
            say_unpooled(layout);
            // The fresh pool stays counted and in use, so the next layout that does fit is served
            // from it.
            return VK_NULL_HANDLE;
        }
        ai.descriptorPool = s.pools[s.pools_used];
        if (vkAllocateDescriptorSets(g_vk.dev, &ai, &set) == VK_SUCCESS) return set;
        s.pools_used++;
    }
}

// The shadow of `image` at the size passes draw it at, made (with the image's content)
// when missing or of another size.
void shadow_for(VkCommandBuffer cb, GuestImage *image) {
    // With a twin, the passes draw at the twin's size, so the shadow takes its size and its
    // content from there.
    bool twin = image->twin != VK_NULL_HANDLE;
    uint32_t w = twin ? image->twin_width : image->width, h = twin ? image->twin_height : image->height;
    if (image->shadow && image->shadow_width == w && image->shadow_height == h) return;
    // The old shadow may still be used by commands in flight, so it waits on the late list instead
    // of being destroyed here.
    retire_image(image->shadow, image->shadow_mem);
    image->shadow = make_image(image->format, w, h, image->usage, &image->shadow_mem);
    image->shadow_width = w;
    image->shadow_height = h;
    // The game's usage flags matter only when its own image is the source; the twin is copied
    // whatever they say.
    if (twin || (image->usage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT)) {
        copy_whole(cb, twin ? image->twin : image->image, image->shadow, image->format, w, h);
        return;
    }
    // A target the game made without transfer use can't be read by a copy: its shadow
    // starts cleared (black, depth 1) rather than undefined.
    VkImageSubresourceRange range = {vk_guest_aspect(image->format), 0, 1, 0, 1};
    if (is_depth(image->format)) {
        VkClearDepthStencilValue v = {1.0f, 0};
        vkCmdClearDepthStencilImage(cb, image->shadow, VK_IMAGE_LAYOUT_GENERAL, &v, 1, &range);
    } else {
        VkClearColorValue v = {};
        vkCmdClearColorImage(cb, image->shadow, VK_IMAGE_LAYOUT_GENERAL, &v, 1, &range);
    }
    vk_full_barrier(cb);
}

VkImageView shadow_view_for(GuestImageView *view) {
    GuestImage *image = view->image_rec;
    // The view is reused as long as the image still has the shadow it was made for. After
    // shadow_for replaced the shadow, `shadow_source` no longer matches and a new view is made.
    if (view->shadow && view->shadow_source == image->shadow) return view->shadow;
    if (view->shadow) between_late(VK_NULL_HANDLE, view->shadow, VK_NULL_HANDLE);
    VkImageViewCreateInfo ci = view->info;
    ci.pNext = nullptr;
    ci.image = image->shadow;
    // An array view stays one, because a shader that declares an array needs it, even with a
    // single layer. Level and layer go to 0 since a shadow has just one of each.
    if (ci.viewType != VK_IMAGE_VIEW_TYPE_2D_ARRAY) ci.viewType = VK_IMAGE_VIEW_TYPE_2D;
    ci.subresourceRange.baseMipLevel = 0;
    ci.subresourceRange.levelCount = 1;
    ci.subresourceRange.baseArrayLayer = 0;
    ci.subresourceRange.layerCount = 1;
    CHECK(vkCreateImageView(g_vk.dev, &ci, nullptr, &view->shadow));
    view->shadow_source = image->shadow;
    return view->shadow;
}

// The next picture nobody holds; -1 when all are held.
int take_picture() {
    // The search starts after the last picture taken and comes to that one last, so a picture just
    // handed out is the last to be reused. Taking does not hold it: that is done through
    // between_picture_hold.
    for (uint32_t k = 1; k <= BETWEEN_PICTURES; k++) {
        uint32_t i = (g_last_picture + k) % BETWEEN_PICTURES;
        if (g_held[i].load(std::memory_order_acquire)) continue;
        g_last_picture = i;
        return (int)i;
    }
    return -1;
}

// ---- The replay of one picture -------------------------------------------------------------------

struct Binding {
    VkBuffer buffer;
    VkDeviceSize offset;
};

// State carried along the tape for one picture. `sets` is what the game has bound and `bound` what
// this replay has bound for it, so a draw binds only what differs. `sx` and `sy` lead from the
// game's framebuffer size to the shadow's. `draw_no` counts the tape's draws and must stay in step
// with the records in `cur`.
struct Replay {
    VkCommandBuffer cb;
    Slot *slot;
    const FrameTape *tape;
    const DrawList *cur, *prev;
    float f;
    bool in_pass;
    float sx, sy;
    VkPipeline pipeline;
    GuestPipeline *gp;
    const SetSnapshot *sets[4], *bound[4];
    Binding vb[16];
    VkViewport viewport;
    VkRect2D scissor;
    bool have_viewport, viewport_dirty, scissor_dirty;
    bool movie;
    uint32_t draw_no;
    GuestFramebuffer *fb; // held while its pass runs
    GuestImage *source;   // held until the picture is made
};

char g_skip[256];
bool g_whole, g_options_read;
BetweenBlocks g_blocks;

// May be called with no pass open, as begin_pass and the end of the tape do; nothing is then
// recorded. The barrier lets a later pass sample what this one drew.
void end_pass(Replay &p) {
    if (p.in_pass) {
        vkCmdEndRenderPass(p.cb);
        vk_full_barrier(p.cb);
    }
    p.in_pass = false;
    vk_guest_release(p.fb);
    p.fb = nullptr;
}

void begin_pass(Replay &p, const TapeOp &op) {
    // Closed first because the shadow copies and clears recorded below are not allowed inside a
    // render pass.
    end_pass(p);
    auto *f = static_cast<GuestFramebuffer *>(vk_guest_hold((uint64_t)op.pass.info.framebuffer, GUEST_KIND_FRAMEBUFFER));
    // On this and the other early returns `in_pass` stays false: the pass's draws are left out,
    // though still counted.
    if (!f) return;
    uint32_t count = f->attachment_count < 4 ? f->attachment_count : 4;
    // All attachments are checked before any shadow is made, so a pass that can't be replayed
    // leaves no half-updated shadows or stamps behind.
    for (uint32_t i = 0; i < count; i++)
        if (!f->attachments[i] || !f->attachments[i]->image_rec || !f->width || !f->height) {
            vk_guest_release(f);
            return;
        }
    VkImageView views[4] = {};
    for (uint32_t i = 0; i < count; i++) {
        GuestImage *image = f->attachments[i]->image_rec;
        shadow_for(p.cb, image);
        // From here on, a descriptor in this replay that samples the image gets the shadow instead
        // of the game's picture.
        image->shadow_frame = g_picture_number;
        views[i] = shadow_view_for(f->attachments[i]);
    }
    if (!count) {
        vk_guest_release(f);
        return;
    }
    bool same = f->shadow != VK_NULL_HANDLE;
    // The framebuffer is kept while it has the same shadow views; if one was remade, a new
    // framebuffer is built and the old one goes to the late list.
    for (uint32_t i = 0; i < count && same; i++) same = f->shadow_views[i] == views[i];
    GuestImage *first = f->attachments[0]->image_rec;
    if (!same) {
        if (f->shadow) between_late(VK_NULL_HANDLE, VK_NULL_HANDLE, f->shadow);
        VkFramebufferCreateInfo fi = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, f->render_pass, count,
                                      views, first->shadow_width, first->shadow_height, 1};
        CHECK(vkCreateFramebuffer(g_vk.dev, &fi, nullptr, &f->shadow));
        for (uint32_t i = 0; i < 4; i++) f->shadow_views[i] = i < count ? views[i] : VK_NULL_HANDLE;
    }
    // A framebuffer 1280 wide whose shadow is 2560 wide gives 2; viewports, scissors and the
    // render area are multiplied by it.
    p.sx = (float)first->shadow_width / (float)f->width;
    p.sy = (float)first->shadow_height / (float)f->height;
    VkRenderPassBeginInfo bi = op.pass.info;
    bi.pNext = nullptr;
    bi.framebuffer = f->shadow;
    bi.renderArea = vk_scaled_rect(bi.renderArea, p.sx, p.sy);
    // The tape stores at most TAPE_CLEAR_VALUES values, so the count is cut to that and the
    // pointer is set to the tape's own copy.
    if (bi.clearValueCount > TAPE_CLEAR_VALUES) bi.clearValueCount = TAPE_CLEAR_VALUES;
    bi.pClearValues = bi.clearValueCount ? op.pass.clear : nullptr;
    vkCmdBeginRenderPass(p.cb, &bi, VK_SUBPASS_CONTENTS_INLINE);
    p.in_pass = true;
    p.fb = f;
    // The last pass to begin decides which target becomes the picture. The image is held only when
    // it changes, so there is one hold to release at the end.
    if (p.source != first) {
        vk_guest_release(p.source);
        p.source = static_cast<GuestImage *>(vk_guest_hold((uint64_t)first->image, GUEST_KIND_IMAGE));
    }
}

// Depth range is not scaled, and a negative height, a flipped viewport, keeps its sign.
VkViewport scaled(const VkViewport &v, float sx, float sy) {
    return {v.x * sx, v.y * sy, v.width * sx, v.height * sy, v.minDepth, v.maxDepth};
}

const SetSnapshot *snapshot(const FrameTape *tape, uint32_t offset) {
    // Offset 0 means no snapshot. The header is checked before its count is read, then the entries
    // it announces, in 64 bits so that a large count can't wrap round the check.
    if (!offset || (uint64_t)offset + sizeof(SetSnapshot) > tape->used) return nullptr;
    const auto *s = reinterpret_cast<const SetSnapshot *>(tape->blob + offset);
    if ((uint64_t)offset + sizeof(SetSnapshot) + (uint64_t)s->count * sizeof(SetEntry) > tape->used) return nullptr;
    return s;
}

bool is_image_type(uint32_t type) { return type <= 3 || type == VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT; }

VkImageView replay_view(VkImageView view) {
    auto *v = static_cast<GuestImageView *>(vk_guest_record((uint64_t)view, GUEST_KIND_VIEW));
    if (!v) return view;
    GuestImage *image = v->image_rec;
    // A shadow not yet drawn in this replay holds an earlier phase's content. In replay 8 an image
    // stamped 7 is therefore read from the game's side through vk_scale_view until its pass
    // begins.
    if (image && image->shadow && image->shadow_frame == g_picture_number) return shadow_view_for(v);
    return vk_scale_view(view);
}

struct Pieces {
    uint64_t transform[4], normal[4], dual[4], light;
};

// Copies bytes into the ring and gives back their offset in g_host. False means the ring has no
// room, which also ends the drawing for this frame.
bool put(const void *bytes, uint64_t size, uint64_t *at) {
    uint64_t off = between_ring_take(&g_ring, size);
    if (off == UINT64_MAX) return false;
    memcpy(static_cast<uint8_t *>(g_host.ptr) + off, bytes, size);
    *at = off;
    return true;
}

// The scratch g_blocks is overwritten by each call, so its content is copied to the ring at once.
// Giving up midway is harmless: a full ring drops all the frame's pictures.
bool make_pieces(Replay &p, const DrawRec *r, const DrawRec *m, Pieces *out) {
    between_blocks(p.cur, r, m, p.f, &g_blocks);
    for (uint32_t b = 0; b < r->blocks && b < 4; b++)
        if (!put(g_blocks.blocks + b * 64, 256, &out->transform[b])) return false;
    for (uint32_t e = 0; e < r->normal_blocks && e < 4; e++)
        if (!put(g_blocks.normal[e], (uint64_t)r->normal_words * 4, &out->normal[e])) return false;
    for (uint32_t e = 0; e < r->dual_blocks && e < 4; e++)
        if (!put(g_blocks.dual[e], (uint64_t)r->dual_words * 4, &out->dual[e])) return false;
    if (r->lights && !put(g_blocks.light, (uint64_t)r->light_words * 4, &out->light)) return false;
    return true;
}

// Set s of the draw bound anew; false leaves the draw out.
bool bind_set(Replay &p, uint32_t s, const DrawRec *r, const Pieces *pieces) {
    const SetSnapshot *snap = p.sets[s];
    const auto *entries = reinterpret_cast<const SetEntry *>(snap + 1);
    // Drivers may hand out sets of kinds a pool was not made with; the snapshot names
    // every kind the layout has, so such a set is refused before it is asked for.
    for (uint32_t i = 0; i < snap->count; i++)
        if (!pooled_type(entries[i].type)) {
            say_unpooled((VkDescriptorSetLayout)snap->layout);
            return false;
        }
    VkDescriptorSet set = alloc_set(*p.slot, (VkDescriptorSetLayout)snap->layout);
    if (!set) return false;
    VkWriteDescriptorSet writes[64];
    VkDescriptorImageInfo images[64];
    VkDescriptorBufferInfo buffers[64];
    uint32_t n = 0;
    // `n` counts the writes kept, not the entries read: an entry that hits `continue` leaves n as
    // it was, and the next one overwrites its place. At most 64 descriptors are written.
    for (uint32_t i = 0; i < snap->count && n < 64; i++) {
        const SetEntry &e = entries[i];
        VkWriteDescriptorSet &w = writes[n];
        w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, e.binding, e.element, 1, (VkDescriptorType)e.type};
        if (is_image_type(e.type)) {
            images[n] = e.descriptor.image;
            images[n].imageLayout = VK_IMAGE_LAYOUT_GENERAL; // as the game's own writes: the host keeps every image GENERAL
            if (e.type != VK_DESCRIPTOR_TYPE_SAMPLER) {
                if (!images[n].imageView) continue; // never written: left out as the game left it
                images[n].imageView = replay_view(images[n].imageView);
            } else if (!images[n].sampler) continue;
            w.pImageInfo = &images[n];
        } else if (e.type == VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER || e.type == VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER) {
            if (!e.descriptor.texel) continue;
            w.pTexelBufferView = &e.descriptor.texel;
        } else {
            buffers[n] = e.descriptor.buffer;
            // Only uniform buffers are redirected into the ring: binding 0 to the transforms, 1 to
            // the normals, 2 to the dual blocks, 3 to the light, with the array element choosing
            // the block. Binding 1, element 2 with 48 normal words gets pieces->normal[2] and a
            // range of 192 bytes. Other buffers, and those with a zero range, stay the game's.
            if (pieces && e.element < 4 && e.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER) {
                uint64_t at = UINT64_MAX, range = 0;
                if (e.binding == 0 && e.element < r->blocks) at = pieces->transform[e.element], range = 256;
                if (e.binding == 1 && e.element < r->normal_blocks)
                    at = pieces->normal[e.element], range = (uint64_t)r->normal_words * 4;
                if (e.binding == 2 && e.element < r->dual_blocks)
                    at = pieces->dual[e.element], range = (uint64_t)r->dual_words * 4;
                if (e.binding == 3 && e.element == 0 && r->lights) at = pieces->light, range = (uint64_t)r->light_words * 4;
                if (at != UINT64_MAX && range) buffers[n] = {g_host.buf, at, range};
            }
            if (!buffers[n].buffer) continue;
            w.pBufferInfo = &buffers[n];
        }
        n++;
    }
    if (n) vkUpdateDescriptorSets(g_vk.dev, n, writes, 0, nullptr);
    // No dynamic offsets are passed, which fits pooled_type refusing the dynamic kinds.
    vkCmdBindDescriptorSets(p.cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p.gp->layout, s, 1, &set, 0, nullptr);
    p.bound[s] = snap;
    return true;
}

void replay_draw(Replay &p, const TapeOp &op, uint32_t op_index) {
    const DrawRec *r = nullptr, *m = nullptr;
    // The record is used only if it was read from this very tape entry. Otherwise the draw is
    // replayed with the game's own data.
    if (p.draw_no < p.cur->count && p.cur->draws[p.draw_no].op == op_index) r = &p.cur->draws[p.draw_no];
    if (r && r->match >= 0 && (uint32_t)r->match < p.prev->count) {
        const DrawRec *c = &p.prev->draws[r->match];
        // A match with fewer blocks than this draw can't supply all the values to blend from, so
        // the draw counts as unmatched and can still follow the camera.
        if (c->blocks >= r->blocks && c->normal_blocks >= r->normal_blocks && c->dual_blocks >= r->dual_blocks) m = c;
    }
    // Leaving here keeps the dirty flags set, so the next draw still gets the viewport and scissor
    // this one would have set.
    if (between_skip_has(g_skip, p.draw_no)) return;
    bool movie = p.gp->set_count >= 2 && p.sets[1] && p.sets[1]->movie;
    // Set again on entering and on leaving a movie draw, since a movie uses a viewport derived
    // from the game's and a plain draw after it needs the game's own back.
    if ((movie != p.movie || p.viewport_dirty) && p.have_viewport) {
        VkViewport v = p.viewport;
        if (movie) tape_movie_view(&v, &p.viewport);
        VkViewport s = scaled(v, p.sx, p.sy);
        vkCmdSetViewport(p.cb, 0, 1, &s);
        if (movie) {
            VkViewport outer = scaled(p.viewport, p.sx, p.sy);
            outer.minDepth = 0;
            outer.maxDepth = 1;
            tape_movie_sides(p.cb, &outer, &s);
        }
    }
    if (p.scissor_dirty) {
        VkRect2D s = vk_scaled_rect(p.scissor, p.sx, p.sy);
        vkCmdSetScissor(p.cb, 0, 1, &s);
    }
    p.viewport_dirty = p.scissor_dirty = false;
    p.movie = movie;
    bool with_blocks = r && r->blocks && p.gp->set_count >= 4 && p.sets[3];
    Pieces pieces;
    if (with_blocks && !make_pieces(p, r, m, &pieces)) return;
    for (uint32_t s = 0; s < 4 && s < p.gp->set_count; s++) {
        if (!p.sets[s]) continue;
        bool blocks_here = s == 3 && with_blocks;
        // An unchanged set stays bound, except set 3 with blocks: its ring offsets are new for
        // each draw, even when the snapshot is the same.
        if (p.sets[s] == p.bound[s] && !blocks_here) continue;
        if (!bind_set(p, s, r, blocks_here ? &pieces : nullptr)) return;
    }
    const auto &d = op.draw;
    // These draws have vertices already in view space, so their motion lies in the positions. The
    // interpolated positions go to the ring and stand in for the game's vertex buffer during this
    // one draw.
    bool moved = r && r->pos && r->prev_pos && r->vertex_count && r->pos_binding < 16;
    uint64_t piece = UINT64_MAX;
    if (moved) {
        // Three floats a vertex, tightly packed, so the pipeline's stride for this binding has to
        // be 12.
        uint64_t bytes = (uint64_t)r->vertex_count * 12;
        piece = between_ring_take(&g_ring, bytes);
        if (piece == UINT64_MAX) return;
        float *to = reinterpret_cast<float *>(static_cast<uint8_t *>(g_host.ptr) + piece);
        for (uint32_t i = 0; i < r->vertex_count * 3; i++) to[i] = lerp(r->prev_pos[i], r->pos[i], p.f);
        // The binding's offset that puts vertex 0's position at the piece's start.
        uint64_t attr = p.gp->attr_offset;
        // With the piece at 4096 and the attribute at 16, the binding offset is 4080, and 4080 +
        // 16 reaches vertex 0. A piece lying lower than the attribute offset would make the
        // unsigned difference wrap, so that draw is left out.
        if (piece < attr) return;
        VkDeviceSize at = piece - attr;
        vkCmdBindVertexBuffers(p.cb, r->pos_binding, 1, &g_host.buf, &at);
    }
    if (op.kind == TAPE_DRAW) vkCmdDraw(p.cb, d.count, d.instances, d.first, d.first_instance);
    else vkCmdDrawIndexed(p.cb, d.count, d.instances, d.first, d.vertex_offset, d.first_instance);
    // Later draws may use the same binding without a new bind on the tape, so the game's buffer is
    // put back.
    if (moved) {
        const Binding &b = p.vb[r->pos_binding];
        if (b.buffer) vkCmdBindVertexBuffers(p.cb, r->pos_binding, 1, &b.buffer, &b.offset);
    }
}

void replay(Replay &p) {
    const FrameTape *tape = p.tape;
    for (uint32_t i = 0; i < tape->count; i++) {
        const TapeOp &op = tape->ops[i];
        switch (op.kind) {
        case TAPE_BEGIN_RENDER_PASS: begin_pass(p, op); break;
        case TAPE_END_RENDER_PASS: end_pass(p); break;
        case TAPE_BIND_PIPELINE:
            p.pipeline = op.pipeline.pipeline;
            vkCmdBindPipeline(p.cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p.pipeline);
            // The record is null when the pipeline is no longer known; the draws that follow are
            // then left out until another is bound.
            p.gp = static_cast<GuestPipeline *>(vk_guest_record((uint64_t)p.pipeline, GUEST_KIND_PIPELINE));
            break;
        case TAPE_BIND_DESCRIPTOR_SETS:
            // Testing `first` on its own keeps first + j from wrapping round to a small index when
            // `first` is huge.
            for (uint32_t j = 0; op.sets.first <= 3 && j < op.sets.count && j < TAPE_SETS && op.sets.first + j < 4; j++) {
                p.sets[op.sets.first + j] = snapshot(tape, op.sets.snapshot[j]);
                // Forgetting what was bound makes the next draw bind the set anew even if the
                // snapshot is the same.
                p.bound[op.sets.first + j] = nullptr;
            }
            break;
        case TAPE_BIND_VERTEX_BUFFERS: {
            uint32_t count = op.vertex.count < TAPE_VERTEX_BUFFERS ? op.vertex.count : TAPE_VERTEX_BUFFERS;
            if (count) vkCmdBindVertexBuffers(p.cb, op.vertex.first, count, op.vertex.buffers, op.vertex.offsets);
            // Remembered so that replay_draw can put a binding back after it has swapped in moved
            // positions.
            for (uint32_t j = 0; j < count && op.vertex.first + j < 16; j++)
                p.vb[op.vertex.first + j] = {op.vertex.buffers[j], op.vertex.offsets[j]};
            break;
        }
        case TAPE_BIND_INDEX_BUFFER:
            vkCmdBindIndexBuffer(p.cb, op.index.buffer, op.index.offset, (VkIndexType)op.index.type);
            break;
        case TAPE_PUSH_CONSTANTS:
            if (op.push.size <= TAPE_PUSH_BYTES)
                vkCmdPushConstants(p.cb, op.push.layout, op.push.stages, op.push.offset, op.push.size, op.push.bytes);
            break;
        case TAPE_SET_VIEWPORT:
            // Only noted here. The draw sets it, because the scale comes from the pass and a movie
            // draw changes the rectangle.
            p.viewport = op.viewport;
            p.have_viewport = p.viewport_dirty = true;
            break;
        case TAPE_SET_SCISSOR:
            p.scissor = op.scissor;
            p.scissor_dirty = true;
            break;
        // The copy is not replayed, so a draw that reads the destination sees the game's own
        // picture. The log line appears once, and only for a source already drawn in this replay.
        case TAPE_COPY_IMAGE: {
            auto *a = static_cast<GuestImage *>(vk_guest_record((uint64_t)op.copy.source, GUEST_KIND_IMAGE));
            auto *b = static_cast<GuestImage *>(vk_guest_record((uint64_t)op.copy.destination, GUEST_KIND_IMAGE));
            static bool said;
            if (a && b && !a->linear && !b->linear && a->shadow && a->shadow_frame == g_picture_number && !said) {
                rt_log("[between] a target copied to another isn't followed\n");
                said = true;
            }
            break;
        }
        case TAPE_DRAW:
        case TAPE_DRAW_INDEXED:
            if (p.in_pass && p.pipeline && p.gp && !g_ring.over) replay_draw(p, op, i);
            // Counts draws that were left out as well; otherwise the later ones would be compared
            // with the wrong records.
            p.draw_no++;
            break;
        default: break;
        }
    }
    // Closes a pass the tape left open, since make_picture's copy has to be outside one.
    end_pass(p);
}

// The picture from the replay's last target; -1 without one.
int32_t make_picture(Replay &p, VkFormat format) {
    GuestImage *src = p.source;
    if (!src || !src->shadow) return -1;
    int index = take_picture();
    if (index < 0) {
        static uint32_t said;
        if (said++ < 4) rt_log("[between] every picture is still queued: one is dropped\n");
        return -1;
    }
    Picture &pic = g_pictures[index];
    // The picture is unheld here, so it may be remade when the last target's size or format
    // changed; its old view and image still go through the late list.
    if (!pic.image || pic.width != src->shadow_width || pic.height != src->shadow_height || pic.format != src->format) {
        if (pic.view) between_late(VK_NULL_HANDLE, pic.view, VK_NULL_HANDLE);
        retire_image(pic.image, pic.memory);
        pic.image = make_image(src->format, src->shadow_width, src->shadow_height, 0, &pic.memory);
        VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        vi.image = pic.image;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = format ? format : (VkFormat)src->format;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        CHECK(vkCreateImageView(g_vk.dev, &vi, nullptr, &pic.view));
        pic.width = src->shadow_width;
        pic.height = src->shadow_height;
        pic.format = src->format;
        // Stored with release after the view is in place, so a thread that reads 1 with acquire
        // also sees the finished handles.
        g_published[index].store(1, std::memory_order_release);
    }
    copy_whole(p.cb, src->shadow, pic.image, src->format, pic.width, pic.height);
    return index;
}

} // namespace

// ---- The frame ---------------------------------------------------------------------------------------

VkImageView between_picture(uint32_t index) {
    // An index outside the range, such as a -1 from between_draw turned unsigned, gives a null
    // view just as a picture not made yet does.
    if (index >= BETWEEN_PICTURES || !g_published[index].load(std::memory_order_acquire)) return VK_NULL_HANDLE;
    return g_pictures[index].view;
}

void between_picture_hold(uint32_t index) {
    if (index < BETWEEN_PICTURES) g_held[index].fetch_add(1, std::memory_order_acq_rel);
}

void between_picture_let_go(uint32_t index) {
    if (index >= BETWEEN_PICTURES) return;
    uint32_t v = g_held[index].load(std::memory_order_acquire);
    // The exchange loop stops at zero. A plain subtraction on a count of 0 would wrap to
    // 4294967295, and the picture would count as held from then on.
    while (v && !g_held[index].compare_exchange_weak(v, v - 1, std::memory_order_acq_rel)) {
    }
}

VkImage between_picture_image(uint32_t index) {
    if (index >= BETWEEN_PICTURES || !g_published[index].load(std::memory_order_acquire)) return VK_NULL_HANDLE;
    return g_pictures[index].image;
}

uint32_t between_picture_number(void) { return g_picture_number; }

void between_draw_options(bool whole, const char *skip) {
    // Marking the options as read keeps between_draw from replacing these values with the
    // environment's.
    g_options_read = true;
    g_whole = whole;
    between_skip_parse(skip, g_skip);
}

// One wait is enough for all slots, because between_draw waits for the last submission before
// making another.
void between_draw_idle(void) { slot_wait(); }

void between_draw(const FrameTape *tape, const DrawList *cur, const DrawList *prev, VkFormat format,
                  const float *phases, uint32_t n, int32_t *out, uint64_t read_start_ns) {
    uint64_t t0 = plat_now_ns();
    // Set before any early return, so a frame that can't be interpolated leaves the caller with
    // the game's own picture for all phases.
    for (uint32_t i = 0; i < n; i++) out[i] = -1;
    // Must come before the ring and the next slot are touched: the last submission may still be
    // reading its blocks and positions.
    slot_wait();
    if (!tape || !cur || !prev || cur->cut || !prev->count || !n || !cur->count) return;
    bool any = false;
    // A phase of 0.999 or more is the game's own frame and needs no replay. Phases {0.5, 1.0} give
    // one replay, and out[1] stays -1.
    for (uint32_t i = 0; i < n; i++) any = any || phases[i] < 0.999f;
    if (!any) return;

    if (!g_options_read) between_draw_options(env_defined("VXRECOMP_BETWEEN_WHOLE"), env_text("VXRECOMP_BETWEEN_SKIP"));
    if (!g_host.buf) {
        vk_host_buffer(&g_host, BETWEEN_RING_BYTES, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                       false);
        g_ring.size = BETWEEN_RING_BYTES;
        // The pieces are bound as uniform buffers, whose offsets must be multiples of this device
        // limit.
        g_ring.align = g_vk.props.limits.minUniformBufferOffsetAlignment;
    }
    between_ring_frame(&g_ring);

    Slot &s = slot_begin();
    for (uint32_t i = 0; i < n; i++) {
        if (!(phases[i] < 0.999f)) continue;
        g_picture_number++;
        Replay p = {};
        p.cb = s.cb;
        p.slot = &s;
        p.tape = tape;
        p.cur = cur;
        p.prev = prev;
        // With the whole option, f = 1 makes the replay draw the current frame's own values, so
        // any difference from the game's picture comes from the replay and not from the
        // interpolation.
        p.f = g_whole ? 1.0f : phases[i];
        p.sx = p.sy = 1.0f;
        replay(p);
        // All phases share one command buffer and one frame's span of the ring. The shadow is
        // copied out before the next phase draws over it.
        out[i] = g_ring.over ? -1 : make_picture(p, format);
        vk_guest_release(p.source);
    }
    if (g_ring.over) {
        // Pieces of this frame would have been written over: none of its pictures is shown.
        static uint32_t said;
        if (said++ < 8) rt_log("[between] a frame's blocks and positions don't fit the ring: its pictures are skipped\n");
        for (uint32_t i = 0; i < n; i++) out[i] = -1;
    }
    // Submitted even when the ring ran over: shadows made in this frame get their first content
    // from commands in this buffer, and later frames use them without filling them again.
    CHECK(vkEndCommandBuffer(s.cb));
    // Vulkan requires that only one thread uses a queue at a time. vk_guest_images_ready is called
    // inside the lock and ahead of the submission that uses the new images.
    vk_queue_lock();
    vk_guest_images_ready();
    VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &s.cb};
    VkResult r = vkQueueSubmit(g_vk.queue, 1, &si, s.fence);
    vk_queue_unlock();
    if (r != VK_SUCCESS) vk_fail(r, "r", "runtime/vk/between", __LINE__);
    s.submitted = 1;

    uint64_t t1 = plat_now_ns();
    // A start time of 0, or one after t0, adds nothing. Since t0 was taken before slot_wait, time
    // spent waiting for the GPU counts as drawing.
    g_read_ns += read_start_ns && t0 > read_start_ns ? t0 - read_start_ns : 0;
    g_draw_ns += t1 - t0;
    // The two times are averages over all frames drawn so far, while the draw counts and the
    // camera state are those of this frame alone. Frames that returned early are not counted.
    if (++g_frames % 600 == 0) {
        uint32_t world = 0, matched = 0;
        for (uint32_t i = 0; i < cur->count; i++) {
            world += cur->draws[i].world;
            matched += cur->draws[i].match >= 0;
        }
        rt_log("[between] %u draws, %u in the world, %u as a frame ago, camera %s; %.2f ms reading, %.2f ms drawing a "
               "frame\n",
               cur->count, world, matched, cur->camera ? "known" : "unknown", (double)g_read_ns / 1e6 / g_frames,
               (double)g_draw_ns / 1e6 / g_frames);
    }
}
