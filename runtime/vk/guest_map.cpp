// The handle map (open addressing under one reader-writer lock), the counted side
// records, and the new-image lists with their ring of transition command buffers.
//
// Index: map | records | pools | new images
#include "vk/guest_map.h"

#include "vk/device.h"

#include "crash.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

// ---- Map -----------------------------------------------------------------------------------

namespace {

// Both values are reserved in the key field, so handles 0 and 1 can't be stored. kEmpty must be 0
// because calloc's zeroed slots have to read as empty.
constexpr uint64_t kEmpty = 0, kDeleted = 1;

struct Slot {
    uint64_t key, value;
};

struct Map {
    std::shared_mutex lock;
    Slot *slots = nullptr;
    // Beside each slot, the kind of record its value points to (0: a plain value), so
    // that a lookup of the wrong kind never reads through a value that is no record.
    // Kept apart so that plain lookups touch 16-byte slots only.
    uint8_t *kinds = nullptr;
    // The power of two lets `capacity - 1` serve as the mask that wraps a probe.
    uint32_t capacity = 0; // a power of two; 0 before the first insertion
    // Markers count because they lengthen probes just as live keys do.
    uint32_t used = 0;     // live keys and deleted markers
};

Map g_map;

[[noreturn]] void out_of_memory() {
    fputs("FATAL: out of memory\n", stderr);
    rt_fatal_trace();
}

inline uint32_t home(uint64_t key, uint32_t capacity) {
    // The multiplication spreads handles that differ in few bits, and the upper half of the
    // product, where they are mixed best, picks the slot.
    return (uint32_t)((key * 0x9E3779B97F4A7C15ull) >> 32) & (capacity - 1);
}

// The live keys go again in slot order; deleted markers are dropped.
void grow(Map &m) {
    uint32_t live = 0;
    for (uint32_t i = 0; i < m.capacity; i++)
        if (m.slots[i].key > kDeleted) live++;
    // The new table is at least four times the live keys. With 2000 live, 4096 is below 8000 and
    // doubles to 8192; with 1000 live it stays at 4096, and the rebuild only clears out markers.
    uint64_t capacity = 4096;
    while (capacity < 4ull * live) capacity *= 2;
    // The largest allowed capacity, 2 to the 31st, still fits the 32-bit field.
    if (capacity > 0x80000000ull) out_of_memory();
    Slot *slots = static_cast<Slot *>(calloc(capacity, sizeof(Slot)));
    uint8_t *kinds = static_cast<uint8_t *>(calloc(capacity, 1));
    if (!slots || !kinds) out_of_memory();
    for (uint32_t i = 0; i < m.capacity; i++) {
        const Slot &s = m.slots[i];
        if (s.key <= kDeleted) continue;
        // The home slot depends on the capacity, so each key is placed afresh. No duplicates can
        // occur, so the first empty slot will do.
        uint32_t at = home(s.key, (uint32_t)capacity);
        while (slots[at].key != kEmpty) at = (at + 1) & ((uint32_t)capacity - 1);
        slots[at] = s;
        kinds[at] = m.kinds[i];
    }
    free(m.slots);
    free(m.kinds);
    m.slots = slots;
    m.kinds = kinds;
    m.capacity = (uint32_t)capacity;
    m.used = live;
}

// The slot holding `key`, or -1.
int64_t find(const Map &m, uint64_t key) {
    // Keys 0 and 1 are turned away here, or they would match an empty slot or a marker.
    if (m.capacity == 0 || key <= kDeleted) return -1;
    uint32_t mask = m.capacity - 1;
    for (uint32_t at = home(key, m.capacity), n = 0; n < m.capacity; at = (at + 1) & mask, n++) {
        if (m.slots[at].key == key) return at;
        // An empty slot ends the search, because an insertion would have used it before going
        // further. Markers don't end it, since the key may lie beyond them.
        if (m.slots[at].key == kEmpty) return -1;
    }
    return -1;
}

} // namespace

