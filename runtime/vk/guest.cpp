// The game's Vulkan set-up calls, answered with the host's own objects: the loader's
// lookups, the instance, the physical device and its queries, the device and its one
// queue, command pools, and the console's display surface with its fixed answers.
// Guest pointers are host pointers; every handler reads x0.. and writes x0.
//
// Index: trace | lookups | instance and physical device | device | surface
#include "vk/guest.h"

#include "vk/guest_call.h"
#include "vk/guest_map.h"

#include "vk/device.h"
#include "vk/window.h"

#include "crash.h"
#include "dispatch.h"
#include "env.h"
#include "log.h"

#include <atomic>
#include <cstring>

namespace {

template <typename T> T *arg(GuestCpu *cpu, int i) { return vk_arg<T>(cpu, i); }

// ---- Lookups -------------------------------------------------------------------------------

void proc_address(GuestCpu *cpu) {
    // Both lookups carry the name in x1, after the instance or device handle. A null name or one
    // without a host handler yields 0, which the game reads as a missing function.
    const char *name = arg<const char>(cpu, 1);
    GuestFn fn = name ? hle_lookup_impl(name) : nullptr;
    rt_log("[gvk] vkGetInstanceProcAddr %s%s\n", name ? name : "(null)", fn ? "" : ": not here");
    cpu->x[0] = fn ? hle_register(name, fn) : 0;
}

} // namespace

int vk_trace_level(void) {
    // -1 marks a level not read yet. Threads racing through the first call each read the same
    // setting and store the same number, so relaxed order is enough.
    static std::atomic<int> level{-1};
    int v = level.load(std::memory_order_relaxed);
    if (v < 0) {
        v = (int)env_int("VXRECOMP_VK_TRACE", 0);
        // A negative setting becomes 0, since a stored negative would look like the unread marker
        // and be read again on each call.
        if (v < 0) v = 0;
        level.store(v, std::memory_order_relaxed);
    }
    return v;
}

// `count` must not be null; callers test it first. With total 3, a count of 2 gives copy 2 and
// VK_INCOMPLETE, while a count of 5 gives copy 3 and VK_SUCCESS.
uint32_t vk_count_rule(uint32_t total, uint32_t *count, bool has_array, uint32_t *copy) {
    if (!has_array) {
        *count = total;
        *copy = 0;
        return VK_SUCCESS;
    }
    uint32_t n = *count < total ? *count : total;
    *copy = n;
    *count = n;
    return n < total ? (uint32_t)VK_INCOMPLETE : (uint32_t)VK_SUCCESS;
}

