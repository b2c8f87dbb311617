// The window: SDL's window with its Vulkan surface, the swapchain and its rebuilds,
// the ring of three window frames, PNG writing of what was shown, and the main
// thread's event loop.
//
// Index: swapchain | window frames | PNG | window and loop
#include "vk/device.h"
#include "vk/window.h"

#include "achievements/ra.h"
#include "crash.h"
#include "env.h"
#include "input/host_input.h"
#include "kernel_thread.h"
#include "log.h"
#include "paths.h"
#include "plat.h"
#include "settings.h"
#include "ui/menu.h"
#include "vk/hdr.h"
#include "vk/present.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>
#include <stb_image_write.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Opens the window with its Vulkan device, then carries each picture from swapchain image to
// screen. ui_run sets everything up through ui_window_init, releases the threads waiting in
// backend_init and then handles events for good. A frame runs in a fixed order: vk_frame_acquire
// takes a ring slot and an image, vk_frame_pass opens the render pass, the caller records its
// drawing, and vk_frame_end submits, presents and, if asked, writes a PNG. Slot, image index and
// extra waits live in file-level state, so one frame can be open at a time. Size or vsync changes
// and out-of-date results lead to rebuild, which idles the device first.
SDL_Window *s_window;
// Set once by ui_run after ui_window_init has returned; backend_init polls it from other threads,
// which is why it is atomic.
std::atomic<bool> s_ready{false};
// The vsync setting the swapchain was last built for; vk_frame_acquire compares it with the
// current setting to notice a change.
int s_vsync_used = -1;
// HDR is settled at the first swapchain build and kept for the process, so later rebuilds reuse
// s_hdr_on and s_hdr_forced.
int s_hdr_decided; // 0 undecided, 1 decided
bool s_hdr_on, s_hdr_forced;
// Starts at a value that is no real mode, so the first mode picked gets logged; after that a line
// appears when the mode changes.
VkPresentModeKHR s_mode_logged = VK_PRESENT_MODE_MAX_ENUM_KHR;
VkFormat s_pass_format = VK_FORMAT_UNDEFINED;

// One slot of the ring. make_slot creates its handles at first use, and they are reused each time
// the ring comes round.
struct WindowFrame {
    VkCommandBuffer cb;
    VkFence fence;
    VkSemaphore acquired;
    // 1 from a successful submit until the fence has been waited for and reset. The fence is
    // created unsignalled, so waiting on it while this is 0 would block for ever.
    uint8_t in_flight;
};
WindowFrame s_frames[VK_FRAME_SLOTS];
// Starts on the last slot because vk_frame_acquire advances before use: with three slots, (2 + 1)
// % 3 = 0, so the first frame gets slot 0.
uint32_t s_slot = VK_FRAME_SLOTS - 1;
// True between a successful vk_frame_acquire and vk_frame_end; it makes vk_frame_end do nothing
// after a failed acquire.
bool s_begun;
uint32_t s_image;
VkSemaphore s_waits[VK_FRAME_EXTRA_WAITS];
uint32_t s_wait_count;
// Indexed by swapchain image, not by slot: a slot's fence says the drawing is done, not that the
// present has finished waiting on its semaphore. Getting the same image back from an acquire does
// tell that.
VkSemaphore s_render_done[VK_MAX_SWAPCHAIN_IMAGES];
uint64_t s_acquire_failures;

// ---- Swapchain -------------------------------------------------------------------------

void pixel_size(uint32_t *w, uint32_t *h) {
    // A missing or minimized window counts as 0x0, which vk_frame_acquire takes as no frame to
    // draw. The size is in pixels, which on a high-DPI display can be more than the window's own
    // units.
    int iw = 0, ih = 0;
    if (s_window && !(SDL_GetWindowFlags(s_window) & SDL_WINDOW_MINIMIZED)) SDL_Vulkan_GetDrawableSize(s_window, &iw, &ih);
    *w = iw > 0 ? (uint32_t)iw : 0;
    *h = ih > 0 ? (uint32_t)ih : 0;
}