uint64_t vk_guest_get(uint64_t handle) {
    std::shared_lock guard(g_map.lock);
    int64_t at = find(g_map, handle);
    return at < 0 ? 0 : g_map.slots[at].value;
}

// Squeezes a kind into one byte: GUEST_KIND_IMAGE becomes 1, the next kind 2, and 0 stays a plain
// value. Kinds must therefore run upward from GUEST_KIND_IMAGE and span no more than 255 numbers.
inline uint8_t kind_code(uint32_t kind) { return kind ? (uint8_t)(kind - GUEST_KIND_IMAGE + 1) : 0; }
inline uint32_t kind_of(uint8_t code) { return code ? GUEST_KIND_IMAGE + code - 1 : 0; }

static void put(uint64_t handle, uint64_t value, uint32_t kind) {
    if (handle <= kDeleted) return;
    std::unique_lock guard(g_map.lock);
    Map &m = g_map;
    // Growing at half full guarantees empty slots, without which the unbounded probe below might
    // not end. At capacity 4096 the rebuild comes when `used` reaches 2048.
    if (m.capacity == 0 || 2ull * m.used >= m.capacity) grow(m);
    uint32_t mask = m.capacity - 1;
    int64_t reuse = -1;
    for (uint32_t at = home(handle, m.capacity);; at = (at + 1) & mask) {
        Slot &s = m.slots[at];
        if (s.key == handle) {
            s.value = value;
            m.kinds[at] = kind_code(kind);
            return;
        }
        // The first marker is only remembered here. Writing to it at once could store the handle
        // twice, as it may still be live further along the probe.
        if (s.key == kDeleted && reuse < 0) reuse = at;
        if (s.key == kEmpty) {
            if (reuse >= 0) {
                // `used` isn't raised, because the marker taken over was already counted.
                m.slots[reuse] = {handle, value};
                m.kinds[reuse] = kind_code(kind);
            } else {
                s = {handle, value};
                m.kinds[at] = kind_code(kind);
                m.used++;
            }
            return;
        }
    }
}

void vk_guest_put(uint64_t handle, uint64_t value) { put(handle, value, 0); }

// Removes the handle and returns its value and kind in one locked step, so two threads taking the
// same handle can't both receive the value.
static uint64_t take(uint64_t handle, uint32_t *kind) {
    std::unique_lock guard(g_map.lock);
    int64_t at = find(g_map, handle);
    *kind = 0;
    if (at < 0) return 0;
    uint64_t value = g_map.slots[at].value;
    *kind = kind_of(g_map.kinds[at]);
    // A marker is left instead of an empty slot, or keys that had probed past this one could no
    // longer be found. `used` therefore doesn't fall until the next grow.
    g_map.slots[at] = {kDeleted, 0};
    g_map.kinds[at] = 0;
    return value;
}

uint64_t vk_guest_take(uint64_t handle) {
    uint32_t kind;
    return take(handle, &kind);
}

uint32_t vk_guest_map_capacity(void) {
    std::shared_lock guard(g_map.lock);
    return g_map.capacity;
}

uint32_t vk_guest_map_used(void) {
    std::shared_lock guard(g_map.lock);
    return g_map.used;
}

// Only the table is freed; records its values point to are not released. The next put starts again
// from capacity 0.
void vk_guest_map_reset(void) {
    std::unique_lock guard(g_map.lock);
    free(g_map.slots);
    free(g_map.kinds);
    g_map.slots = nullptr;
    g_map.kinds = nullptr;
    g_map.capacity = g_map.used = 0;
}

// ---- Records ---------------------------------------------------------------------------------

namespace {

std::atomic<uint32_t> g_alive{0};

} // namespace

// `size` is that of the whole record, which must begin with a GuestRecord. The rest starts zeroed,
// so references not filled in yet are null and a release passes over them.
void *vk_guest_record_new(uint32_t kind, size_t size) {
    GuestRecord *r = static_cast<GuestRecord *>(calloc(1, size));
    if (!r) out_of_memory();
    r->kind = kind;
    // This first count belongs to the creator. vk_guest_put_record doesn't raise it, so storing
    // the record hands that count to the map, and vk_guest_forget gives it back.
    r->refs = 1;
    g_alive.fetch_add(1, std::memory_order_relaxed);
    return r;
}

