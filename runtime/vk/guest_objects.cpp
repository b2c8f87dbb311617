// The game's Vulkan object calls on the host device. Guest pointers are host
// pointers and guest handles host handles; the handlers keep the handle map's records
// and decide the few things the guest's choices can't be trusted with (memory types,
// the depth format, mapping offsets, the pipeline cache, when objects really die).
//
// Index: choices | forwarded calls | memory | buffers | images | views and framebuffers
//        | render passes | shaders and pipelines | layouts and sets | submission

#include "vk/guest_objects.h"

#include "vk/between.h"
#include "vk/device.h"
#include "vk/guest.h"
#include "vk/guest_call.h"
#include "vk/guest_map.h"
#include "vk/prompts.h"
#include "vk/scale.h"
#include "vk/spirv_fix.h"
#include "vk/tape.h"
#include "vk/texpack.h"

#include "crash.h"
#include "env.h"
#include "kernel_thread.h"
#include "log.h"
#include "plat.h"
#include "timeline.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <vector>

// Handlers update these counters through the __atomic builtins with relaxed order: each is a
// statistic of its own, and no other data is published through it. vk_shader_count also supplies
// the numbers in the dump file names, so it must rise by one per module.
uint32_t vk_shader_count;
uint32_t vk_pipeline_count;
uint64_t vk_build_ns_total;
// Raised by vkAllocateMemory after a successful allocation, by the size the guest asked for. The
// vkFreeMemory handler does not lower them, so the "so far" in the out-of-memory message is a
// running total and not what is in use.
uint64_t vk_mem_bytes;
uint32_t vk_mem_blocks;

// ---- Choices -------------------------------------------------------------------------------

VkFormat vk_guest_format_for(VkFormat format, bool d24s8_renders) {
    // The choice without the device query, so the answer follows from the arguments alone. Both
    // formats carry depth and stencil, so the aspects a view or barrier names stay right after the
    // swap.
    if (format != VK_FORMAT_D24_UNORM_S8_UINT || d24s8_renders) return format;
    return VK_FORMAT_D32_SFLOAT_S8_UINT;
}

// Images and views must both pass through here: a view whose format was left alone would not match
// an image whose format was replaced.
VkFormat vk_guest_format(VkFormat format) {
    if (format != VK_FORMAT_D24_UNORM_S8_UINT) return format;
    // -1 means not asked yet, 0 that the GPU cannot render to the format, 1 that it can. Two
    // threads may both ask the driver, which is harmless because they get the same answer.
    static std::atomic<int> renders{-1};
    int r = renders.load(std::memory_order_relaxed);
    if (r < 0) {
        VkFormatProperties fp = {};
        vkGetPhysicalDeviceFormatProperties(g_vk.phys, VK_FORMAT_D24_UNORM_S8_UINT, &fp);
        r = (fp.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT) ? 1 : 0;
        // exchange returns the earlier value, so only the first thread to store an answer sees -1
        // and the message appears once.
        if (renders.exchange(r) < 0 && !r) rt_log("[vk] no 24-bit depth on this GPU: 32-bit float instead\n");
    }
    return vk_guest_format_for(format, r == 1);
}

// Swaps a host-visible type that is neither device-local nor cached for its cached counterpart.
// With type 1 visible and coherent, type 2 the same plus cached, and allowed 0b110, guest type 1
// becomes 2; with allowed 0b010 bit 2 is clear and it stays 1.
uint32_t vk_cached_type_for(const VkPhysicalDeviceMemoryProperties *props, uint32_t guest_type, uint32_t allowed) {
    const VkMemoryPropertyFlags mask =
        VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    // An index outside the table comes back unchanged, which also keeps the array read below in
    // bounds.
    if (guest_type >= props->memoryTypeCount || guest_type >= VK_MAX_MEMORY_TYPES) return guest_type;
    VkMemoryPropertyFlags flags = props->memoryTypes[guest_type].propertyFlags;
    if ((flags & mask) != VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) return guest_type;
    // The flags must equal the old ones plus the cached bit. A type that lacks coherence, for
    // instance, is passed over, since a guest that chose coherent memory need not flush it. The
    // bound of VK_MAX_MEMORY_TYPES keeps the shift below 32.
    for (uint32_t i = 0; i < props->memoryTypeCount && i < VK_MAX_MEMORY_TYPES; i++)
        if ((allowed >> i & 1) && props->memoryTypes[i].propertyFlags == (flags | VK_MEMORY_PROPERTY_HOST_CACHED_BIT))
            return i;
    return guest_type;
}

// Widens the range to whole atoms. With atom 64, offset 100, size 50 and a 4096-byte block, start
// becomes 64 and the end 150 rises to 192, so 128 bytes are mapped and the guest's pointer lies 36
// bytes in.
void vk_map_span(uint64_t offset, uint64_t size, uint64_t alloc_size, uint64_t atom, uint64_t *start,
                 uint64_t *mapped_size) {
    if (atom < 1) atom = 1;
    *start = offset - offset % atom;
    *mapped_size = VK_WHOLE_SIZE;
    // An unknown block size (0) or a size larger than the block leaves the mapping open to the
    // end, as no end could be worked out reliably.
    if (size == VK_WHOLE_SIZE || alloc_size == 0 || size > alloc_size) return;
    // If the sum wraps around, the end falls below the start and the last test keeps
    // VK_WHOLE_SIZE.
    uint64_t end = offset + size;
    if (end % atom) end += atom - end % atom;
    // An end rounded up to or past the block's end also keeps VK_WHOLE_SIZE, because a mapping may
    // not run past its block: in a 1000-byte block with atom 64, offset 900 and size 90 give an
    // end of 990, rounded to 1024.
    if (end < alloc_size && end > *start) *mapped_size = end - *start;
}