void build_pass(VkFormat format) {
    // The pass depends on the format alone, so a rebuild for a new size keeps it, and with it
    // whatever was made against the handle.
    if (g_vk.pass && format == s_pass_format) return;
    if (g_vk.pass) vkDestroyRenderPass(g_vk.dev, g_vk.pass, nullptr);
    g_vk.pass = vk_colour_pass(format, VK_ATTACHMENT_LOAD_OP_CLEAR);
    s_pass_format = format;
}

void decide_hdr(const VkSurfaceFormatKHR *formats, uint32_t count) {
    if (s_hdr_decided) return;
    s_hdr_decided = 1;
    const char *env = env_value("VXRECOMP_HDR");
    // The value 2 forces HDR: a surface with at least one format then counts as offering it,
    // without the search for an HDR10 colour space.
    bool forced = env && strcmp(env, "2") == 0;
    bool asked = env || g_settings.hdr;
    bool display = false; // SDL2 has no HDR property for a display
    bool offered = forced && count > 0;
    for (uint32_t i = 0; i < count && !offered; i++)
        if (formats[i].colorSpace == VK_COLOR_SPACE_HDR10_ST2084_EXT) offered = true;
    // With display fixed at false, the environment variable is what can turn HDR on; the setting
    // by itself leads to the log line below with "off".
    bool on = g_vk.colorspace_ext && offered && (display || env) && asked;
    s_hdr_on = on;
    s_hdr_forced = forced;
    if (asked)
        rt_log("[hdr] %s (the display has it %s, the driver %s)\n", on ? "on" : "off", display ? "on" : "off",
               offered ? "offers it" : "doesn't offer it");
}

// Uses the old image_count, so build_swapchain must call it before storing the new count. Handles
// are nulled so that a later call can't destroy them twice.
void destroy_images(VkSwapchainKHR old) {
    for (uint32_t i = 0; i < g_vk.image_count; i++) {
        if (g_vk.sc_fbs[i]) vkDestroyFramebuffer(g_vk.dev, g_vk.sc_fbs[i], nullptr);
        if (g_vk.sc_views[i]) vkDestroyImageView(g_vk.dev, g_vk.sc_views[i], nullptr);
        g_vk.sc_fbs[i] = VK_NULL_HANDLE;
        g_vk.sc_views[i] = VK_NULL_HANDLE;
    }
    if (old) vkDestroySwapchainKHR(g_vk.dev, old, nullptr);
}