namespace {

GVK_HANDLER(vkGetInstanceProcAddr) { proc_address(cpu); }
GVK_HANDLER(vkGetDeviceProcAddr) { proc_address(cpu); }

// ---- Instance and physical device ----------------------------------------------------------

GVK_HANDLER(vkEnumerateInstanceVersion) {
    if (uint32_t *v = arg<uint32_t>(cpu, 0)) *v = g_vk.api_version;
    cpu->x[0] = VK_SUCCESS;
}

// The game's layers and extensions are logged but change nothing: it receives the host's instance
// whatever it asked for.
GVK_HANDLER(vkCreateInstance) {
    const VkInstanceCreateInfo *info = arg<const VkInstanceCreateInfo>(cpu, 0);
    if (info && info->pApplicationInfo) {
        const VkApplicationInfo *app = info->pApplicationInfo;
        rt_log("[gvk] instance for \"%s\" / \"%s\", api %u.%u\n", app->pApplicationName ? app->pApplicationName : "",
               app->pEngineName ? app->pEngineName : "", VK_API_VERSION_MAJOR(app->apiVersion),
               VK_API_VERSION_MINOR(app->apiVersion));
    }
    if (info) {
        for (uint32_t i = 0; i < info->enabledLayerCount && info->ppEnabledLayerNames; i++)
            rt_log("[gvk] %s %s\n", "instance layer", info->ppEnabledLayerNames[i] ? info->ppEnabledLayerNames[i] : "");
        for (uint32_t i = 0; i < info->enabledExtensionCount && info->ppEnabledExtensionNames; i++)
            rt_log("[gvk] %s %s\n", "instance extension",
                   info->ppEnabledExtensionNames[i] ? info->ppEnabledExtensionNames[i] : "");
    }
    // This runs before g_vk.instance is read for the answer below.
    backend_init();
    if (VkInstance *out = arg<VkInstance>(cpu, 2)) *out = g_vk.instance;
    cpu->x[0] = VK_SUCCESS;
}

// Nothing is destroyed, because the handle the game holds is the host's own instance, which the
// window still uses.
GVK_HANDLER(vkDestroyInstance) {}

// Vulkan's rule: at most *pCount written, the count set to what was written, and
// VK_INCOMPLETE when the array was too small.
GVK_HANDLER(vkEnumeratePhysicalDevices) {
    uint32_t *count = arg<uint32_t>(cpu, 1);
    VkPhysicalDevice *devices = arg<VkPhysicalDevice>(cpu, 2);
    uint32_t copy = 0;
    // One GPU is reported. A count of 0 with an array gives VK_INCOMPLETE and leaves `copy` at 0,
    // so the array isn't touched.
    cpu->x[0] = count ? vk_count_rule(1, count, devices != nullptr, &copy) : (uint64_t)VK_SUCCESS;
    if (copy) devices[0] = g_vk.phys;
}

GVK_HANDLER(vkGetPhysicalDeviceProperties) {
    if (VkPhysicalDeviceProperties *p = arg<VkPhysicalDeviceProperties>(cpu, 1)) *p = g_vk.props;
}

GVK_HANDLER(vkGetPhysicalDeviceFeatures) {
    // These are the features enabled on the host's device, so the game isn't offered one that the
    // GPU has but the device was made without.
    if (VkPhysicalDeviceFeatures *f = arg<VkPhysicalDeviceFeatures>(cpu, 1)) *f = g_vk.features;
}

GVK_HANDLER(vkGetPhysicalDeviceMemoryProperties) {
    static std::atomic<bool> logged{false};
    // exchange returns the old value, so a single caller sees false and logs the table even when
    // several threads ask at once.
    if (!logged.exchange(true))
        for (uint32_t i = 0; i < g_vk.mem_props.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; i++) {
            const VkMemoryType &t = g_vk.mem_props.memoryTypes[i];
            uint64_t heap = t.heapIndex < VK_MAX_MEMORY_HEAPS ? g_vk.mem_props.memoryHeaps[t.heapIndex].size : 0;
            // The shift by 20 turns bytes into MB: 8589934592 bytes are logged as 8192.
            rt_log("[vk] memory type %u: flags %#x, heap %u (%llu MB)\n", i, t.propertyFlags, t.heapIndex,
                   (unsigned long long)(heap >> 20));
        }
    if (VkPhysicalDeviceMemoryProperties *p = arg<VkPhysicalDeviceMemoryProperties>(cpu, 1)) *p = g_vk.mem_props;
}

GVK_HANDLER(vkGetPhysicalDeviceQueueFamilyProperties) {
    uint32_t *count = arg<uint32_t>(cpu, 1);
    VkQueueFamilyProperties *props = arg<VkQueueFamilyProperties>(cpu, 2);
    if (!count) return;
    uint32_t copy = 0;
    // The rule's result is dropped because this Vulkan call returns void. The game sees one
    // family, so its index 0 stands for the host's g_vk.family.
    vk_count_rule(1, count, props != nullptr, &copy);
    if (!copy) return;
    uint32_t n = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(g_vk.phys, &n, nullptr);
    VkQueueFamilyProperties all[64];
    // The second query writes at most `n` entries, so capping it at 64 keeps the driver within
    // `all`. A host family beyond that would be answered with zeroed properties.
    if (n > 64) n = 64;
    vkGetPhysicalDeviceQueueFamilyProperties(g_vk.phys, &n, all);
    props[0] = g_vk.family < n ? all[g_vk.family] : VkQueueFamilyProperties{};
    // The host device has a single queue, so the driver's larger queue count must not reach the
    // game.
    props[0].queueCount = 1;
}

// ---- Device ------------------------------------------------------------------------------------

GVK_HANDLER(vkCreateDevice) {
    const VkDeviceCreateInfo *info = arg<const VkDeviceCreateInfo>(cpu, 1);
    if (info) {
        for (uint32_t i = 0; i < info->enabledExtensionCount && info->ppEnabledExtensionNames; i++)
            rt_log("[gvk] %s %s\n", "device extension",
                   info->ppEnabledExtensionNames[i] ? info->ppEnabledExtensionNames[i] : "");
        for (const VkBaseInStructure *s = static_cast<const VkBaseInStructure *>(info->pNext); s; s = s->pNext)
            rt_log("[gvk] device: structure %d\n", (int)s->sType);
        if (info->pEnabledFeatures) {
            // VkPhysicalDeviceFeatures consists of VkBool32 members only, with robustBufferAccess
            // first, so both structures can be walked as arrays. The index logged is the member's
            // position, and a missing feature doesn't make the call fail.
            const VkBool32 *want = &info->pEnabledFeatures->robustBufferAccess;
            const VkBool32 *have = &g_vk.features.robustBufferAccess;
            for (size_t i = 0; i < sizeof(VkPhysicalDeviceFeatures) / sizeof(VkBool32); i++)
                if (want[i] && !have[i]) rt_log("[gvk] device: feature %zu wanted, this GPU doesn't have it\n", i);
        }
    }
    if (VkDevice *out = arg<VkDevice>(cpu, 3)) *out = g_vk.dev;
    cpu->x[0] = VK_SUCCESS;
}

// The device is shared with the host's own drawing and outlives the game's use of it, so it stays.
GVK_HANDLER(vkDestroyDevice) {}

GVK_HANDLER(vkGetDeviceQueue) {
    // The family and queue index in x1 and x2 are ignored, as there is one queue to give.
    if (VkQueue *out = arg<VkQueue>(cpu, 3)) *out = g_vk.queue;
}

GVK_HANDLER(vkCreateCommandPool) {
    const VkCommandPoolCreateInfo *info = arg<const VkCommandPoolCreateInfo>(cpu, 1);
    VkCommandPoolCreateInfo ci = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    if (info) ci = *info;
    // The game's family index counts in the one-entry list it was shown, so it is replaced by the
    // host's real one. Flags and the pNext chain pass through unchanged.
    ci.queueFamilyIndex = g_vk.family;
    VkCommandPool *out = arg<VkCommandPool>(cpu, 3);
    VkCommandPool pool = VK_NULL_HANDLE;
    VkResult r = vkCreateCommandPool(g_vk.dev, &ci, nullptr, &pool);
    if (out) *out = pool;
    // Widening through int64_t keeps the sign: an error of -1 fills x0 with ones instead of
    // leaving the upper half zero.
    cpu->x[0] = (uint64_t)(int64_t)r;
}

} // namespace