// A range with either edge off an atom starts at the atom below and runs to the end of the
// mapping. With atom 64, offset 100 and size 28 become offset 64 and VK_WHOLE_SIZE, while offset
// 128 and size 64 stay as they are. This relies on vk_map_span having begun the mapping on an atom
// and ended it on one or at the block's end.
void vk_flush_align(uint64_t *offset, uint64_t *size, uint64_t atom) {
    if (atom <= 1) return;
    // VK_WHOLE_SIZE is tested first because it is a marker and not a length; adding it to the
    // offset would give a meaningless end.
    if (*offset % atom != 0 || (*size != VK_WHOLE_SIZE && (*offset + *size) % atom != 0)) {
        *offset -= *offset % atom;
        *size = VK_WHOLE_SIZE;
    }
}

// Returns true only when it logged: the build took more than 100 ms and fewer than 60 were logged
// before. The time test comes first, so fast builds do not use up the 60.
bool vk_slow_build_note(uint64_t ns) {
    static std::atomic<uint32_t> logged{0};
    if (ns <= 100000000ull || logged.fetch_add(1) >= 60) return false;
    rt_log("[shader] slow pipeline build: %.0f ms (pipeline %u)\n", (double)ns / 1e6,
           __atomic_load_n(&vk_pipeline_count, __ATOMIC_RELAXED));
    return true;
}

namespace {

template <typename T> T *arg(GuestCpu *cpu, int i) { return vk_arg<T>(cpu, i); }

void log_chain(const void *next) {
    // Each structure in a Vulkan chain begins with sType and pNext, so the list can be walked
    // without knowing the types in it.
    for (const VkBaseInStructure *s = static_cast<const VkBaseInStructure *>(next); s; s = s->pNext)
        rt_log("[gvk]   structure %d\n", (int)s->sType);
}

// Never 0, so callers can take remainders by it.
uint64_t atom_size() {
    uint64_t a = g_vk.props.limits.nonCoherentAtomSize;
    return a ? a : 1;
}

} // namespace

// ---- Forwarded calls ------------------------------------------------------------------------