// The caller has waited for the device to be idle.
void build_swapchain() {
    s_vsync_used = g_settings.vsync;
    VkSurfaceCapabilitiesKHR caps;
    VK_CHECK(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(g_vk.phys, g_vk.surface, &caps));
    VkExtent2D extent = caps.currentExtent;
    // A width of 0xFFFFFFFF is Vulkan's way of saying the surface takes its size from the
    // swapchain, so the window's pixel size is used.
    if (extent.width == 0xFFFFFFFFu) pixel_size(&extent.width, &extent.height);
    // A swapchain can't have a zero extent. Returning here leaves the previous swapchain, or none,
    // in g_vk, which is why callers check g_vk.swapchain afterwards.
    if (extent.width == 0 || extent.height == 0) return;

    VkSurfaceFormatKHR formats[64];
    uint32_t nf = 64;
    VkResult fr = vkGetPhysicalDeviceSurfaceFormatsKHR(g_vk.phys, g_vk.surface, &nf, formats);
    // VK_INCOMPLETE means the surface has more than 64 formats; the ones that fit are enough to
    // choose from.
    if (fr != VK_INCOMPLETE) VK_CHECK(fr);
    if (nf == 0) {
        rt_log("FATAL: the window's surface offers no format\n");
        rt_fatal_trace();
    }
    // The first format is the fallback; plain 8-bit BGRA in sRGB colour space replaces it when
    // offered. vk_hdr_pick gets the address of this choice and may put an HDR format in its place.
    VkSurfaceFormatKHR format = formats[0];
    for (uint32_t i = 0; i < nf; i++)
        if (formats[i].format == VK_FORMAT_B8G8R8A8_UNORM && formats[i].colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR)
            format = formats[i];
    decide_hdr(formats, nf);
    g_vk.hdr = s_hdr_on && vk_hdr_pick(formats, nf, s_hdr_forced, &format);

    // One image above the minimum lets the program draw while the others are held for display. A
    // maxImageCount of 0 means no limit: minimum 2 and maximum 0 ask for 3, minimum 3 and maximum
    // 3 stay at 3.
    uint32_t count = caps.minImageCount + 1;
    if (caps.maxImageCount && count > caps.maxImageCount) count = caps.maxImageCount;
    if (count > VK_MAX_SWAPCHAIN_IMAGES) count = VK_MAX_SWAPCHAIN_IMAGES;

    VkPresentModeKHR modes[16];
    uint32_t nm = 16;
    VkResult mr = vkGetPhysicalDeviceSurfacePresentModesKHR(g_vk.phys, g_vk.surface, &nm, modes);
    if (mr != VK_INCOMPLETE) VK_CHECK(mr);
    VkPresentModeKHR mode = vk_present_mode_pick(env_value("VXRECOMP_VK_PRESENT"), g_settings.vsync, modes, nm);
    if (mode != s_mode_logged) {
        rt_log("[vk] present mode %s\n", vk_present_mode_name(mode));
        s_mode_logged = mode;
    }

    VkSwapchainKHR old = g_vk.swapchain;
    VkSwapchainCreateInfoKHR ci = {VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    ci.surface = g_vk.surface;
    ci.minImageCount = count;
    ci.imageFormat = format.format;
    ci.imageColorSpace = format.colorSpace;
    ci.imageExtent = extent;
    ci.imageArrayLayers = 1;
    // Transfer source is needed by vk_frame_end, which copies the image into a buffer for a PNG.
    ci.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.preTransform = caps.currentTransform;
    ci.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    ci.presentMode = mode;
    ci.clipped = VK_TRUE;
    ci.oldSwapchain = old;
    VK_CHECK(vkCreateSwapchainKHR(g_vk.dev, &ci, NULL, &g_vk.swapchain));
    // The old swapchain has to outlive the create call above, which takes it as oldSwapchain; its
    // views and framebuffers go first, since they refer to its images.
    destroy_images(old);
    // The pass must exist before the framebuffers below are made. With HDR on, drawing goes to a
    // separate picture in vk_hdr_format, and the swapchain's framebuffers belong to the pass of
    // vk_hdr_out_pass instead.
    build_pass(g_vk.hdr ? vk_hdr_format() : format.format);
    if (g_vk.hdr) {
        vk_hdr_window(format.format, extent.width, extent.height);
        vk_hdr_metadata();
    }

    g_vk.format = format.format;
    g_vk.width = extent.width;
    g_vk.height = extent.height;
    uint32_t n = VK_MAX_SWAPCHAIN_IMAGES;
    VkResult ir = vkGetSwapchainImagesKHR(g_vk.dev, g_vk.swapchain, &n, g_vk.images);
    if (ir != VK_INCOMPLETE) VK_CHECK(ir);
    g_vk.image_count = n;
    for (uint32_t i = 0; i < n; i++) {
        VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        vi.image = g_vk.images[i];
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = format.format;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VK_CHECK(vkCreateImageView(g_vk.dev, &vi, NULL, &g_vk.sc_views[i]));
        VkFramebufferCreateInfo fi = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
        fi.renderPass = g_vk.hdr ? vk_hdr_out_pass() : g_vk.pass;
        fi.attachmentCount = 1;
        fi.pAttachments = &g_vk.sc_views[i];
        fi.width = extent.width;
        fi.height = extent.height;
        fi.layers = 1;
        VK_CHECK(vkCreateFramebuffer(g_vk.dev, &fi, NULL, &g_vk.sc_fbs[i]));
    }
    rt_log("[vk] window %ux%u, %u images\n", extent.width, extent.height, n);
}

void rebuild() {
    // Frames still running on the GPU may use the views, framebuffers and pass that
    // build_swapchain destroys.
    vk_idle();
    build_swapchain();
}

// ---- Window frames -----------------------------------------------------------------------

void make_slot(WindowFrame *s) {
    if (!s->cb) {
        VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        ai.commandPool = g_vk.pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        VK_CHECK(vkAllocateCommandBuffers(g_vk.dev, &ai, &s->cb));
    }
    if (!s->fence) {
        VkFenceCreateInfo fi = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        VK_CHECK(vkCreateFence(g_vk.dev, &fi, NULL, &s->fence));
    }
    if (!s->acquired) {
        VkSemaphoreCreateInfo si = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
        VK_CHECK(vkCreateSemaphore(g_vk.dev, &si, NULL, &s->acquired));
    }
}

} // namespace

