/* The host's one Vulkan device and what the rest of the graphics code draws with:
 * the instance, the chosen GPU, the device with its single queue and the queue's
 * lock, the command pool, the pipeline cache kept in "cache/vk_pipelines.bin", the
 * window's swapchain with a ring of three window frames, and small services (memory
 * types, mapped host buffers, one-shot uploads, built-in GLSL shaders, a shared
 * sampler, PNG writing). Everything is made once and lives for the process. */
#ifndef QUILL_VK_DEVICE_H
#define QUILL_VK_DEVICE_H

#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VK_MAX_SWAPCHAIN_IMAGES 8
#define VK_FRAME_SLOTS 3
#define VK_FRAME_EXTRA_WAITS 7

typedef struct HostVulkan {
    VkInstance instance;
    VkPhysicalDevice phys;
    VkDevice dev;
    VkQueue queue;
    pthread_mutex_t queue_lock; /* around every use of `queue`, program-wide */
    uint32_t family;            /* graphics, compute and present */
    uint32_t api_version;
    VkPhysicalDeviceProperties props;
    VkPhysicalDeviceFeatures features; /* as enabled on `dev` */
    VkPhysicalDeviceMemoryProperties mem_props;
    VkPipelineCache pcache;
    VkCommandPool pool; /* reset-command-buffer flag */
    VkSurfaceKHR surface;
    VkSwapchainKHR swapchain; /* null before the first build */
    VkFormat format;
    uint32_t width, height;
    uint32_t image_count;
    VkImage images[VK_MAX_SWAPCHAIN_IMAGES];
    VkImageView sc_views[VK_MAX_SWAPCHAIN_IMAGES];
    VkFramebuffer sc_fbs[VK_MAX_SWAPCHAIN_IMAGES];
    VkRenderPass pass; /* the window pass: one colour attachment */
    uint8_t hdr;
    uint8_t colorspace_ext;
} HostVulkan;

extern HostVulkan g_vk;
/* The GPU indexes arrays of uniform buffers non-uniformly. */
extern uint8_t vk_spirv_nonuniform;
/* plat_now_ns of the guest's last pipeline build; the cache saver reads it. */
extern uint64_t vk_last_build_ns;

typedef struct HostBuffer {
    VkBuffer buf;
    VkDeviceMemory mem;
    void *ptr; /* the whole buffer, mapped */
    uint64_t size;
} HostBuffer;

/* ---- The check every unsurvivable Vulkan call goes through ---------------------- */