namespace {

// The flag is true for exactly those calls in this list that take an allocation callbacks
// argument, and false for the rest; a new entry has to follow the same rule.
GVK_FORWARD(vkCreateFence, true) {}
GVK_FORWARD(vkDestroyFence, true) {}
GVK_FORWARD(vkResetFences, false) {}
GVK_FORWARD(vkGetFenceStatus, false) {}
GVK_FORWARD(vkCreateSemaphore, true) {}
GVK_FORWARD(vkDestroySemaphore, true) {}
GVK_FORWARD(vkCreateBuffer, true) {}
GVK_FORWARD(vkGetBufferMemoryRequirements, false) {}
GVK_FORWARD(vkGetImageMemoryRequirements, false) {}
GVK_FORWARD(vkGetImageMemoryRequirements2, false) {}
GVK_FORWARD(vkGetImageSubresourceLayout, false) {}
GVK_FORWARD(vkCreateSampler, true) {}
GVK_FORWARD(vkDestroySampler, true) {
    // When the tape keeps the object, the handle is zeroed, and destroying a null handle does
    // nothing in Vulkan. The sampler itself then stays alive for the tape.
    if (tape_keep(VK_OBJECT_TYPE_SAMPLER, cpu->x[1])) cpu->x[1] = 0;
}
// A destroyed object's entry goes with it: the driver may give its handle value to an
// object of another kind.
GVK_FORWARD(vkDestroyShaderModule, true) { vk_guest_forget(cpu->x[1]); }
GVK_FORWARD(vkDestroyPipeline, true) {
    // Must come before the handle may be zeroed below, or the map entry would stay behind under
    // the old handle value.
    vk_guest_forget(cpu->x[1]);
    if (tape_keep(VK_OBJECT_TYPE_PIPELINE, cpu->x[1])) cpu->x[1] = 0;
}
GVK_FORWARD(vkDestroyPipelineCache, true) {}
GVK_FORWARD(vkDestroyPipelineLayout, true) {
    // A pipeline layout's entry is a plain set count and not a record, so forgetting it removes
    // the number and releases nothing.
    vk_guest_forget(cpu->x[1]);
    if (tape_keep(VK_OBJECT_TYPE_PIPELINE_LAYOUT, cpu->x[1])) cpu->x[1] = 0;
}
GVK_FORWARD(vkDestroyDescriptorSetLayout, true) {
    vk_guest_forget(cpu->x[1]);
    if (tape_keep(VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT, cpu->x[1])) cpu->x[1] = 0;
}
GVK_FORWARD(vkMergePipelineCaches, false) {}
GVK_FORWARD(vkGetPipelineCacheData, false) {}
GVK_FORWARD(vkCreateDescriptorPool, true) {}
GVK_FORWARD(vkDestroyDescriptorPool, true) { vk_guest_pool_gone(cpu->x[1]); }
GVK_FORWARD(vkFreeDescriptorSets, false) {
    // The guest's arguments are pool, count and array in x[1] to x[3]. The count is cut to 32 bits
    // because the upper half of a register that carries a 32-bit argument is not defined.
    const uint64_t *sets = arg<const uint64_t>(cpu, 3);
    for (uint32_t i = 0; sets && i < (uint32_t)cpu->x[2]; i++) vk_guest_child_gone(cpu->x[1], sets[i]);
}
GVK_FORWARD(vkCreateQueryPool, true) {}
GVK_FORWARD(vkDestroyQueryPool, true) {}
GVK_FORWARD(vkGetQueryPoolResults, false) {}
GVK_FORWARD(vkFreeCommandBuffers, false) {
    const uint64_t *cbs = arg<const uint64_t>(cpu, 3);
    for (uint32_t i = 0; cbs && i < (uint32_t)cpu->x[2]; i++) vk_guest_child_gone(cpu->x[1], cbs[i]);
}
GVK_FORWARD(vkResetCommandBuffer, false) {}
GVK_FORWARD(vkEndCommandBuffer, false) {}
GVK_FORWARD(vkCmdWriteTimestamp, false) {}

// Forwarded too; the pool learns its buffers, so that destroying it forgets them.
void gvk_vkAllocateCommandBuffers(GuestCpu *cpu) {
    // The driver's function is looked up on the first call and kept for later ones.
    static VkDriverFn fn = vk_driver_fn("vkAllocateCommandBuffers");
    const VkCommandBufferAllocateInfo *info = arg<const VkCommandBufferAllocateInfo>(cpu, 1);
    const uint64_t *cbs = arg<const uint64_t>(cpu, 2);
    vk_guest_forward(cpu, fn, "vkAllocateCommandBuffers");
    // The result is the low 32 bits of x[0] after the forward. After a failure there are no
    // buffers to remember, and the guest's array is not read.
    if ((int32_t)cpu->x[0] == VK_SUCCESS && info && cbs)
        for (uint32_t i = 0; i < info->commandBufferCount; i++) vk_guest_child((uint64_t)info->commandPool, cbs[i]);
}
HLE_IMPL("vkAllocateCommandBuffers", gvk_vkAllocateCommandBuffers);

// ---- Memory -------------------------------------------------------------------------------------

// The memory types that both a buffer and a linear image may use: a cached substitute
// must suit whatever the guest binds to the block later.
uint32_t probe_allowed_types() {
    // The value is stored before the flag, with release order, and the flag is read with acquire
    // order: a thread that sees the flag set also sees the value. Threads arriving together may
    // each run the probe and store the same bits.
    static std::atomic<uint32_t> learned{0};
    static std::atomic<bool> have{false};
    if (have.load(std::memory_order_acquire)) return learned.load(std::memory_order_relaxed);
    // The two objects exist only to be asked for their requirements; no memory is bound and both
    // are destroyed at once. The usages are broad so that the answer also covers buffers created
    // with fewer of them.
    VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = 65536;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT |
               VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    VkBuffer b = VK_NULL_HANDLE;
    VK_CHECK(vkCreateBuffer(g_vk.dev, &bi, NULL, &b));
    VkMemoryRequirements req = {};
    vkGetBufferMemoryRequirements(g_vk.dev, b, &req);
    vkDestroyBuffer(g_vk.dev, b, nullptr);
    uint32_t bits = req.memoryTypeBits;
    VkImageCreateInfo ii = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = {64, 64, 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_LINEAR;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    ii.initialLayout = VK_IMAGE_LAYOUT_PREINITIALIZED;
    VkImage img = VK_NULL_HANDLE;
    VK_CHECK(vkCreateImage(g_vk.dev, &ii, NULL, &img));
    vkGetImageMemoryRequirements(g_vk.dev, img, &req);
    vkDestroyImage(g_vk.dev, img, nullptr);
    // Only types that both accept remain: 0b1110 for the buffer and 0b0110 for the image would
    // leave 0b0110.
    bits &= req.memoryTypeBits;
    learned.store(bits, std::memory_order_relaxed);
    have.store(true, std::memory_order_release);
    return bits;
}

// Finds the block's record or makes an empty one, so callers never get null. The map owns the hold
// and the caller gets none, so the pointer is good only until the block is forgotten. A record
// made here for an unknown block has alloc_size 0, which vk_map_span reads as unknown.
GuestMemory *memory_record(VkDeviceMemory memory) {
    auto *m = static_cast<GuestMemory *>(vk_guest_record((uint64_t)memory, GUEST_KIND_MEMORY));
    if (m) return m;
    m = static_cast<GuestMemory *>(vk_guest_record_new(GUEST_KIND_MEMORY, sizeof(GuestMemory)));
    vk_guest_put_record((uint64_t)memory, m);
    return m;
}

GVK_HANDLER(vkAllocateMemory) {
    const VkMemoryAllocateInfo *info = arg<const VkMemoryAllocateInfo>(cpu, 1);
    VkDeviceMemory *out = arg<VkDeviceMemory>(cpu, 3);
    if (!info || !out) {
        // Sign-extended, so that the error stays negative whether the guest reads 32 or 64 bits:
        // -3 becomes 0xFFFFFFFFFFFFFFFD. The other handlers return their results the same way.
        cpu->x[0] = (uint64_t)(int64_t)VK_ERROR_INITIALIZATION_FAILED;
        return;
    }
    const VkPhysicalDeviceMemoryProperties &mp = g_vk.mem_props;
    bool valid = info->memoryTypeIndex < mp.memoryTypeCount && info->memoryTypeIndex < VK_MAX_MEMORY_TYPES;
    if (vk_trace_level() >= 1) {
        rt_log("[gvk] memory: %llu KB of type %u (flags %#x)\n", (unsigned long long)(info->allocationSize / 1024),
               info->memoryTypeIndex, valid ? mp.memoryTypes[info->memoryTypeIndex].propertyFlags : 0);
        log_chain(info->pNext);
    }
    // A copy, so that changing the type does not write into the guest's structure; the pNext chain
    // is still the guest's own and reaches the driver.
    VkMemoryAllocateInfo ai = *info;
    if (valid) {
        const VkMemoryPropertyFlags mask = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                           VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
        // The same test as in vk_cached_type_for, made here first so that the probe, which creates
        // a buffer and an image, runs only when a swap is possible.
        if ((mp.memoryTypes[ai.memoryTypeIndex].propertyFlags & mask) == VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT)
            ai.memoryTypeIndex = vk_cached_type_for(&mp, ai.memoryTypeIndex, probe_allowed_types());
    }
    VkDeviceMemory mem = VK_NULL_HANDLE;
    VkResult r = vkAllocateMemory(g_vk.dev, &ai, nullptr, &mem);
    *out = mem;
    cpu->x[0] = (uint64_t)(int64_t)r;
    if (r != VK_SUCCESS) {
        rt_log("[gvk] no memory: %llu MB of type %u (error %d), %llu MB in %u blocks so far\n",
               (unsigned long long)(info->allocationSize >> 20), info->memoryTypeIndex, (int)r,
               (unsigned long long)(__atomic_load_n(&vk_mem_bytes, __ATOMIC_RELAXED) >> 20),
               __atomic_load_n(&vk_mem_blocks, __ATOMIC_RELAXED));
        return;
    }
    __atomic_add_fetch(&vk_mem_bytes, info->allocationSize, __ATOMIC_RELAXED);
    __atomic_add_fetch(&vk_mem_blocks, 1, __ATOMIC_RELAXED);
    GuestMemory *m = memory_record(mem);
    m->alloc_size = info->allocationSize;
    // The type really used, which may differ from the one the guest named.
    m->type_index = ai.memoryTypeIndex;
}

// Mapped over the atoms around the guest's range, the guest's pointer the difference
// further on: a flush lowered to the atom then still lies inside the mapping.
GVK_HANDLER(vkMapMemory) {
    VkDeviceMemory mem = (VkDeviceMemory)cpu->x[1];
    uint64_t offset = cpu->x[2], size = cpu->x[3];
    void **out = arg<void *>(cpu, 5);
    auto *known = static_cast<GuestMemory *>(vk_guest_record((uint64_t)mem, GUEST_KIND_MEMORY));
    uint64_t start = 0, mapped_size = 0;
    // A block without a record counts as size 0 and is therefore mapped to its end.
    vk_map_span(offset, size, known ? known->alloc_size : 0, atom_size(), &start, &mapped_size);
    void *p = nullptr;
    VkResult r = vkMapMemory(g_vk.dev, mem, start, mapped_size, (VkMemoryMapFlags)cpu->x[4], &p);
    cpu->x[0] = (uint64_t)(int64_t)r;
    if (r != VK_SUCCESS) {
        if (out) *out = nullptr;
        return;
    }
    // The driver's pointer belongs to start, so the distance to the guest's offset is added back;
    // otherwise the guest would see bytes from before its range.
    void *guest = static_cast<uint8_t *>(p) + (offset - start);
    if (out) *out = guest;
    GuestMemory *m = memory_record(mem);
    m->ptr = guest;
    m->offset = offset;
    // For VK_WHOLE_SIZE the rest of the block: 1 MB mapped from 256 KB gives 768 KB. An unknown
    // block size or an offset at or past the end gives 0 and avoids an unsigned wrap.
    m->size = size != VK_WHOLE_SIZE ? size : m->alloc_size > offset ? m->alloc_size - offset : 0;
}

GVK_HANDLER(vkUnmapMemory) {
    VkDeviceMemory mem = (VkDeviceMemory)cpu->x[1];
    // Cleared before the driver unmaps, so the record does not go on naming an address that is no
    // longer mapped.
    if (auto *m = static_cast<GuestMemory *>(vk_guest_record((uint64_t)mem, GUEST_KIND_MEMORY))) {
        m->ptr = nullptr;
        m->size = 0;
    }
    vkUnmapMemory(g_vk.dev, mem);
}

// Images bound to the block may still wait on the late list: the block then waits
// with them.
GVK_HANDLER(vkFreeMemory) {
    VkDeviceMemory mem = (VkDeviceMemory)cpu->x[1];
    if (!mem) return;
    // Forgotten before the block can be freed, since the driver may hand the same handle value out
    // again right after.
    vk_guest_forget((uint64_t)mem);
    // The late list is asked first and the tape only if that declines; the block is freed here
    // only when neither takes it over.
    if (!between_late_memory(mem) && !tape_keep(VK_OBJECT_TYPE_DEVICE_MEMORY, (uint64_t)mem))
        vkFreeMemory(g_vk.dev, mem, nullptr);
}

typedef VkResult(VKAPI_PTR *RangesFn)(VkDevice, uint32_t, const VkMappedMemoryRange *);

// Shared by flush and invalidate. Each range is copied and aligned, which leaves the guest's array
// untouched, and goes to the driver alone. The first failure ends the loop and is the result; no
// ranges at all count as success.
void each_range(GuestCpu *cpu, RangesFn fn) {
    uint32_t count = (uint32_t)cpu->x[1];
    const VkMappedMemoryRange *ranges = arg<const VkMappedMemoryRange>(cpu, 2);
    VkResult r = VK_SUCCESS;
    for (uint32_t i = 0; ranges && i < count && r == VK_SUCCESS; i++) {
        VkMappedMemoryRange range = ranges[i];
        vk_flush_align(&range.offset, &range.size, atom_size());
        r = fn(g_vk.dev, 1, &range);
    }
    cpu->x[0] = (uint64_t)(int64_t)r;
}

GVK_HANDLER(vkFlushMappedMemoryRanges) { each_range(cpu, vkFlushMappedMemoryRanges); }
GVK_HANDLER(vkInvalidateMappedMemoryRanges) { each_range(cpu, vkInvalidateMappedMemoryRanges); }

// ---- Buffers ----------------------------------------------------------------------------------------

GVK_HANDLER(vkBindBufferMemory) {
    VkBuffer buffer = (VkBuffer)cpu->x[1];
    VkDeviceMemory mem = (VkDeviceMemory)cpu->x[2];
    VkResult r = vkBindBufferMemory(g_vk.dev, buffer, mem, cpu->x[3]);
    auto *b = static_cast<GuestBuffer *>(vk_guest_record((uint64_t)buffer, GUEST_KIND_BUFFER));
    // vkCreateBuffer is only forwarded and makes no record, so a buffer's record normally begins
    // here.
    if (!b) {
        b = static_cast<GuestBuffer *>(vk_guest_record_new(GUEST_KIND_BUFFER, sizeof(GuestBuffer)));
        vk_guest_put_record((uint64_t)buffer, b);
    }
    b->memory = mem;
    b->offset = cpu->x[3];
    cpu->x[0] = (uint64_t)(int64_t)r;
}

GVK_HANDLER(vkDestroyBuffer) {
    // A null handle needs no test: the map never stores 0, and Vulkan ignores the destruction of a
    // null buffer.
    vk_guest_forget(cpu->x[1]);
    if (!tape_keep(VK_OBJECT_TYPE_BUFFER, cpu->x[1])) vkDestroyBuffer(g_vk.dev, (VkBuffer)cpu->x[1], nullptr);
}

// ---- Images ---------------------------------------------------------------------------------------------

struct ImageKind {
    // Five 32-bit fields leave no padding, which is what makes the memcmp below a valid
    // comparison. Another field of a different size could bring in undefined bytes.
    uint32_t format, tiling, usage, flags, layout;
};
// Guards both the table and its count.
std::mutex g_kinds_lock;
ImageKind g_kinds[256];
uint32_t g_kind_count = 0;

// Notes each combination of these fields once. The extent is not part of the key, so the log shows
// the size of the first such image only. Once 256 kinds are known, further new ones are neither
// kept nor logged.
void log_image_kind(const VkImageCreateInfo &ci, bool offered) {
    ImageKind k = {(uint32_t)ci.format, (uint32_t)ci.tiling, ci.usage, ci.flags, (uint32_t)ci.initialLayout};
    std::lock_guard guard(g_kinds_lock);
    for (uint32_t i = 0; i < g_kind_count; i++)
        if (!memcmp(&g_kinds[i], &k, sizeof k)) return;
    if (g_kind_count >= 256) return;
    g_kinds[g_kind_count++] = k;
    // A kind the GPU does not offer is logged at any trace level, an offered one only when tracing
    // is on.
    if (vk_trace_level() != 0 || !offered)
        rt_log("[gvk] image: format %d %s usage %#x flags %#x layout %d, first %ux%ux%u, %u levels, %u layers%s\n",
               (int)ci.format, ci.tiling == 0 ? "optimal" : ci.tiling == 1 ? "linear" : "other tiling", ci.usage,
               ci.flags, (int)ci.initialLayout, ci.extent.width, ci.extent.height, ci.extent.depth, ci.mipLevels,
               ci.arrayLayers, offered ? "" : ": NOT OFFERED by this GPU");
    log_chain(ci.pNext);
}

GVK_HANDLER(vkCreateImage) {
    const VkImageCreateInfo *info = arg<const VkImageCreateInfo>(cpu, 1);
    VkImage *out = arg<VkImage>(cpu, 3);
    if (!info || !out) {
        cpu->x[0] = (uint64_t)(int64_t)VK_ERROR_INITIALIZATION_FAILED;
        return;
    }
    VkImageCreateInfo ci = *info;
    ci.format = vk_guest_format(ci.format);
    VkImageFormatProperties ifp;
    // The answer only feeds the log. Creation is tried either way, and the driver's result goes to
    // the guest.
    bool offered = vkGetPhysicalDeviceImageFormatProperties(g_vk.phys, ci.format, ci.imageType, ci.tiling, ci.usage,
                                                            ci.flags, &ifp) == VK_SUCCESS;
    log_image_kind(ci, offered);
    VkImage image = VK_NULL_HANDLE;
    VkResult r = vkCreateImage(g_vk.dev, &ci, nullptr, &image);
    *out = image;
    cpu->x[0] = (uint64_t)(int64_t)r;
    if (r != VK_SUCCESS) return;
    auto *g = static_cast<GuestImage *>(vk_guest_record_new(GUEST_KIND_IMAGE, sizeof(GuestImage)));
    g->image = image;
    g->format = (uint32_t)ci.format;
    g->width = ci.extent.width;
    g->height = ci.extent.height;
    g->mip_levels = ci.mipLevels;
    g->array_layers = ci.arrayLayers;
    g->usage = ci.usage;
    g->samples = (uint32_t)ci.samples;
    g->linear = ci.tiling == VK_IMAGE_TILING_LINEAR;
    vk_guest_put_record((uint64_t)image, g);
    // Only images starting in UNDEFINED join the batch. A preinitialized image may already hold
    // data written by the CPU, which a transition from UNDEFINED would be allowed to discard.
    if (ci.initialLayout == VK_IMAGE_LAYOUT_UNDEFINED) vk_guest_image_made(image, ci.format);
}

GVK_HANDLER(vkBindImageMemory) {
    VkImage image = (VkImage)cpu->x[1];
    VkDeviceMemory mem = (VkDeviceMemory)cpu->x[2];
    VkResult r = vkBindImageMemory(g_vk.dev, image, mem, cpu->x[3]);
    if (auto *g = static_cast<GuestImage *>(vk_guest_record((uint64_t)image, GUEST_KIND_IMAGE))) {
        // vkDestroyImage reads this back to pass the block to the late list together with the
        // image.
        g->memory = mem;
        g->memory_offset = cpu->x[3];
    }
    vk_guest_image_bound(image);
    cpu->x[0] = (uint64_t)(int64_t)r;
}

// A linear image nothing samples can't be in a frame still in flight; the rest wait
// 8 presents, their memory with them.
GVK_HANDLER(vkDestroyImage) {
    VkImage image = (VkImage)cpu->x[1];
    if (!image) return;
    vk_guest_image_gone(image);
    // Held here so that the record outlives vk_guest_forget, which drops the map's hold; the calls
    // that follow still need to read it.
    auto *g = static_cast<GuestImage *>(vk_guest_hold((uint64_t)image, GUEST_KIND_IMAGE));
    VkDeviceMemory bound = VK_NULL_HANDLE;
    bool at_once = false;
    if (g) {
        vk_guest_forget((uint64_t)image);
        vk_scale_image_gone(g);
        between_image_gone(g);
        vk_prompts_image_gone(g);
        vk_texpack_image_gone(g);
        // Copied out before the release, which may free the record. If a view still holds it, the
        // record lives on until that view goes.
        bound = g->memory;
        at_once = g->linear && !(g->usage & VK_IMAGE_USAGE_SAMPLED_BIT);
        vk_guest_release(g);
    }
    // An image without a record has unknown use, so at_once stays false and it takes the late path
    // with no memory named.
    if (at_once) vkDestroyImage(g_vk.dev, image, nullptr);
    else between_late_image(image, bound);
}

// ---- Views and framebuffers ------------------------------------------------------------------------

GVK_HANDLER(vkCreateImageView) {
    const VkImageViewCreateInfo *info = arg<const VkImageViewCreateInfo>(cpu, 1);
    VkImageView *out = arg<VkImageView>(cpu, 3);
    if (!info || !out) {
        cpu->x[0] = (uint64_t)(int64_t)VK_ERROR_INITIALIZATION_FAILED;
        return;
    }
    VkImageViewCreateInfo ci = *info;
    // The same substitution as in vkCreateImage, so that view and image agree.
    ci.format = vk_guest_format(ci.format);
    VkImageView view = VK_NULL_HANDLE;
    VkResult r = vkCreateImageView(g_vk.dev, &ci, nullptr, &view);
    *out = view;
    cpu->x[0] = (uint64_t)(int64_t)r;
    if (r != VK_SUCCESS) return;
    auto *v = static_cast<GuestImageView *>(vk_guest_record_new(GUEST_KIND_VIEW, sizeof(GuestImageView)));
    // This hold keeps the image's record valid for as long as the view's record lives, even if the
    // guest destroys the image first. It is let go when the view's record is freed.
    v->image_rec = static_cast<GuestImage *>(vk_guest_hold((uint64_t)ci.image, GUEST_KIND_IMAGE));
    v->image = ci.image;
    v->format = (uint32_t)ci.format;
    v->info = ci;
    vk_guest_put_record((uint64_t)view, v);
}

GVK_HANDLER(vkDestroyImageView) {
    VkImageView view = (VkImageView)cpu->x[1];
    if (!view) return;
    // The same order as for images: hold, forget, tell the others, release. Releasing earlier
    // could free the record while they still read it.
    if (auto *v = static_cast<GuestImageView *>(vk_guest_hold((uint64_t)view, GUEST_KIND_VIEW))) {
        vk_guest_forget((uint64_t)view);
        vk_scale_view_gone(v);
        between_view_gone(v);
        vk_guest_release(v);
    }
    between_late(VK_NULL_HANDLE, view, VK_NULL_HANDLE);
}

GVK_HANDLER(vkCreateFramebuffer) {
    const VkFramebufferCreateInfo *info = arg<const VkFramebufferCreateInfo>(cpu, 1);
    VkFramebuffer *out = arg<VkFramebuffer>(cpu, 3);
    if (!info || !out) {
        cpu->x[0] = (uint64_t)(int64_t)VK_ERROR_INITIALIZATION_FAILED;
        return;
    }
    VkFramebuffer fb = VK_NULL_HANDLE;
    VkResult r = vkCreateFramebuffer(g_vk.dev, info, nullptr, &fb);
    *out = fb;
    cpu->x[0] = (uint64_t)(int64_t)r;
    if (r != VK_SUCCESS) return;
    auto *f = static_cast<GuestFramebuffer *>(vk_guest_record_new(GUEST_KIND_FRAMEBUFFER, sizeof(GuestFramebuffer)));
    // The guest's full count, although only four attachments are kept below. With 6 attachments
    // this says 6 and only entries 0 to 3 are filled, so whoever walks the array must also stop at
    // 4.
    f->attachment_count = info->attachmentCount;
    f->width = info->width;
    f->height = info->height;
    f->render_pass = info->renderPass;
    // Unfilled entries stay null because a new record is zero-filled, and so does an entry whose
    // view has no record.
    for (uint32_t i = 0; info->pAttachments && i < info->attachmentCount && i < 4; i++)
        f->attachments[i] = static_cast<GuestImageView *>(vk_guest_hold((uint64_t)info->pAttachments[i], GUEST_KIND_VIEW));
    vk_guest_put_record((uint64_t)fb, f);
}

GVK_HANDLER(vkDestroyFramebuffer) {
    VkFramebuffer fb = (VkFramebuffer)cpu->x[1];
    if (!fb) return;
    if (auto *f = static_cast<GuestFramebuffer *>(vk_guest_hold((uint64_t)fb, GUEST_KIND_FRAMEBUFFER))) {
        vk_guest_forget((uint64_t)fb);
        vk_scale_framebuffer_gone(f);
        between_framebuffer_gone(f);
        vk_guest_release(f);
    }
    between_late(VK_NULL_HANDLE, VK_NULL_HANDLE, fb);
}

// ---- Render passes ---------------------------------------------------------------------------------------

// Render passes are rebuilt by command recording (vk/commands.cpp).

// ---- Shaders and pipelines ---------------------------------------------------------------------------------

bool dumping_shaders() {
    // The environment is read once; later changes to the variable have no effect.
    static const bool on = env_defined("VXRECOMP_VK_DUMP_SPIRV");
    return on;
}

GVK_HANDLER(vkCreateShaderModule) {
    const VkShaderModuleCreateInfo *info = arg<const VkShaderModuleCreateInfo>(cpu, 1);
    VkShaderModule *out = arg<VkShaderModule>(cpu, 3);
    if (!info || !out) {
        cpu->x[0] = (uint64_t)(int64_t)VK_ERROR_INITIALIZATION_FAILED;
        return;
    }
    // Counts calls, including those the driver then refuses, so the numbers of the dumped files
    // can have gaps.
    uint32_t n = __atomic_fetch_add(&vk_shader_count, 1, __ATOMIC_RELAXED);
    if (dumping_shaders()) {
        mkdir("build", 0755);
        mkdir("build/spirv", 0755);
        char path[64];
        snprintf(path, sizeof path, "build/spirv/%05u.spv", n);
        if (FILE *f = fopen(path, "wb")) {
            // Writes the guest's own code, before vk_spirv_fix changes anything.
            if (info->pCode && info->codeSize) fwrite(info->pCode, 1, info->codeSize, f);
            fclose(f);
        }
    }
    VkShaderModuleCreateInfo ci = *info;
    uint64_t words = 0;
    // Takes the length in 32-bit words and returns null when there is no replacement, in which
    // case the guest's code is used as it is. A replacement belongs to this handler, which frees
    // it below.
    uint32_t *fixed = info->pCode ? vk_spirv_fix(info->pCode, info->codeSize / 4, &words) : nullptr;
    if (fixed) {
        ci.pCode = fixed;
        ci.codeSize = (size_t)words * 4;
    }
    VkShaderModule module = VK_NULL_HANDLE;
    VkResult r = vkCreateShaderModule(g_vk.dev, &ci, nullptr, &module);
    *out = module;
    cpu->x[0] = (uint64_t)(int64_t)r;
    // Stored one higher because the map returns 0 for an absent key: module 0 is kept as 1, and
    // keep_pipeline subtracts the one again to name the file.
    if (dumping_shaders() && r == VK_SUCCESS) vk_guest_put((uint64_t)module, (uint64_t)n + 1);
    // Allowed as soon as creation returns, since Vulkan does not keep the code pointer past the
    // call. Freeing null does nothing.
    free(fixed);
}

void keep_pipeline(VkPipeline pipeline, const VkGraphicsPipelineCreateInfo &info) {
    auto *p = static_cast<GuestPipeline *>(vk_guest_record((uint64_t)pipeline, GUEST_KIND_PIPELINE));
    if (!p) {
        p = static_cast<GuestPipeline *>(vk_guest_record_new(GUEST_KIND_PIPELINE, sizeof(GuestPipeline)));
        vk_guest_put_record((uint64_t)pipeline, p);
    }
    p->layout = info.layout;
    // The number vkCreatePipelineLayout stored for the layout; 0 stands both for a layout without
    // sets and for one the map does not know.
    p->set_count = (uint32_t)vk_guest_get((uint64_t)info.layout);
    // The record may be an older one found under the same handle, so the fields must be cleared
    // for a pipeline that has no vertex input.
    p->attr_format = p->attr_offset = p->attr_binding = p->attr_stride = 0;
    if (dumping_shaders())
        for (uint32_t s = 0; info.pStages && s < info.stageCount; s++)
            rt_log("[shader] pipeline %llx: %s %05d.spv\n", (unsigned long long)(uint64_t)pipeline,
                   info.pStages[s].stage == VK_SHADER_STAGE_VERTEX_BIT ? "vertex" : "fragment",
                   (int)vk_guest_get((uint64_t)info.pStages[s].module) - 1);
    const VkPipelineVertexInputStateCreateInfo *vi = info.pVertexInputState;
    if (!vi) return;
    for (uint32_t a = 0; vi->pVertexAttributeDescriptions && a < vi->vertexAttributeDescriptionCount; a++) {
        const VkVertexInputAttributeDescription &d = vi->pVertexAttributeDescriptions[a];
        // Only the attribute at location 0 is remembered. If there is none, attr_format stays 0,
        // which is VK_FORMAT_UNDEFINED.
        if (d.location != 0) continue;
        p->attr_format = (uint32_t)d.format;
        p->attr_offset = d.offset;
        p->attr_binding = d.binding;
    }
    // Runs after the attribute loop because it needs the binding found there.
    for (uint32_t b = 0; vi->pVertexBindingDescriptions && b < vi->vertexBindingDescriptionCount; b++)
        if (vi->pVertexBindingDescriptions[b].binding == p->attr_binding)
            p->attr_stride = vi->pVertexBindingDescriptions[b].stride;
}

// The guest's cache is the console's: pipelines go through the host's own cache.
GVK_HANDLER(vkCreateGraphicsPipelines) {
    uint32_t count = (uint32_t)cpu->x[2];
    const VkGraphicsPipelineCreateInfo *infos = arg<const VkGraphicsPipelineCreateInfo>(cpu, 3);
    VkPipeline *pipelines = arg<VkPipeline>(cpu, 5);
    uint64_t t0 = plat_now_ns();
    VkResult r = vkCreateGraphicsPipelines(g_vk.dev, g_vk.pcache, count, infos, nullptr, pipelines);
    uint64_t took = plat_now_ns() - t0;
    // Added before vk_slow_build_note, so the pipeline number in its message already includes this
    // batch.
    __atomic_add_fetch(&vk_pipeline_count, count, __ATOMIC_RELAXED);
    // Records are made only when the whole batch succeeded, and outside the measured time, which
    // covers the driver's call alone.
    if (count && r == VK_SUCCESS)
        for (uint32_t i = 0; i < count; i++) keep_pipeline(pipelines[i], infos[i]);
    __atomic_add_fetch(&vk_build_ns_total, took, __ATOMIC_RELAXED);
    __atomic_store_n(&vk_last_build_ns, plat_now_ns(), __ATOMIC_RELAXED);
    vk_slow_build_note(took);
    if (r != VK_SUCCESS) rt_log("[gvk] vkCreateGraphicsPipelines: %d\n", (int)r);
    cpu->x[0] = (uint64_t)(int64_t)r;
}

GVK_HANDLER(vkCreatePipelineCache) {
    const VkPipelineCacheCreateInfo *info = arg<const VkPipelineCacheCreateInfo>(cpu, 1);
    VkPipelineCache *out = arg<VkPipelineCache>(cpu, 3);
    rt_log("[gvk] pipeline cache with %zu KB of the game's\n", info ? info->initialDataSize / 1024 : 0);
    // The guest's data is left out and the cache starts empty. The guest still gets a real handle,
    // so its forwarded merge, read and destroy calls have an object to work on.
    VkPipelineCacheCreateInfo ci = {VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
    VkPipelineCache cache = VK_NULL_HANDLE;
    VkResult r = vkCreatePipelineCache(g_vk.dev, &ci, nullptr, &cache);
    if (out) *out = cache;
    cpu->x[0] = (uint64_t)(int64_t)r;
}

// ---- Layouts and sets ----------------------------------------------------------------------------------------

GVK_HANDLER(vkCreatePipelineLayout) {
    const VkPipelineLayoutCreateInfo *info = arg<const VkPipelineLayoutCreateInfo>(cpu, 1);
    VkPipelineLayout *out = arg<VkPipelineLayout>(cpu, 3);
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkResult r = vkCreatePipelineLayout(g_vk.dev, info, nullptr, &layout);
    if (out) *out = layout;
    // A bare number instead of a record, read back with vk_guest_get when a pipeline is built with
    // this layout.
    if (r == VK_SUCCESS) vk_guest_put((uint64_t)layout, info->setLayoutCount);
    cpu->x[0] = (uint64_t)(int64_t)r;
}

GVK_HANDLER(vkCreateDescriptorSetLayout) {
    const VkDescriptorSetLayoutCreateInfo *info = arg<const VkDescriptorSetLayoutCreateInfo>(cpu, 1);
    VkDescriptorSetLayout *out = arg<VkDescriptorSetLayout>(cpu, 3);
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    VkResult r = vkCreateDescriptorSetLayout(g_vk.dev, info, nullptr, &layout);
    if (out) *out = layout;
    if (r == VK_SUCCESS) tape_layout_made(layout, info);
    cpu->x[0] = (uint64_t)(int64_t)r;
}

GVK_HANDLER(vkAllocateDescriptorSets) {
    const VkDescriptorSetAllocateInfo *info = arg<const VkDescriptorSetAllocateInfo>(cpu, 1);
    VkDescriptorSet *sets = arg<VkDescriptorSet>(cpu, 2);
    VkResult r = vkAllocateDescriptorSets(g_vk.dev, info, sets);
    if (r == VK_SUCCESS)
        for (uint32_t i = 0; i < info->descriptorSetCount; i++) {
            // Each set is given to the tape along with its layout, and to its pool, so that
            // vkFreeDescriptorSets or the pool's destruction can forget it later.
            tape_set_made(sets[i], info->pSetLayouts[i]);
            vk_guest_child((uint64_t)info->descriptorPool, (uint64_t)sets[i]);
        }
    cpu->x[0] = (uint64_t)(int64_t)r;
}

// ---- Submission ------------------------------------------------------------------------------------------------

GVK_HANDLER(vkQueueSubmit) {
    uint32_t count = (uint32_t)cpu->x[1];
    const VkSubmitInfo *submits = arg<const VkSubmitInfo>(cpu, 2);
    VkFence fence = (VkFence)cpu->x[3];
    uint64_t t = plat_now_ns();
    if (tape_on()) tape_submit(count, submits);
    // The lock spans both submissions, so the first transitions of new images reach the queue
    // directly before the work that may use those images, with nothing from another thread in
    // between.
    vk_queue_lock();
    vk_guest_images_ready();
    VkResult r = vkQueueSubmit(g_vk.queue, count, submits, fence);
    vk_queue_unlock();
    if (g_timeline) timeline_note("submit, fence", (uint64_t)fence, t);
    // A lost device cannot be used again, so the fault report and the trace are written here
    // instead of leaving the guest to go on.
    if (r == VK_ERROR_DEVICE_LOST) {
        vk_device_fault_report();
        rt_log("FATAL: vkQueueSubmit: the GPU device was lost\n");
        rt_fatal_trace();
    }
    if (r != VK_SUCCESS) rt_log("[gvk] vkQueueSubmit: %d\n", (int)r);
    cpu->x[0] = (uint64_t)(int64_t)r;
}

GVK_HANDLER(vkWaitForFences) {
    uint32_t count = (uint32_t)cpu->x[1];
    const VkFence *fences = arg<const VkFence>(cpu, 2);
    uint64_t t = plat_now_ns();
    VkResult r = vkWaitForFences(g_vk.dev, count, fences, (VkBool32)cpu->x[3], cpu->x[4]);
    // Adds the time spent in the driver's wait, whether it ended by a signal, a timeout or an
    // error.
    g_blocked_ns += plat_now_ns() - t;
    // Only the first fence is named, even when several are waited for; 0 stands for none.
    if (g_timeline) timeline_note("wait for fence", count && fences ? (uint64_t)fences[0] : 0, t);
    if (r == VK_ERROR_DEVICE_LOST) {
        vk_device_fault_report();
        rt_log("FATAL: vkWaitForFences: the GPU device was lost\n");
        rt_fatal_trace();
    }
    // VK_TIMEOUT is a normal answer here and reaches the guest unchanged.
    cpu->x[0] = (uint64_t)(int64_t)r;
}

} // namespace