// Builds a pass with one colour attachment and one subpass. The attachment ends in
// COLOR_ATTACHMENT_OPTIMAL, not in the present layout, because vk_frame_end may still copy the
// image and does the last transition itself.
VkRenderPass vk_colour_pass(VkFormat format, VkAttachmentLoadOp load) {
    VkAttachmentDescription a = {};
    a.format = format;
    a.samples = VK_SAMPLE_COUNT_1_BIT;
    a.loadOp = load;
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // UNDEFINED lets the driver drop the image's old contents, so a fresh swapchain image and a
    // reused one are treated alike.
    a.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    a.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    VkAttachmentReference ref = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription sub = {};
    sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    sub.colorAttachmentCount = 1;
    sub.pColorAttachments = &ref;
    // Makes the layout change at the start of the pass wait for earlier colour output; without it
    // the change could run before previous writes to the attachment are done.
    VkSubpassDependency dep = {};
    dep.srcSubpass = VK_SUBPASS_EXTERNAL;
    dep.dstSubpass = 0;
    dep.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    dep.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    dep.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    VkRenderPassCreateInfo ci = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
    ci.attachmentCount = 1;
    ci.pAttachments = &a;
    ci.subpassCount = 1;
    ci.pSubpasses = &sub;
    ci.dependencyCount = 1;
    ci.pDependencies = &dep;
    VkRenderPass pass = VK_NULL_HANDLE;
    VK_CHECK(vkCreateRenderPass(g_vk.dev, &ci, NULL, &pass));
    return pass;
}

// Starts a frame and leaves the slot's command buffer recording. False means there is nothing to
// draw into, and the caller skips the frame; a later call tries again from the start.
bool vk_frame_acquire(void) {
    s_begun = false;
    s_wait_count = 0;
    uint32_t w, h;
    pixel_size(&w, &h);
    if (w == 0 || h == 0) return false;
    if (!g_vk.swapchain || w != g_vk.width || h != g_vk.height || g_settings.vsync != s_vsync_used) rebuild();
    if (!g_vk.swapchain) return false;

    s_slot = (s_slot + 1) % VK_FRAME_SLOTS;
    WindowFrame *s = &s_frames[s_slot];
    make_slot(s);
    // Holds the CPU back until the GPU has finished this slot's previous frame, as its command
    // buffer and semaphore are about to be reused. Resetting the fence together with the flag
    // keeps the two in step even if the acquire below fails.
    if (s->in_flight) {
        VK_CHECK(vkWaitForFences(g_vk.dev, 1, &s->fence, VK_TRUE, UINT64_MAX));
        VK_CHECK(vkResetFences(g_vk.dev, 1, &s->fence));
        s->in_flight = 0;
    }
    uint64_t start = plat_now_ns();
    VkResult r = vkAcquireNextImageKHR(g_vk.dev, g_vk.swapchain, UINT64_MAX, s->acquired, VK_NULL_HANDLE, &s_image);
    // An out-of-date result hands out no image and leaves the semaphore unsignalled, so the same
    // one serves the single retry on the rebuilt swapchain.
    if (r == VK_ERROR_OUT_OF_DATE_KHR) {
        rebuild();
        r = g_vk.swapchain ? vkAcquireNextImageKHR(g_vk.dev, g_vk.swapchain, UINT64_MAX, s->acquired, VK_NULL_HANDLE,
                                                   &s_image)
                           : VK_ERROR_OUT_OF_DATE_KHR;
    }
    // Counts the time spent waiting for an image as blocked time, including a rebuild when there
    // was one; vk_frame_end adds the time spent in present.
    g_blocked_ns += plat_now_ns() - start;
    // A suboptimal acquire did deliver an image and will signal the semaphore, so the frame goes
    // on.
    if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) {
        uint64_t n = ++s_acquire_failures;
        // Logs the first three failures of each 600: numbers 1, 2 and 3, then 601, 602 and 603. A
        // lasting failure stays visible without filling the log.
        if ((n - 1) % 600 < 3) rt_log("[vk] acquire failed: %d (%llu times)\n", (int)r, (unsigned long long)n);
        return false;
    }
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    VK_CHECK(vkBeginCommandBuffer(s->cb, &bi));
    s_begun = true;
    return true;
}