/* "FATAL: %s failed: %d (%s:%d)" after the device-fault report for a lost device. */
[[noreturn]] void vk_fail(VkResult result, const char *call, const char *file, int line);
#define VK_CHECK(call)                                                   \
    do {                                                                 \
        VkResult vk_check_r_ = (call);                                   \
        if (vk_check_r_ != VK_SUCCESS) vk_fail(vk_check_r_, #call, __FILE__, __LINE__); \
    } while (0)

/* ---- Queue and device ------------------------------------------------------------ */

void vk_queue_lock(void);
void vk_queue_unlock(void);
/* vkDeviceWaitIdle under the queue lock. */
void vk_idle(void);
const char *vk_gpu_name(void);
/* "Vulkan %u.%u" of api_version. */
const char *vk_api_status(void);
/* Logs the driver's fault report once per process, where the driver gives one. */
void vk_device_fault_report(void);
/* Writes "cache/vk_pipelines.bin" when the driver's cache data changed size. */
void vk_pipeline_cache_save(void);
/* The writing half of the save, for given data: nothing for size 0 or the size last
 * written or loaded; else the file replaced whole and the size remembered. */
bool vk_pipeline_cache_store(const void *data, size_t size);

/* The instance, GPU, device, queue, pool and pipeline cache without any window
 * (no surface, no swapchain, no saver thread): what the device tests run on. Once;
 * false when there is no usable device (no driver). */
bool vk_headless_init(void);

/* The steps of the start that the window and the headless start share, in order. */
void vk_create_instance(const char *const *window_extensions, uint32_t count);
/* A null surface: any graphics+compute family will do. */
void vk_choose_gpu(VkSurfaceKHR surface);
void vk_create_device(void);
/* Creates g_vk.pcache from "cache/vk_pipelines.bin" (empty when missing, short or refused). */
void vk_pipeline_cache_init(void);
/* The detached thread that saves the cache a while after the guest's last build. */
void vk_pipeline_saver_start(void);

/* ---- Choices, as plain functions ------------------------------------------------- */

/* A GPU's score: 1000 when named, else 30 discrete, 20 integrated, 10 other, plus the
 * minor of min(its version, 1.3); -1 below Vulkan 1.1 (never chosen). */
int vk_gpu_score(const VkPhysicalDeviceProperties *props, bool named);
/* The present mode for an override text (VXRECOMP_VK_PRESENT, null when unset), the
 * `vsync` setting and the modes a surface offers. */
VkPresentModeKHR vk_present_mode_pick(const char *override_text, int vsync, const VkPresentModeKHR *offered,
                                      uint32_t count);
/* The driver's version as its vendor numbers it: NVIDIA "%u.%02u", Intel "%u.%u",
 * others Vulkan's "%u.%u.%u". Returns `text`. */
const char *vk_driver_version_text(uint32_t vendor, uint32_t version, char *text, size_t size);
/* "immediate", "mailbox", "fifo" or "fifo relaxed". */
const char *vk_present_mode_name(VkPresentModeKHR mode);

/* ---- Memory and objects ----------------------------------------------------------- */

/* The first allowed type with all of `want` and none of `avoid`; else the first with
 * all of `want`; -1 when none. Over g_vk.mem_props. */
int32_t vk_mem_type(uint32_t type_bits, VkMemoryPropertyFlags want, VkMemoryPropertyFlags avoid);
/* A mapped host-visible, host-coherent buffer (host-cached too when `cached` and
 * offered); every failure is fatal. */
HostBuffer *vk_host_buffer(HostBuffer *out, uint64_t size, VkBufferUsageFlags usage, bool cached);
void vk_host_buffer_free(HostBuffer *buffer);
/* A built-in GLSL source (kind 0 vertex, 1 fragment) as a shader module;
 * a compile error is fatal and names `name`. */
VkShaderModule vk_glsl(const char *source, int kind, const char *name);
/* The shared linear, clamp-to-edge sampler. */
VkSampler vk_linear_sampler(void);
/* One-shot work: begin takes the once lock (until end) and gives a command buffer;
 * end submits it and waits for it. */
VkCommandBuffer vk_once_begin(void);
void vk_once_end(VkCommandBuffer cb);
/* One colour image barrier, all commands to all commands. */
void vk_image_barrier(VkCommandBuffer cb, VkImage image, VkImageLayout old_layout, VkImageLayout new_layout);

/* ---- Window frames ------------------------------------------------------------------ */

/* A pass of one colour attachment in `format`, loaded as `load`, stored, left in
 * COLOR_ATTACHMENT_OPTIMAL: the window pass and the HDR output pass. Failure is fatal. */
VkRenderPass vk_colour_pass(VkFormat format, VkAttachmentLoadOp load);
/* Acquires the next window image and begins its command buffer; false when nothing
 * can be drawn (no window size, a failed acquire). */
bool vk_frame_acquire(void);
VkCommandBuffer vk_frame_cmd(void);
/* Begins the window pass cleared to `clear` (four floats) with a whole viewport. */
void vk_frame_pass(const float clear[4]);
bool vk_frame_begin(const float clear[4]);
/* More semaphores for the next submit to wait on: at most 7 a frame, the rest dropped. */
void vk_frame_wait_for(const VkSemaphore *semaphores, uint32_t count);
/* How many extra waits the next submit holds. */
uint32_t vk_frame_wait_count(void);
/* Ends, submits and presents the frame; with a path also saves it as a PNG. */
void vk_frame_end(const char *png_path);
/* Writes w x h RGBA8 pixels as a PNG file and logs the result. */
bool vk_save_png(const char *path, const uint8_t *rgba, uint32_t width, uint32_t height);

#ifdef __cplusplus
}
#endif
#endif