void vk_guest_put_record(uint64_t handle, void *record) {
    GuestRecord *r = static_cast<GuestRecord *>(record);
    put(handle, (uint64_t)(uintptr_t)r, r ? r->kind : 0);
}

// Returns the record with one more count, which the caller must give back through
// vk_guest_release. Null means an unknown handle, another kind or a null value.
void *vk_guest_hold(uint64_t handle, uint32_t kind) {
    // Under the read lock the map's own hold keeps the record alive, so the count
    // can be raised before the lock is let go.
    std::shared_lock guard(g_map.lock);
    int64_t at = find(g_map, handle);
    if (at < 0 || kind_of(g_map.kinds[at]) != kind || !g_map.slots[at].value) return nullptr;
    GuestRecord *r = reinterpret_cast<GuestRecord *>(g_map.slots[at].value);
    __atomic_add_fetch(&r->refs, 1, __ATOMIC_RELAXED);
    return r;
}

// Unlike vk_guest_hold, this adds no count, so the pointer is good only while something else keeps
// the record alive, such as its entry in the map.
void *vk_guest_record(uint64_t handle, uint32_t kind) {
    std::shared_lock guard(g_map.lock);
    int64_t at = find(g_map, handle);
    if (at < 0 || kind_of(g_map.kinds[at]) != kind) return nullptr;
    return reinterpret_cast<void *>(g_map.slots[at].value);
}

void vk_guest_release(void *record) {
    GuestRecord *r = static_cast<GuestRecord *>(record);
    // The acquire-release order makes writes by other holders visible to the thread that drops the
    // last count and frees the record.
    if (!r || __atomic_sub_fetch(&r->refs, 1, __ATOMIC_ACQ_REL) != 0) return;
    if (r->kind == GUEST_KIND_VIEW) {
        // A view holds a count on its image's record, and a framebuffer one on each attached view.
        // Dropping the last count of a framebuffer can thus free its views and, through them,
        // their images.
        vk_guest_release(reinterpret_cast<GuestImageView *>(r)->image_rec);
    } else if (r->kind == GUEST_KIND_FRAMEBUFFER) {
        for (GuestImageView *v : reinterpret_cast<GuestFramebuffer *>(r)->attachments) vk_guest_release(v);
    }
    free(r);
    g_alive.fetch_sub(1, std::memory_order_relaxed);
}

// Takes the handle out first and releases after the map's lock is let go. A plain value has kind 0
// and is dropped without being treated as a pointer.
void vk_guest_forget(uint64_t handle) {
    uint32_t kind;
    uint64_t value = take(handle, &kind);
    if (kind) vk_guest_release(reinterpret_cast<void *>(value));
}

uint32_t vk_guest_records_alive(void) { return g_alive.load(std::memory_order_relaxed); }

// ---- Pools ------------------------------------------------------------------------------------

namespace {

std::mutex g_pools_lock;
std::unordered_map<uint64_t, std::vector<uint64_t>> g_pools;

} // namespace

void vk_guest_child(uint64_t pool, uint64_t child) {
    if (!pool || !child) return;
    std::lock_guard guard(g_pools_lock);
    g_pools[pool].push_back(child);
}

void vk_guest_child_gone(uint64_t pool, uint64_t child) {
    // The handle is forgotten even when the pool isn't known. This happens before the pools' lock
    // is taken, so the two locks are never nested here.
    vk_guest_forget(child);
    std::lock_guard guard(g_pools_lock);
    auto it = g_pools.find(pool);
    if (it == g_pools.end()) return;
    std::vector<uint64_t> &v = it->second;
    for (size_t i = v.size(); i-- > 0;)
        if (v[i] == child) {
            // The last child fills the gap, which avoids shifting the rest; the order of children
            // carries no meaning.
            v[i] = v.back();
            v.pop_back();
            break;
        }
}