// The current slot's buffer; it is recording from a successful vk_frame_acquire until
// vk_frame_end.
VkCommandBuffer vk_frame_cmd(void) { return s_frames[s_slot].cb; }

// Needs a successful vk_frame_acquire first. Callers with commands that can't run inside a render
// pass record them between the two calls; vk_frame_begin is for those with none.
void vk_frame_pass(const float clear[4]) {
    VkClearValue cv;
    memcpy(cv.color.float32, clear, sizeof cv.color.float32);
    VkRenderPassBeginInfo bi = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    bi.renderPass = g_vk.pass;
    bi.framebuffer = g_vk.hdr ? vk_hdr_framebuffer() : g_vk.sc_fbs[s_image];
    bi.renderArea = {{0, 0}, {g_vk.width, g_vk.height}};
    bi.clearValueCount = 1;
    bi.pClearValues = &cv;
    VkCommandBuffer cb = vk_frame_cmd();
    vkCmdBeginRenderPass(cb, &bi, VK_SUBPASS_CONTENTS_INLINE);
    // A command buffer inherits no viewport or scissor from the one before, so both are set to the
    // full window here.
    VkViewport vp = {0, 0, (float)g_vk.width, (float)g_vk.height, 0, 1};
    vkCmdSetViewport(cb, 0, 1, &vp);
    VkRect2D sc = {{0, 0}, {g_vk.width, g_vk.height}};
    vkCmdSetScissor(cb, 0, 1, &sc);
}

bool vk_frame_begin(const float clear[4]) {
    if (!vk_frame_acquire()) return false;
    vk_frame_pass(clear);
    return true;
}

// Adds semaphores that this frame's submit waits for. Call it after vk_frame_acquire, which
// empties the list, and before vk_frame_end. Once VK_FRAME_EXTRA_WAITS are held, further ones are
// not added; vk_frame_wait_count tells how many are.
void vk_frame_wait_for(const VkSemaphore *semaphores, uint32_t count) {
    for (uint32_t i = 0; i < count && s_wait_count < VK_FRAME_EXTRA_WAITS; i++) s_waits[s_wait_count++] = semaphores[i];
}

uint32_t vk_frame_wait_count(void) { return s_wait_count; }

