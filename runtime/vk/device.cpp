// The host Vulkan device: instance, GPU choice, device and queue, pipeline cache with
// its saver thread, and the small services every graphics part uses. The window and
// its swapchain are in window.cpp.
//
// Index: the check | choices | instance and device | pipeline cache | services
#include "vk/device.h"

#include "crash.h"
#include "env.h"
#include "log.h"
#include "plat.h"
#include "log_lines.h"

#include <shaderc/shaderc.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Brings up one Vulkan instance, GPU, device and queue and keeps them in the shared g_vk, which
// the helpers below read. The order is fixed: vk_create_instance, then any window surface,
// vk_choose_gpu, vk_create_device and vk_pipeline_cache_init, since each step uses handles or
// versions left by the one before; vk_headless_init runs the same chain with no surface. After
// that a background thread writes the pipeline cache to disk while pipelines are being built. The
// helpers for buffers, shaders and one-off command buffers need the device to exist, and the queue
// calls here take queue_lock.
HostVulkan g_vk = {};
// 1 once vk_create_device has found and enabled non-uniform indexing of uniform buffer arrays, 0
// if the GPU lacks it.
uint8_t vk_spirv_nonuniform;
// Time of the latest pipeline build. cache_saver compares it with plat_now_ns, so writers must use
// that clock; 0 means nothing was built yet.
uint64_t vk_last_build_ns;

namespace {

bool s_fault_ext;          // VK_EXT_device_fault enabled
uint64_t s_cache_size;     // the cache data size last written or loaded
// Held around every store_cache call, so that s_cache_size and the one temporary file have a
// single user at a time.
std::mutex s_save_lock;
VkDebugUtilsMessengerEXT s_messenger;
// Counts messages past the logging limit too. It is atomic because the layer may call back from
// whichever thread made the Vulkan call.
std::atomic<int> s_messages;

// Relative to the working directory; store_cache makes the directory before it writes.
const char *kCachePath = "cache/vk_pipelines.bin";

bool has_extension(const std::vector<VkExtensionProperties> &list, const char *name) {
    for (const VkExtensionProperties &e : list)
        if (strcmp(e.extensionName, name) == 0) return true;
    return false;
}

VKAPI_ATTR VkBool32 VKAPI_CALL on_validation(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                             VkDebugUtilsMessageTypeFlagsEXT,
                                             const VkDebugUtilsMessengerCallbackDataEXT *data, void *) {
    // fetch_add returns the old count, so counts 0 to 299 are logged and later messages are
    // dropped, which keeps a repeated error from flooding the log.
    if (s_messages.fetch_add(1) < 300) rt_log("[vk] %s\n", data && data->pMessage ? data->pMessage : "");
    // VK_FALSE lets the Vulkan call that caused the message go on; VK_TRUE would make it fail.
    return VK_FALSE;
}

} // namespace

// ---- The check -----------------------------------------------------------------------

void vk_fail(VkResult result, const char *call, const char *file, int line) {
    // The fault details are asked for first, so that they stand in the log ahead of the fatal line
    // and the trace.
    if (result == VK_ERROR_DEVICE_LOST) vk_device_fault_report();
    rt_log("FATAL: %s failed: %d (%s:%d)\n", call, (int)result, file, line);
    rt_fatal_trace();
}

// Asks the driver twice, first for the counts and then for the records. The exchange on `done`
// lets only the first caller through, so several threads that see the lost device at once give one
// report; that single try is used up even when the extension is off.
void vk_device_fault_report(void) {
    static std::atomic<bool> done{false};
    if (done.exchange(true) || !s_fault_ext || !g_vk.dev) return;
    auto get = (PFN_vkGetDeviceFaultInfoEXT)vkGetDeviceProcAddr(g_vk.dev, "vkGetDeviceFaultInfoEXT");
    if (!get) return;
    VkDeviceFaultCountsEXT counts = {VK_STRUCTURE_TYPE_DEVICE_FAULT_COUNTS_EXT};
    if (get(g_vk.dev, &counts, nullptr) != VK_SUCCESS) {
        rt_log("[vk] device fault: no info\n");
        return;
    }
    // The counts are also the array capacities passed to the second call, so they must not exceed
    // the 16 entries on the stack. With 20 address records the driver fills 16 and answers
    // VK_INCOMPLETE, which is accepted below.
    if (counts.addressInfoCount > 16) counts.addressInfoCount = 16;
    if (counts.vendorInfoCount > 16) counts.vendorInfoCount = 16;
    // No buffer is given for the vendor binary, so its size must be zero.
    counts.vendorBinarySize = 0;
    VkDeviceFaultAddressInfoEXT addresses[16] = {};
    VkDeviceFaultVendorInfoEXT vendors[16] = {};
    VkDeviceFaultInfoEXT info = {VK_STRUCTURE_TYPE_DEVICE_FAULT_INFO_EXT};
    info.pAddressInfos = addresses;
    info.pVendorInfos = vendors;
    VkResult r = get(g_vk.dev, &counts, &info);
    if (r != VK_SUCCESS && r != VK_INCOMPLETE) {
        rt_log("[vk] device fault: no info\n");
        return;
    }
    rt_log("[vk] device fault: %s\n", info.description);
    for (uint32_t i = 0; i < counts.addressInfoCount; i++)
        rt_log("[vk]   address type %d %#llx (precision %#llx)\n", (int)addresses[i].addressType,
               (unsigned long long)addresses[i].reportedAddress, (unsigned long long)addresses[i].addressPrecision);
    for (uint32_t i = 0; i < counts.vendorInfoCount; i++)
        rt_log("[vk]   vendor: %s (code %#llx data %#llx)\n", vendors[i].description,
               (unsigned long long)vendors[i].vendorFaultCode, (unsigned long long)vendors[i].vendorFaultData);
}