void vk_guest_pool_gone(uint64_t pool) {
    std::vector<uint64_t> children;
    {
        std::lock_guard guard(g_pools_lock);
        auto it = g_pools.find(pool);
        if (it == g_pools.end()) return;
        // The list is moved out and the pool erased under the lock, and the children are forgotten
        // after it. A pool handle that is used again later then starts with no children.
        children.swap(it->second);
        g_pools.erase(it);
    }
    for (uint64_t c : children) vk_guest_forget(c);
}

// ---- New images -------------------------------------------------------------------------------

namespace {

struct NewImage {
    VkImage image;
    // Holds the VkFormat while the entry is in g_made, and the aspect mask derived from it once in
    // g_ready.
    uint32_t format_or_aspect;
};

struct List {
    NewImage *items = nullptr;
    uint32_t count = 0, room = 0;

    void add(VkImage image, uint32_t v) {
        // Room goes 256, 512, 1024 and so on, and is kept when the list empties. realloc can move
        // the array, so no pointer to an entry may be kept across an add.
        if (count == room) {
            uint32_t more = room ? room * 2 : 256;
            NewImage *bigger = static_cast<NewImage *>(realloc(items, (size_t)more * sizeof(NewImage)));
            if (!bigger) out_of_memory();
            items = bigger;
            room = more;
        }
        items[count++] = {image, v};
    }
    // The newest entry of `image`, moved over by the last; -1 when none.
    int64_t remove(VkImage image) {
        for (uint32_t i = count; i-- > 0;)
            if (items[i].image == image) {
                uint32_t v = items[i].format_or_aspect;
                // When the entry removed is itself the last one, this copies it onto itself and
                // only the count changes.
                items[i] = items[--count];
                return v;
            }
        return -1;
    }
};

constexpr uint32_t kRing = 16, kBatch = 64;

struct RingSlot {
    VkCommandBuffer cb;
    VkFence fence;
    uint8_t in_flight;
};

// Guards both lists, the ring and its command pool.
std::mutex g_new_lock;
// An image goes into g_made when created, moves to g_ready when its memory is bound, and leaves
// when vk_guest_images_ready submits its transition.
List g_made, g_ready;
RingSlot ring[kRing];
uint32_t ring_at = 0;
VkCommandPool ring_pool = VK_NULL_HANDLE;

} // namespace

// A barrier must name the aspects its format has, so depth and stencil formats are told apart from
// colour ones; 126 gives depth only, 129 depth and stencil, and 37 falls to colour.
uint32_t vk_guest_aspect(uint32_t format) {
    switch (format) {
    case 124: case 125: case 126: return VK_IMAGE_ASPECT_DEPTH_BIT;
    case 127: return VK_IMAGE_ASPECT_STENCIL_BIT;
    case 128: case 129: case 130: return VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    default: return VK_IMAGE_ASPECT_COLOR_BIT;
    }
}

// Splits `count` into batches of at most 64 and returns how many there are. A count of 130 gives
// 64, 64 and 2, so 3; with room for 2 sizes, only the first two are written but 3 is still
// returned.
uint32_t vk_guest_barrier_batches(uint32_t count, uint32_t *sizes, uint32_t room) {
    uint32_t n = 0;
    for (uint32_t done = 0; done < count; done += kBatch, n++)
        if (n < room) sizes[n] = count - done < kBatch ? count - done : kBatch;
    return n;
}

void vk_guest_image_made(VkImage image, VkFormat format) {
    std::lock_guard guard(g_new_lock);
    g_made.add(image, (uint32_t)format);
}

// Vulkan allows a layout transition only once an image has memory, so this is where it becomes
// ready. An image that isn't in g_made is ignored, which makes a repeated call harmless.
void vk_guest_image_bound(VkImage image) {
    std::lock_guard guard(g_new_lock);
    for (uint32_t i = g_made.count; i-- > 0;)
        if (g_made.items[i].image == image) {
            g_ready.add(image, vk_guest_aspect(g_made.items[i].format_or_aspect));
            g_made.items[i] = g_made.items[--g_made.count];
            return;
        }
}