// Closes the pass opened by vk_frame_pass, so that call must have been made. With a png_path it
// also blocks until the GPU is done and then writes the picture.
void vk_frame_end(const char *png_path) {
    if (!s_begun) return;
    s_begun = false;
    WindowFrame *s = &s_frames[s_slot];
    VkCommandBuffer cb = s->cb;
    vkCmdEndRenderPass(cb);
    if (g_vk.hdr) vk_hdr_finish(cb, g_vk.sc_fbs[s_image]);
    VkImage image = g_vk.images[s_image];
    HostBuffer shot = {};
    if (png_path) {
        // Four bytes a pixel: 1280x720 takes 3,686,400 bytes. The cast keeps the product in 64
        // bits.
        vk_host_buffer(&shot, (uint64_t)g_vk.width * g_vk.height * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
        vk_image_barrier(cb, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        VkBufferImageCopy copy = {};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {g_vk.width, g_vk.height, 1};
        vkCmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, shot.buf, 1, &copy);
        // Presenting requires this layout, so both branches end in it, whether or not a copy came
        // between.
        vk_image_barrier(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    } else {
        vk_image_barrier(cb, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    }
    VK_CHECK(vkEndCommandBuffer(cb));
    if (!s_render_done[s_image]) {
        VkSemaphoreCreateInfo si = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
        VK_CHECK(vkCreateSemaphore(g_vk.dev, &si, NULL, &s_render_done[s_image]));
    }
    VkSemaphore waits[VK_FRAME_EXTRA_WAITS + 1];
    VkPipelineStageFlags stages[VK_FRAME_EXTRA_WAITS + 1];
    uint32_t n = 0;
    for (uint32_t i = 0; i < s_wait_count; i++) waits[n++] = s_waits[i];
    waits[n++] = s->acquired;
    // No command of this frame starts before all the semaphores are signalled, whichever stage
    // first touches what they guard.
    for (uint32_t i = 0; i < n; i++) stages[i] = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.waitSemaphoreCount = n;
    si.pWaitSemaphores = waits;
    si.pWaitDstStageMask = stages;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    si.signalSemaphoreCount = 1;
    si.pSignalSemaphores = &s_render_done[s_image];
    // Vulkan allows one thread at a time on a queue. The lock covers both submit and present, and
    // on a failed submit it is released before VK_CHECK handles the error.
    vk_queue_lock();
    VkResult sr = vkQueueSubmit(g_vk.queue, 1, &si, s->fence);
    if (sr != VK_SUCCESS) {
        vk_queue_unlock();
        VK_CHECK(sr);
    }
    s->in_flight = 1;
    VkPresentInfoKHR pi = {VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    pi.waitSemaphoreCount = 1;
    pi.pWaitSemaphores = &s_render_done[s_image];
    pi.swapchainCount = 1;
    pi.pSwapchains = &g_vk.swapchain;
    pi.pImageIndices = &s_image;
    uint64_t start = plat_now_ns();
    VkResult pr = vkQueuePresentKHR(g_vk.queue, &pi);
    g_blocked_ns += plat_now_ns() - start;
    vk_queue_unlock();
    // A suboptimal present did show the picture; the rebuild is for the frames that follow.
    if (pr == VK_SUBOPTIMAL_KHR || pr == VK_ERROR_OUT_OF_DATE_KHR) rebuild();
    if (!png_path) return;

    // The copy has reached the buffer once the fence is signalled. The fence isn't reset here and
    // in_flight stays 1, so the slot's next use returns from its wait at once and resets both.
    VK_CHECK(vkWaitForFences(g_vk.dev, 1, &s->fence, VK_TRUE, UINT64_MAX));
    uint8_t *p = static_cast<uint8_t *>(shot.ptr);
    uint64_t pixels = (uint64_t)g_vk.width * g_vk.height;
    bool bgra = g_vk.format == VK_FORMAT_B8G8R8A8_UNORM || g_vk.format == VK_FORMAT_B8G8R8A8_SRGB;
    if (g_vk.hdr) vk_hdr_to_png(p, pixels);
    // PNG wants RGBA, so BGRA pixels swap their first and third bytes, and alpha is set to opaque
    // as the window shows it: bytes 10, 20, 30, 0 become 30, 20, 10, 255. HDR pixels were already
    // converted by vk_hdr_to_png.
    for (uint64_t i = 0; i < pixels && !g_vk.hdr; i++) {
        if (bgra) {
            uint8_t t = p[4 * i];
            p[4 * i] = p[4 * i + 2];
            p[4 * i + 2] = t;
        }
        p[4 * i + 3] = 255;
    }
    vk_save_png(png_path, p, g_vk.width, g_vk.height);
    vk_host_buffer_free(&shot);
}

// ---- PNG ------------------------------------------------------------------------------------

bool vk_save_png(const char *path, const uint8_t *rgba, uint32_t width, uint32_t height) {
    // The width limit keeps the row stride within an int: 536,870,911 * 4 = 2,147,483,644.
    if (!path || !rgba || width == 0 || height == 0 || width > 0x7FFFFFFFu / 4) {
        rt_log("[vk] saving %s failed: %s\n", path ? path : "(null)", "no picture");
        return false;
    }
    if (!stbi_write_png(path, (int)width, (int)height, 4, rgba, (int)(width * 4))) {
        rt_log("[vk] saving %s failed: %s\n", path, strerror(errno));
        return false;
    }
    rt_log("[vk] saved %s (%ux%u)\n", path, width, height);
    return true;
}

// ---- Window and loop --------------------------------------------------------------------------

namespace {

// The status glibc's on_exit passes is kept: a failing exit stays a failure.
void exit_hook(int status, void *) {
    // An exit before the device was created has no GPU work to wait for and no cache to save.
    if (g_vk.dev) {
        vk_idle();
        vk_pipeline_cache_save();
    }
    log_finish("the program ended");
    fflush(stdout);
    fflush(stderr);
    plat_kill_children();
    // Ends the process without running the remaining exit handlers or static destructors. It
    // doesn't flush stdio either, hence the two flushes above.
    _exit(status);
}

bool scripted_run() {
    // When defined, this variable decides alone: 0 gives false even if VXRECOMP_INPUT is set, and
    // 1 gives true with none of the others present.
    if (env_defined("VXRECOMP_NO_USER_INPUT")) return env_int("VXRECOMP_NO_USER_INPUT", 0) != 0;
    return env_defined("VXRECOMP_INPUT") || env_defined("VXRECOMP_HOST_INPUT") || env_defined("VXRECOMP_BIND_TEST");
}

} // namespace

void ui_window_exit(void) {
    // Once a window exists this call doesn't return, as exit_hook ends the process with status 0.
    if (!s_window) return;
    exit_hook(0, nullptr);
}

// The order matters: settings come before the hints that depend on them, hints before SDL_Init,
// the window before the instance whose extensions it names, and the surface before the GPU that is
// chosen for it.
void ui_window_init(void) {
    if (s_window) return;
    on_exit(exit_hook, nullptr);
    SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
    settings_load();
    ra_start();
    if (g_settings.steam_controller_direct) SDL_SetHint("SDL_JOYSTICK_HIDAPI_STEAM", "1");
    Uint32 systems = SDL_INIT_VIDEO;
    if (!input_leave_pads()) systems |= SDL_INIT_GAMECONTROLLER;
    if (SDL_Init(systems) != 0) {
        rt_log("FATAL: SDL_Init: %s\n", SDL_GetError());
        rt_fatal_trace();
    }
    int w = 1280, h = 720;
    const char *size = env_text("VXRECOMP_WINDOW");
    if (size) {
        int sw = 0, sh = 0;
        // "1920x1080" is taken as it stands; "0x720" or a side above 16384 falls back to 1280x720
        // with a log line.
        if (sscanf(size, "%dx%d", &sw, &sh) == 2 && sw > 0 && sh > 0 && sw <= 16384 && sh <= 16384) {
            w = sw;
            h = sh;
        } else {
            rt_log("[window] VXRECOMP_WINDOW=%s is not WIDTHxHEIGHT; using 1280x720\n", size);
        }
    }
    // SDL2 names it the other way round: not activated when shown.
    if (scripted_run()) SDL_SetHint(SDL_HINT_WINDOW_NO_ACTIVATION_WHEN_SHOWN, "1");
    bool hidden = env_defined("VXRECOMP_HIDDEN");
    Uint32 flags = SDL_WINDOW_VULKAN | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_RESIZABLE;
    if (hidden) flags |= SDL_WINDOW_HIDDEN;
    SDL_Window *window = SDL_CreateWindow("Quillrun2", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, w, h, flags);
    if (!window) {
        rt_log("FATAL: SDL_CreateWindow: %s\n", SDL_GetError());
        rt_fatal_trace();
    }
    rt_window_icon(window);
    // An explicit size or a hidden window takes precedence over the fullscreen setting.
    if (g_settings.fullscreen && !size && !hidden) SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN_DESKTOP);

    unsigned n = 0;
    const char *names[16];
    // With a null array this call just counts; the second one takes n as the room in names and
    // fills it.
    SDL_Vulkan_GetInstanceExtensions(window, &n, nullptr);
    if (n > 16) n = 16;
    SDL_Vulkan_GetInstanceExtensions(window, &n, names);
    vk_create_instance(names, n);
    if (!SDL_Vulkan_CreateSurface(window, g_vk.instance, &g_vk.surface)) {
        rt_log("FATAL: SDL_Vulkan_CreateSurface: %s\n", SDL_GetError());
        rt_fatal_trace();
    }
    vk_choose_gpu(g_vk.surface);
    vk_create_device();
    vk_pipeline_cache_init();
    // Set before build_swapchain because pixel_size reads it: on a surface that leaves the size to
    // the swapchain, a null window would give 0x0 and no swapchain would be built.
    s_window = window;
    build_swapchain();
    vk_pipeline_saver_start();
}

SDL_Window *ui_window(void) { return s_window; }

// Sleeps a millisecond between checks. Calling it on the thread that is to run ui_run would wait
// for ever, since that thread sets the flag.
void backend_init(void) {
    while (!s_ready.load()) usleep(1000);
}

void ui_run(void) {
    ui_window_init();
    // The atomic write also publishes what ui_window_init stored: a thread that sees true in
    // backend_init sees the finished window and device as well.
    s_ready.exchange(true);
    int slow = 0;
    for (;;) {
        SDL_Event e;
        uint64_t start = plat_now_ns();
        // The 16 ms limit keeps the calls at the end of the loop running about 60 times a second
        // when no events come.
        int got = SDL_WaitEventTimeout(&e, 16);
        uint64_t ms = (plat_now_ns() - start) / 1000000;
        // A wait of at most 16 ms was asked for, so more than 100 ms means the thread was held up.
        // Logging stops after 40 such lines.
        if (ms > 100 && slow < 40) {
            slow++;
            rt_log("[slow] event loop: SDL took %llu ms to give the next event\n", (unsigned long long)ms);
        }
        // At most 256 events are handled in a row, so a flood of them can't starve the rumble,
        // menu and mouse calls below.
        for (int handled = 0; got && handled < 256; handled++) {
            if (e.type == SDL_QUIT) {
                rt_log("window closed\n");
                // Runs exit_hook through on_exit, which saves the pipeline cache and ends the
                // process.
                exit(0);
            }
            if (e.type == SDL_WINDOWEVENT &&
                (e.window.event == SDL_WINDOWEVENT_FOCUS_GAINED || e.window.event == SDL_WINDOWEVENT_FOCUS_LOST))
                rt_log("[window] focus %s (frame %llu)\n",
                       e.window.event == SDL_WINDOWEVENT_FOCUS_GAINED ? "gained" : "lost",
                       (unsigned long long)renderer_present_count());
            // Quit and focus events are dealt with before this check, so a window whose input is
            // blocked can still be closed. The menu gets each remaining event first, and the
            // game's input sees those the menu didn't take.
            if (!input_user_blocked(&e)) {
                input_pointer_event(&e);
                if (!menu_handle_event(&e)) input_handle_event(&e);
            }
            // After the 256th event nothing more is polled: an event fetched then would be
            // overwritten by the next wait and lost.
            if (handled + 1 < 256) got = SDL_PollEvent(&e);
        }
        input_rumble_pump();
        menu_apply_window_requests(s_window);
        input_mouse_frame(s_window);
    }
}