// ---- Forwarded calls ---------------------------------------------------------------------------

VkDriverFn vk_driver_fn(const char *name) {
    // vkGetDeviceProcAddr returns null for instance-level functions, hence the second lookup.
    // GVK_FORWARD keeps the result in a static, so this runs at the first forwarded call of each
    // name.
    PFN_vkVoidFunction fn = g_vk.dev ? vkGetDeviceProcAddr(g_vk.dev, name) : nullptr;
    if (!fn && g_vk.instance) fn = vkGetInstanceProcAddr(g_vk.instance, name);
    if (!fn) {
        rt_log("FATAL: the GPU driver has no %s\n", name);
        rt_fatal_trace();
    }
    return reinterpret_cast<VkDriverFn>(fn);
}

// `in` is needed because the handler may have overwritten x0 by now. For a call that returns void,
// the result printed is just the low half of whatever x0 holds.
void vk_guest_trace(const GuestCpu *cpu, const char *name, const uint64_t in[4]) {
    if (vk_trace_level() < 2) return;
    rt_log("[gvk] %s(%llx, %llx, %llx, %llx) = %d\n", name, (unsigned long long)in[0], (unsigned long long)in[1],
           (unsigned long long)in[2], (unsigned long long)in[3], (int)cpu->x[0]);
}