void vk_guest_image_gone(VkImage image) {
    std::lock_guard guard(g_new_lock);
    // The image may be in either list, depending on whether it was bound. Leaving it in g_ready
    // would put a destroyed handle into the next barrier.
    g_made.remove(image);
    g_ready.remove(image);
}

uint32_t vk_guest_made_count(void) {
    std::lock_guard guard(g_new_lock);
    return g_made.count;
}

uint32_t vk_guest_ready_count(void) {
    std::lock_guard guard(g_new_lock);
    return g_ready.count;
}

// Records one command buffer that moves the ready images to the general layout and submits it
// without waiting for it. The lock is held throughout, so no image can join or leave the list
// between recording and clearing.
void vk_guest_images_ready(void) {
    std::lock_guard guard(g_new_lock);
    if (g_ready.count == 0) return;
    if (!ring_pool) {
        VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        // This flag lets vkBeginCommandBuffer reset a used buffer implicitly, which is how ring
        // slots are recorded again.
        pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pi.queueFamilyIndex = g_vk.family;
        VK_CHECK(vkCreateCommandPool(g_vk.dev, &pi, NULL, &ring_pool));
    }
    // The index advances before use, so the first submission takes slot 1 and the sixteenth slot
    // 0. The seventeenth returns to slot 1.
    ring_at = (ring_at + 1) % kRing;
    VkCommandBuffer *cb = &ring[ring_at].cb;
    // A slot gets its command buffer and fence at its first use, and both are kept from then on.
    if (!*cb) {
        VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        ai.commandPool = ring_pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        VK_CHECK(vkAllocateCommandBuffers(g_vk.dev, &ai, cb));
        VkFenceCreateInfo fi = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        VK_CHECK(vkCreateFence(g_vk.dev, &fi, NULL, &ring[ring_at].fence));
    } else if (ring[ring_at].in_flight) {
        // A buffer may not be recorded again while the GPU still runs it. This blocks only when
        // the submission made sixteen rounds earlier hasn't finished.
        VK_CHECK(vkWaitForFences(g_vk.dev, 1, &ring[ring_at].fence, VK_TRUE, UINT64_MAX));
        vkResetFences(g_vk.dev, 1, &ring[ring_at].fence);
        ring[ring_at].in_flight = 0;
    }
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    VK_CHECK(vkBeginCommandBuffer(*cb, &bi));
    // One array serves all batches, since vkCmdPipelineBarrier reads it while recording. With 150
    // images ready, the loop records barriers of 64, 64 and 22.
    VkImageMemoryBarrier barriers[kBatch];
    for (uint32_t done = 0; done < g_ready.count; done += kBatch) {
        uint32_t n = g_ready.count - done < kBatch ? g_ready.count - done : kBatch;
        for (uint32_t i = 0; i < n; i++) {
            VkImageMemoryBarrier &b = barriers[i];
            b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
            b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
            b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
            // The undefined old layout lets the driver discard the contents, which is fine for new
            // images that hold nothing yet.
            b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
            b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
            b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            b.image = g_ready.items[done + i].image;
            b.subresourceRange = {g_ready.items[done + i].format_or_aspect, 0, VK_REMAINING_MIP_LEVELS, 0,
                                  VK_REMAINING_ARRAY_LAYERS};
        }
        vkCmdPipelineBarrier(*cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                             nullptr, 0, nullptr, n, barriers);
    }
    VK_CHECK(vkEndCommandBuffer(*cb));
    VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = cb;
    VK_CHECK(vkQueueSubmit(g_vk.queue, 1, &si, ring[ring_at].fence));
    // Set only after a successful submit, because waiting on a fence that no submission will
    // signal would never return.
    ring[ring_at].in_flight = 1;
    // Emptying the list keeps an image from being moved out of the undefined layout a second time,
    // which could discard what the game has since drawn.
    g_ready.count = 0;
}