// ---- Choices -------------------------------------------------------------------------

int vk_gpu_score(const VkPhysicalDeviceProperties *props, bool named) {
    uint32_t v = props->apiVersion;
    // Below 1.1 the score is -1 even for a GPU chosen by name. vk_choose_gpu starts at -1 and
    // takes only higher scores, so such a device is never picked.
    if (VK_API_VERSION_MAJOR(v) < 1 || (VK_API_VERSION_MAJOR(v) == 1 && VK_API_VERSION_MINOR(v) < 1)) return -1;
    // Above the best unnamed score, which is 30 + 3.
    if (named) return 1000;
    // The type outweighs the version: a discrete GPU with 1.1 gets 31 and an integrated one with
    // 1.3 gets 23. The minor version only decides between GPUs of the same type.
    int score = props->deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU     ? 30
                : props->deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU ? 20
                                                                              : 10;
    uint32_t minor = VK_API_VERSION_MAJOR(v) > 1 ? 3 : VK_API_VERSION_MINOR(v);
    return score + (int)(minor > 3 ? 3 : minor);
}

// The override text, when present, replaces the vsync setting altogether, and a text other than
// the two known ones means FIFO. Otherwise vsync 0, 2 and 3 name a wish and other values mean
// FIFO. Example: vsync 3 with only FIFO and mailbox offered misses immediate and returns mailbox.
VkPresentModeKHR vk_present_mode_pick(const char *override_text, int vsync, const VkPresentModeKHR *offered,
                                      uint32_t count) {
    VkPresentModeKHR first = VK_PRESENT_MODE_FIFO_KHR, second = VK_PRESENT_MODE_FIFO_KHR;
    if (override_text) {
        if (strcmp(override_text, "mailbox") == 0)
            first = VK_PRESENT_MODE_MAILBOX_KHR;
        else if (strcmp(override_text, "immediate") == 0)
            first = VK_PRESENT_MODE_IMMEDIATE_KHR;
    } else if (vsync == 0) {
        first = VK_PRESENT_MODE_MAILBOX_KHR;
    } else if (vsync == 2) {
        first = VK_PRESENT_MODE_FIFO_RELAXED_KHR;
    } else if (vsync == 3) {
        first = VK_PRESENT_MODE_IMMEDIATE_KHR;
        second = VK_PRESENT_MODE_MAILBOX_KHR;
    }
    auto has = [&](VkPresentModeKHR m) {
        for (uint32_t i = 0; i < count; i++)
            if (offered[i] == m) return true;
        return false;
    };
    if (has(first)) return first;
    if (has(second)) return second;
    // Returned without a look at the list, because Vulkan requires every surface that can present
    // to offer FIFO.
    return VK_PRESENT_MODE_FIFO_KHR;
}

const char *vk_present_mode_name(VkPresentModeKHR mode) {
    switch (mode) {
    case VK_PRESENT_MODE_IMMEDIATE_KHR: return "immediate";
    case VK_PRESENT_MODE_MAILBOX_KHR: return "mailbox";
    case VK_PRESENT_MODE_FIFO_RELAXED_KHR: return "fifo relaxed";
    default: return "fifo";
    }
}

// ---- Instance and device ----------------------------------------------------------------