void vk_guest_forward(GuestCpu *cpu, VkDriverFn fn, const char *name) {
    // The name is logged before the call, so if the driver crashes the log already shows which
    // function was entered.
    if (vk_trace_level() >= 2) rt_log("[gvk] %s\n", name);
    const uint64_t *x = cpu->x;
    // All eight registers are passed whatever the function takes; the extra ones are ignored by
    // the driver.
    cpu->x[0] = fn(x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7]);
}

// The pool's command buffers die with it: their handle-map entries go first.
GVK_FORWARD(vkDestroyCommandPool, true) { vk_guest_pool_gone(cpu->x[1]); }

// ---- Surface --------------------------------------------------------------------------------------

namespace {

// These tables are fixed and independent of the format and present mode of the host's own
// swapchain.
const VkSurfaceFormatKHR kFormats[] = {{VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
                                       {VK_FORMAT_R8G8B8A8_SRGB, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
                                       {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}};
const VkPresentModeKHR kModes[] = {VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_MAILBOX_KHR};

// For queries with the count in x2 and the array in x3; N comes from the table itself. For
// kFormats, a count of 2 copies the first two formats and returns VK_INCOMPLETE.
template <typename T, uint32_t N> void by_count_rule(GuestCpu *cpu, const T (&table)[N]) {
    uint32_t *count = arg<uint32_t>(cpu, 2);
    T *out = arg<T>(cpu, 3);
    if (!count) {
        cpu->x[0] = VK_SUCCESS;
        return;
    }
    uint32_t copy = 0;
    cpu->x[0] = vk_count_rule(N, count, out != nullptr, &copy);
    for (uint32_t i = 0; i < copy; i++) out[i] = table[i];
}

GVK_HANDLER(vkCreateViSurfaceNN) {
    if (uint64_t *out = arg<uint64_t>(cpu, 3)) *out = VK_GUEST_SURFACE;
    cpu->x[0] = VK_SUCCESS;
}

// The surface is a constant, not an object, so there is nothing to free.
GVK_HANDLER(vkDestroySurfaceKHR) {}

GVK_HANDLER(vkGetPhysicalDeviceSurfaceSupportKHR) {
    if (VkBool32 *out = arg<VkBool32>(cpu, 3)) *out = VK_TRUE;
    cpu->x[0] = VK_SUCCESS;
}

GVK_HANDLER(vkGetPhysicalDeviceSurfaceCapabilitiesKHR) {
    if (VkSurfaceCapabilitiesKHR *c = arg<VkSurfaceCapabilitiesKHR>(cpu, 2)) {
        *c = {};
        c->minImageCount = 2;
        c->maxImageCount = 4;
        // The extent stays 1920x1080 whatever the size of the host's window.
        c->currentExtent = {1920, 1080};
        c->minImageExtent = {1, 1};
        c->maxImageExtent = {3840, 2160};
        c->maxImageArrayLayers = 1;
        c->supportedTransforms = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR | VK_SURFACE_TRANSFORM_INHERIT_BIT_KHR;
        c->currentTransform = VK_SURFACE_TRANSFORM_INHERIT_BIT_KHR;
        c->supportedCompositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR | VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR;
        c->supportedUsageFlags = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                 VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    }
    cpu->x[0] = VK_SUCCESS;
}

GVK_HANDLER(vkGetPhysicalDeviceSurfaceFormatsKHR) { by_count_rule(cpu, kFormats); }
GVK_HANDLER(vkGetPhysicalDeviceSurfacePresentModesKHR) { by_count_rule(cpu, kModes); }

} // namespace