void vk_create_instance(const char *const *window_extensions, uint32_t count) {
    std::vector<const char *> extensions;
    // At most 16 window extensions are taken; a null list is fine with a count of 0.
    for (uint32_t i = 0; i < count && i < 16; i++) extensions.push_back(window_extensions[i]);
    uint32_t n = 0;
    vkEnumerateInstanceExtensionProperties(nullptr, &n, nullptr);
    std::vector<VkExtensionProperties> offered(n);
    if (n) vkEnumerateInstanceExtensionProperties(nullptr, &n, offered.data());
    // The second call can report fewer entries than the first, so the list is cut to what was
    // really filled.
    offered.resize(n);
    bool validation = env_defined("VXRECOMP_VK_VALIDATION") && has_extension(offered, VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    // Remembers where the debug extension goes, so that the retry can remove just that one. With
    // two window extensions it sits at index 2 and the colour space extension at 3; after the
    // erase the latter moves to 2.
    size_t debug_at = extensions.size();
    if (validation) extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    if (has_extension(offered, VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME)) {
        extensions.push_back(VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME);
        g_vk.colorspace_ext = 1;
    }

    // Stays at 1.0 if the version query fails, which then ends in the fatal message below.
    uint32_t loader = VK_API_VERSION_1_0;
    vkEnumerateInstanceVersion(&loader);
    if (VK_API_VERSION_MAJOR(loader) == 1 && VK_API_VERSION_MINOR(loader) < 1) {
        rt_log("FATAL: the Vulkan loader is version 1.0: Quillrun2 needs Vulkan 1.1 or newer (update the GPU driver)\n");
        rt_fatal_trace();
    }
    uint32_t minor = VK_API_VERSION_MAJOR(loader) > 1 ? 3 : VK_API_VERSION_MINOR(loader);
    // Capped at 1.3 with the patch number dropped: a 1.4 loader gives 1.3, a 1.2 loader gives 1.2.
    // vk_choose_gpu may lower it again.
    g_vk.api_version = minor >= 3 ? VK_API_VERSION_1_3 : VK_MAKE_API_VERSION(0, 1, minor, 0);

    VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "Quillrun2";
    app.pEngineName = "Quillrun2";
    app.apiVersion = g_vk.api_version;
    const char *layer = "VK_LAYER_KHRONOS_validation";
    VkInstanceCreateInfo ci = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ci.pApplicationInfo = &app;
    ci.enabledExtensionCount = (uint32_t)extensions.size();
    ci.ppEnabledExtensionNames = extensions.data();
    ci.enabledLayerCount = validation ? 1 : 0;
    ci.ppEnabledLayerNames = &layer;
    VkResult r = vkCreateInstance(&ci, nullptr, &g_vk.instance);
    // Any failure with validation on is tried once more without the layer and its extension. If
    // the cause was something else, the second call fails as well and is reported below.
    if (r != VK_SUCCESS && validation) {
        rt_log("[vk] validation layer unavailable (%d); continuing without\n", (int)r);
        validation = false;
        // The erase shifts the list, so the count and the pointer are set again afterwards.
        extensions.erase(extensions.begin() + (long)debug_at);
        ci.enabledExtensionCount = (uint32_t)extensions.size();
        ci.ppEnabledExtensionNames = extensions.data();
        ci.enabledLayerCount = 0;
        r = vkCreateInstance(&ci, nullptr, &g_vk.instance);
    }
    if (r != VK_SUCCESS) {
        rt_log("FATAL: vkCreateInstance: %d (is a Vulkan driver installed?)\n", (int)r);
        rt_fatal_trace();
    }
    if (validation) {
        // An extension function, so it is looked up through the instance and may be null.
        auto make = (PFN_vkCreateDebugUtilsMessengerEXT)vkGetInstanceProcAddr(g_vk.instance,
                                                                               "vkCreateDebugUtilsMessengerEXT");
        if (make) {
            VkDebugUtilsMessengerCreateInfoEXT mi = {VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
            mi.messageSeverity =
                VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
            mi.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
            mi.pfnUserCallback = on_validation;
            if (make(g_vk.instance, &mi, nullptr, &s_messenger) == VK_SUCCESS) rt_log("[vk] validation on\n");
        }
    }
}

// The packing of the driver version differs by vendor, so the same bits are split in three ways.
// In the first form the major part is the top 10 bits and the minor part the next 8: (535 << 22) |
// (5 << 14) prints as 535.05. The buffer is the caller's and is returned so that the call can
// stand inside a log argument list.
const char *vk_driver_version_text(uint32_t vendor, uint32_t v, char *text, size_t size) {
    if (vendor == 0x10de)
        snprintf(text, size, "%u.%02u", v >> 22, (v >> 14) & 0xff);
    else if (vendor == 0x8086)
        snprintf(text, size, "%u.%u", v >> 14, v & 0x3fff);
    else
        snprintf(text, size, "%u.%u.%u", VK_API_VERSION_MAJOR(v), VK_API_VERSION_MINOR(v), VK_API_VERSION_PATCH(v));
    return text;
}

// Scores each device and keeps the best; on equal scores the one listed first stays, since only a
// higher score replaces it. Then it fills in the properties, memory types, API version and queue
// family that vk_create_device and vk_mem_type rely on.
void vk_choose_gpu(VkSurfaceKHR surface) {
    uint32_t n = 0;
    vkEnumeratePhysicalDevices(g_vk.instance, &n, nullptr);
    if (n == 0) {
        rt_log("FATAL: no Vulkan device\n");
        rt_fatal_trace();
    }
    std::vector<VkPhysicalDevice> devices(n);
    vkEnumeratePhysicalDevices(g_vk.instance, &n, devices.data());
    // The setting is an index in the order logged below. Without it the value is -1, which matches
    // no index.
    int64_t named = env_text("VXRECOMP_GPU") ? env_int("VXRECOMP_GPU", -1) : -1;
    int best = -1;
    for (uint32_t i = 0; i < n; i++) {
        VkPhysicalDeviceProperties p;
        vkGetPhysicalDeviceProperties(devices[i], &p);
        rt_log("[vk] gpu %u: %s (api %u.%u.%u)\n", i, p.deviceName, VK_API_VERSION_MAJOR(p.apiVersion),
               VK_API_VERSION_MINOR(p.apiVersion), VK_API_VERSION_PATCH(p.apiVersion));
        int score = vk_gpu_score(&p, (int64_t)i == named);
        if (score > best) {
            best = score;
            g_vk.phys = devices[i];
        }
    }
    if (best < 0) {
        rt_log("FATAL: no Vulkan 1.1 device (update the GPU driver)\n");
        rt_fatal_trace();
    }
    vkGetPhysicalDeviceProperties(g_vk.phys, &g_vk.props);
    vkGetPhysicalDeviceMemoryProperties(g_vk.phys, &g_vk.mem_props);
    // The loader can be newer than the GPU's driver. With a 1.3 loader and a 1.2 device the
    // version drops to 1.2, and vk_create_device then judges by it which features are core.
    if (g_vk.props.apiVersion < g_vk.api_version && VK_API_VERSION_MAJOR(g_vk.props.apiVersion) == 1)
        g_vk.api_version = VK_MAKE_API_VERSION(0, 1, VK_API_VERSION_MINOR(g_vk.props.apiVersion), 0);

    uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(g_vk.phys, &families, nullptr);
    std::vector<VkQueueFamilyProperties> fp(families);
    vkGetPhysicalDeviceQueueFamilyProperties(g_vk.phys, &families, fp.data());
    bool found = false;
    for (uint32_t i = 0; i < families && !found; i++) {
        VkQueueFlags need = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
        if ((fp[i].queueFlags & need) != need) continue;
        // Stays true without a surface, so a headless run takes the first family with both
        // graphics and compute.
        VkBool32 present = VK_TRUE;
        if (surface) vkGetPhysicalDeviceSurfaceSupportKHR(g_vk.phys, i, surface, &present);
        if (!present) continue;
        g_vk.family = i;
        found = true;
    }
    if (!found) {
        rt_log("FATAL: no graphics+present queue\n");
        rt_fatal_trace();
    }
    rt_log("[vk] using %s\n", g_vk.props.deviceName);
    log_gpu_pci(g_vk.props.vendorID, g_vk.props.deviceID);
    const char *memory = log_gpu_memory();
    if (memory && memory[0]) rt_log("[vk] GPU memory: %s\n", memory);
    char version[48];
    rt_log("[vk] driver version %s (vendor %04x, device %04x)\n",
           vk_driver_version_text(g_vk.props.vendorID, g_vk.props.driverVersion, version, sizeof version),
           g_vk.props.vendorID, g_vk.props.deviceID);
}

// Needs the GPU, family and API version from vk_choose_gpu. A window's surface must already be in
// g_vk, or the swapchain extension is left out.
void vk_create_device(void) {
    uint32_t n = 0;
    vkEnumerateDeviceExtensionProperties(g_vk.phys, nullptr, &n, nullptr);
    std::vector<VkExtensionProperties> offered(n);
    if (n) vkEnumerateDeviceExtensionProperties(g_vk.phys, nullptr, &n, offered.data());
    offered.resize(n);
    // The swapchain needs the instance's surface extensions, which only a window brings.
    std::vector<const char *> extensions;
    if (g_vk.surface) extensions.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
    // Head of the pNext list. Each feature struct points to the old head and then becomes the
    // head, so the structs must live until vkCreateDevice; that is why they are declared at
    // function level and not inside the ifs.
    void *chain = nullptr;

    VkPhysicalDeviceFaultFeaturesEXT fault = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FAULT_FEATURES_EXT};
    if (has_extension(offered, VK_EXT_DEVICE_FAULT_EXTENSION_NAME)) {
        extensions.push_back(VK_EXT_DEVICE_FAULT_EXTENSION_NAME);
        fault.deviceFault = VK_TRUE;
        fault.pNext = chain;
        chain = &fault;
        s_fault_ext = true;
    }
    // Descriptor indexing became core in 1.2, so only a 1.1 device needs the extension by name.
    bool minor_1 = VK_API_VERSION_MINOR(g_vk.api_version) == 1;
    bool indexing_ext = minor_1 && has_extension(offered, VK_EXT_DESCRIPTOR_INDEXING_EXTENSION_NAME);
    if (indexing_ext) extensions.push_back(VK_EXT_DESCRIPTOR_INDEXING_EXTENSION_NAME);
    if (has_extension(offered, VK_EXT_HDR_METADATA_EXTENSION_NAME)) extensions.push_back(VK_EXT_HDR_METADATA_EXTENSION_NAME);

    VkPhysicalDeviceDescriptorIndexingFeatures indexing = {
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_INDEXING_FEATURES};
    // The struct may be queried only where the device knows it. Otherwise it stays zero, and the
    // flag below becomes 0.
    if (!minor_1 || indexing_ext) {
        VkPhysicalDeviceFeatures2 f2 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
        f2.pNext = &indexing;
        vkGetPhysicalDeviceFeatures2(g_vk.phys, &f2);
    }
    vk_spirv_nonuniform = indexing.shaderUniformBufferArrayNonUniformIndexing ? 1 : 0;
    // A second struct, because `indexing` holds everything the GPU supports and chaining it would
    // enable all of that. Only the one feature in use is switched on here.
    VkPhysicalDeviceDescriptorIndexingFeatures enable_indexing = {
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_INDEXING_FEATURES};
    if (vk_spirv_nonuniform) {
        enable_indexing.shaderUniformBufferArrayNonUniformIndexing = VK_TRUE;
        enable_indexing.pNext = chain;
        chain = &enable_indexing;
    } else {
        rt_log("[vk] warning: uniform buffers can't be picked per vertex on this GPU: characters may be torn apart\n");
    }

    // Every core feature the GPU has is enabled except robust buffer access, and g_vk.features
    // afterwards tells what is on. Without robust access, shader reads outside a bound buffer
    // range are undefined, so bindings have to cover what shaders read.
    vkGetPhysicalDeviceFeatures(g_vk.phys, &g_vk.features);
    g_vk.features.robustBufferAccess = VK_FALSE;

    float priority = 1.0f;
    VkDeviceQueueCreateInfo qi = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    qi.queueFamilyIndex = g_vk.family;
    qi.queueCount = 1;
    qi.pQueuePriorities = &priority;
    VkDeviceCreateInfo ci = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    ci.pNext = chain;
    ci.queueCreateInfoCount = 1;
    ci.pQueueCreateInfos = &qi;
    ci.enabledExtensionCount = (uint32_t)extensions.size();
    ci.ppEnabledExtensionNames = extensions.data();
    // Allowed beside the pNext list only because no VkPhysicalDeviceFeatures2 is in it; Vulkan
    // forbids using both.
    ci.pEnabledFeatures = &g_vk.features;
    VK_CHECK(vkCreateDevice(g_vk.phys, &ci, NULL, &g_vk.dev));
    vkGetDeviceQueue(g_vk.dev, g_vk.family, 0, &g_vk.queue);
    pthread_mutex_init(&g_vk.queue_lock, nullptr);
    VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Lets each command buffer of this pool be reset on its own, also implicitly when it is begun
    // again.
    pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pi.queueFamilyIndex = g_vk.family;
    VK_CHECK(vkCreateCommandPool(g_vk.dev, &pi, NULL, &g_vk.pool));
}

// Tries once and remembers the outcome; the lock makes a second thread wait for the first attempt
// instead of starting its own.
bool vk_headless_init(void) {
    static int state = 0; // 0 not tried, 1 up, -1 no device
    static std::mutex once;
    std::lock_guard<std::mutex> hold(once);
    if (state) return state > 0;
    // Set ahead of the attempt, so that each early return below leaves a remembered failure.
    state = -1;
    uint32_t loader = 0;
    if (vkEnumerateInstanceVersion(&loader) != VK_SUCCESS) return false;
    vk_create_instance(nullptr, 0);
    uint32_t n = 0;
    // Checked here because vk_choose_gpu treats an empty device list as fatal, while this function
    // answers false.
    if (vkEnumeratePhysicalDevices(g_vk.instance, &n, nullptr) != VK_SUCCESS || n == 0) return false;
    vk_choose_gpu(VK_NULL_HANDLE);
    vk_create_device();
    vk_pipeline_cache_init();
    state = 1;
    return true;
}

// ---- Pipeline cache ------------------------------------------------------------------------

// Under the save lock.
static bool store_cache(const void *data, size_t size) {
    // The size alone decides whether there is something to write: data as long as the last saved
    // or loaded cache counts as unchanged.
    if (size == 0 || size == s_cache_size) return false;
    mkdir("cache", 0755);
    // Written beside the real file and then moved over it, so a failed write leaves the previous
    // cache in place.
    const char *tmp = "cache/vk_pipelines.bin.tmp";
    FILE *f = fopen(tmp, "wb");
    if (!f) return false;
    bool whole = fwrite(data, 1, size, f) == size;
    // fclose comes first in the test so that the file is closed whatever fwrite did. It also
    // flushes, so its failure means that data may be missing on disk.
    if (fclose(f) != 0 || !whole || !plat_replace_file(tmp, kCachePath)) {
        unlink(tmp);
        return false;
    }
    rt_log("[vk] pipeline cache saved: %.1f MB (was %.1f)\n", size / 1048576.0, s_cache_size / 1048576.0);
    s_cache_size = size;
    return true;
}

void vk_pipeline_cache_init(void) {
    std::vector<char> data;
    if (FILE *f = fopen(kCachePath, "rb")) {
        struct stat st;
        if (fstat(fileno(f), &st) == 0 && st.st_size > 0) {
            data.resize((size_t)st.st_size);
            // A short read is thrown away whole, so the driver gets either the full file or
            // nothing.
            if (fread(data.data(), 1, data.size(), f) != data.size()) data.clear();
        }
        fclose(f);
    }
    VkPipelineCacheCreateInfo ci = {VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
    ci.initialDataSize = data.size();
    ci.pInitialData = data.empty() ? nullptr : data.data();
    // If creation with the saved data fails, an empty cache is made instead; only a failure of
    // that one counts as an error.
    if (vkCreatePipelineCache(g_vk.dev, &ci, nullptr, &g_vk.pcache) != VK_SUCCESS) {
        ci.initialDataSize = 0;
        ci.pInitialData = nullptr;
        VK_CHECK(vkCreatePipelineCache(g_vk.dev, &ci, NULL, &g_vk.pcache));
    }
    // The size is asked from the driver, not taken from the file, because the driver may ignore
    // data from another GPU or driver. Later saves compare against this same measure.
    size_t size = 0;
    vkGetPipelineCacheData(g_vk.dev, g_vk.pcache, &size, nullptr);
    s_cache_size = size;
}

// Does nothing before the device and cache exist, so it may be called early. It reads the cache
// back from the driver and leaves the file work to store_cache.
void vk_pipeline_cache_save(void) {
    if (!g_vk.dev || !g_vk.pcache) return;
    std::lock_guard<std::mutex> hold(s_save_lock);
    size_t size = 0;
    if (vkGetPipelineCacheData(g_vk.dev, g_vk.pcache, &size, nullptr) != VK_SUCCESS) return;
    if (size == 0 || size == s_cache_size) return;
    std::vector<char> data(size);
    // If pipelines were added since the size query, the buffer is too small and the driver answers
    // VK_INCOMPLETE; the partial data is then not saved.
    if (vkGetPipelineCacheData(g_vk.dev, g_vk.pcache, &size, data.data()) != VK_SUCCESS) return;
    store_cache(data.data(), size);
}

// For cache data the caller already holds. False means that nothing was written: empty, the same
// size as before, or a file error.
bool vk_pipeline_cache_store(const void *data, size_t size) {
    std::lock_guard<std::mutex> hold(s_save_lock);
    return store_cache(data, size);
}

static void *cache_saver(void *) {
    plat_thread_background();
    // Counting from the thread's start keeps the first save at least 60 seconds away.
    uint64_t last_save = plat_now_ns();
    const uint64_t s = 1000000000ull;
    for (;;) {
        usleep(2000000);
        uint64_t now = plat_now_ns();
        // Relaxed order is enough, as only the time itself is used and no other data is read on
        // the strength of it.
        uint64_t build = __atomic_load_n(&vk_last_build_ns, __ATOMIC_RELAXED);
        if (build <= last_save) continue;
        // Saves once building has paused for over 5 seconds and the last save is over 60 seconds
        // old, or after 900 seconds even if building never pauses. Example: last save at 0 s, last
        // build at 100 s: the first wake-up past 105 s saves.
        if ((now - build > 5 * s && now - last_save > 60 * s) || now - last_save > 900 * s) {
            vk_pipeline_cache_save();
            last_save = now;
        }
    }
    return nullptr;
}

// The thread is detached and loops for the life of the process, so nobody joins it. If it can't be
// started, the periodic saves simply don't happen.
void vk_pipeline_saver_start(void) {
    pthread_t t;
    if (pthread_create(&t, nullptr, cache_saver, nullptr) == 0) {
        pthread_setname_np(t, "vk cache saver");
        pthread_detach(t);
    }
}

// ---- Services ----------------------------------------------------------------------------

void vk_queue_lock(void) { pthread_mutex_lock(&g_vk.queue_lock); }
// Vulkan wants calls on one queue kept apart by the application, hence this pair. The mutex has
// default attributes and is not recursive: a thread that holds it must not call vk_idle or
// vk_once_end, which take it themselves.
void vk_queue_unlock(void) { pthread_mutex_unlock(&g_vk.queue_lock); }

void vk_idle(void) {
    vk_queue_lock();
    VkResult r = vkDeviceWaitIdle(g_vk.dev);
    vk_queue_unlock();
    // Checked after the unlock, so the failure path does not run with the queue locked.
    VK_CHECK(r);
}

const char *vk_gpu_name(void) { return g_vk.props.deviceName; }

// The text lives in one static buffer that each call writes again, so the caller must not free it.
const char *vk_api_status(void) {
    static char text[32];
    snprintf(text, sizeof text, "Vulkan %u.%u", VK_API_VERSION_MAJOR(g_vk.api_version),
             VK_API_VERSION_MINOR(g_vk.api_version));
    return text;
}

// Bit i of type_bits allows memory type i. Returns the first allowed type with all `want` flags
// and no `avoid` flag, else the first with the `want` flags, else -1. Example: types 1 and 2 are
// allowed and both have `want`, but type 1 has an `avoid` flag: 1 is kept as fallback and 2 is
// returned; with type 1 alone allowed, 1 is returned.
int32_t vk_mem_type(uint32_t type_bits, VkMemoryPropertyFlags want, VkMemoryPropertyFlags avoid) {
    int32_t fallback = -1;
    for (uint32_t i = 0; i < g_vk.mem_props.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; i++) {
        if (!(type_bits & (1u << i))) continue;
        VkMemoryPropertyFlags flags = g_vk.mem_props.memoryTypes[i].propertyFlags;
        if ((flags & want) != want) continue;
        if (!(flags & avoid)) return (int32_t)i;
        if (fallback < 0) fallback = (int32_t)i;
    }
    return fallback;
}

// Each buffer gets its own memory allocation and stays mapped until vk_host_buffer_free. The
// memory is coherent, so CPU writes need no flush. `out` is written only at the end, and what it
// held before is overwritten, not freed.
HostBuffer *vk_host_buffer(HostBuffer *out, uint64_t size, VkBufferUsageFlags usage, bool cached) {
    HostBuffer b = {};
    b.size = size;
    VkBufferCreateInfo ci = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    ci.size = size;
    ci.usage = usage;
    ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VK_CHECK(vkCreateBuffer(g_vk.dev, &ci, NULL, &b.buf));
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(g_vk.dev, b.buf, &req);
    VkMemoryPropertyFlags host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    // Cached memory makes CPU reads fast but is not offered by every GPU, so a miss falls back to
    // plain coherent memory.
    int32_t type = cached ? vk_mem_type(req.memoryTypeBits, host | VK_MEMORY_PROPERTY_HOST_CACHED_BIT, 0) : -1;
    if (type < 0) type = vk_mem_type(req.memoryTypeBits, host, 0);
    if (type < 0) {
        rt_log("FATAL: no host-visible memory for a buffer of %llu bytes\n", (unsigned long long)size);
        rt_fatal_trace();
    }
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    // The driver's size, which can be larger than the one asked for.
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = (uint32_t)type;
    VK_CHECK(vkAllocateMemory(g_vk.dev, &ai, NULL, &b.mem));
    VK_CHECK(vkBindBufferMemory(g_vk.dev, b.buf, b.mem, 0));
    VK_CHECK(vkMapMemory(g_vk.dev, b.mem, 0, VK_WHOLE_SIZE, 0, &b.ptr));
    *out = b;
    return out;
}

// The GPU must be done with the buffer. Freeing the memory also unmaps it, and the reset to empty
// makes a second call harmless.
void vk_host_buffer_free(HostBuffer *b) {
    if (b->buf) vkDestroyBuffer(g_vk.dev, b->buf, nullptr);
    if (b->mem) vkFreeMemory(g_vk.dev, b->mem, nullptr);
    *b = HostBuffer{};
}

// Kind 0 is a vertex shader, any other value a fragment shader. The name only marks error
// messages. A compile error is treated as fatal because the sources are built in. The module
// belongs to the caller.
VkShaderModule vk_glsl(const char *source, int kind, const char *name) {
    static shaderc_compiler_t compiler = shaderc_compiler_initialize();
    static std::mutex lock; // one compiler object: its calls are not made in parallel
    std::lock_guard<std::mutex> hold(lock);
    shaderc_compile_options_t options = shaderc_compile_options_initialize();
    // 1.1 is the lowest version vk_gpu_score accepts, so the SPIR-V suits each GPU that can be
    // chosen.
    shaderc_compile_options_set_target_env(options, shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_1);
    shaderc_shader_kind k = kind == 0 ? shaderc_glsl_vertex_shader : shaderc_glsl_fragment_shader;
    shaderc_compilation_result_t result =
        shaderc_compile_into_spv(compiler, source, strlen(source), k, name, "main", options);
    shaderc_compile_options_release(options);
    if (shaderc_result_get_compilation_status(result) != shaderc_compilation_status_success) {
        rt_log("FATAL: built-in shader %s: %s\n", name, shaderc_result_get_error_message(result));
        rt_fatal_trace();
    }
    VkShaderModuleCreateInfo ci = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    ci.codeSize = shaderc_result_get_length(result);
    ci.pCode = reinterpret_cast<const uint32_t *>(shaderc_result_get_bytes(result));
    VkShaderModule module = VK_NULL_HANDLE;
    VK_CHECK(vkCreateShaderModule(g_vk.dev, &ci, NULL, &module));
    // Released only now because pCode points into the result until the module exists.
    shaderc_result_release(result);
    return module;
}

// Made on the first call, which needs the device; C++ runs the initialiser once even if threads
// race. All callers share the handle, so none of them may destroy it.
VkSampler vk_linear_sampler(void) {
    static VkSampler sampler = [] {
        VkSamplerCreateInfo ci = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
        ci.magFilter = VK_FILTER_LINEAR;
        ci.minFilter = VK_FILTER_LINEAR;
        ci.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
        ci.addressModeU = ci.addressModeV = ci.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        VkSampler s = VK_NULL_HANDLE;
        VK_CHECK(vkCreateSampler(g_vk.dev, &ci, NULL, &s));
        return s;
    }();
    return sampler;
}

namespace {
// Locked in vk_once_begin and released in vk_once_end, so the pool and fence below serve one
// recording at a time.
std::mutex s_once_lock;
VkCommandPool once_pool;
VkFence s_once_fence;
} // namespace

// Must be followed by vk_once_end on the same thread, since a std::mutex is unlocked by its owner.
// A second begin before that end would wait for itself, and other threads wait until the first
// one's work has finished on the GPU.
VkCommandBuffer vk_once_begin(void) {
    s_once_lock.lock();
    if (!once_pool) {
        VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        pi.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
        pi.queueFamilyIndex = g_vk.family;
        VK_CHECK(vkCreateCommandPool(g_vk.dev, &pi, NULL, &once_pool));
    }
    VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = once_pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    VK_CHECK(vkAllocateCommandBuffers(g_vk.dev, &ai, &cb));
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    VK_CHECK(vkBeginCommandBuffer(cb, &bi));
    return cb;
}

// Submits and blocks until the GPU is done, so resources used by the commands can be freed as soon
// as this returns.
void vk_once_end(VkCommandBuffer cb) {
    VK_CHECK(vkEndCommandBuffer(cb));
    if (!s_once_fence) {
        VkFenceCreateInfo fi = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        VK_CHECK(vkCreateFence(g_vk.dev, &fi, NULL, &s_once_fence));
    }
    VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    // The queue is locked for the submit alone, so other threads can submit while this one waits
    // on the fence.
    vk_queue_lock();
    VkResult r = vkQueueSubmit(g_vk.queue, 1, &si, s_once_fence);
    vk_queue_unlock();
    VK_CHECK(r);
    VK_CHECK(vkWaitForFences(g_vk.dev, 1, &s_once_fence, VK_TRUE, UINT64_MAX));
    // The fence is reused, and a submit needs it unsignalled.
    VK_CHECK(vkResetFences(g_vk.dev, 1, &s_once_fence));
    vkFreeCommandBuffers(g_vk.dev, once_pool, 1, &cb);
    s_once_lock.unlock();
}

// Covers only mip level 0 and layer 0 of a colour image. Waiting on all commands on both sides is
// slower than exact stages but fits whatever use came before or comes next. An old layout of
// UNDEFINED allows the driver to discard the contents.
void vk_image_barrier(VkCommandBuffer cb, VkImage image, VkImageLayout old_layout, VkImageLayout new_layout) {
    VkImageMemoryBarrier b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    // Only writes have to be made available; earlier reads are covered by the stage dependency.
    b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    b.oldLayout = old_layout;
    b.newLayout = new_layout;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &b);
}
