// The late list: an unordered array under its own mutex. Entries are stamped with
// the present count at retirement; any guest thread retires, the render thread sweeps.
#include "vk/between.h"

#include "vk/device.h"
#include "vk/present.h"

#include "crash.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

struct LateEntry {
    VkImage image;
    VkDeviceMemory memory; // freed, not just remembered
    VkImageView view;
    VkFramebuffer framebuffer;
    VkDeviceMemory bound; // the image's memory, which must outlive it
    uint64_t stamp;
};

std::mutex g_late_lock;
LateEntry *g_late = nullptr;
uint32_t g_late_count = 0, g_late_room = 0;

void add(const LateEntry &e) {
    if (!e.image && !e.memory && !e.view && !e.framebuffer) return;
    std::lock_guard guard(g_late_lock);
    if (g_late_count == g_late_room) {
        uint32_t more = g_late_room ? g_late_room * 2 : 64;
        LateEntry *bigger = static_cast<LateEntry *>(realloc(g_late, (size_t)more * sizeof(LateEntry)));
        if (!bigger) {
            fputs("FATAL: out of memory\n", stderr);
            rt_fatal_trace();
        }
        g_late = bigger;
        g_late_room = more;
    }
    g_late[g_late_count++] = e;
}

} // namespace

void between_late(VkImage image, VkImageView view, VkFramebuffer framebuffer) {
    add({image, VK_NULL_HANDLE, view, framebuffer, VK_NULL_HANDLE, renderer_present_count()});
}

void between_late_image(VkImage image, VkDeviceMemory bound) {
    add({image, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, bound, renderer_present_count()});
}

bool between_late_memory(VkDeviceMemory memory) {
    if (!memory) return false;
    bool waits = false;
    {
        std::lock_guard guard(g_late_lock);
        for (uint32_t i = 0; i < g_late_count && !waits; i++) waits = g_late[i].image && g_late[i].bound == memory;
    }
    // Stamped no earlier than the image, so it is never due before it.
    if (waits) add({VK_NULL_HANDLE, memory, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, renderer_present_count()});
    return waits;
}

void between_sweep(void) { between_sweep_at(renderer_present_count()); }

void between_sweep_at(uint64_t present_count) {
    std::lock_guard guard(g_late_lock);
    // Objects in the first pass, memory in the second: an image and its memory due
    // at the same present go in that order.
    for (int pass = 0; pass < 2; pass++)
        for (uint32_t i = 0; i < g_late_count;) {
            LateEntry &e = g_late[i];
            bool memory_only = e.memory && !e.image && !e.view && !e.framebuffer;
            if (e.stamp + BETWEEN_LATE_PRESENTS > present_count || memory_only != (pass == 1)) {
                i++;
                continue;
            }
            if (e.framebuffer) vkDestroyFramebuffer(g_vk.dev, e.framebuffer, nullptr);
            if (e.view) vkDestroyImageView(g_vk.dev, e.view, nullptr);
            if (e.image) vkDestroyImage(g_vk.dev, e.image, nullptr);
            if (e.memory) vkFreeMemory(g_vk.dev, e.memory, nullptr);
            e = g_late[--g_late_count];
        }
}

uint32_t between_late_count(void) {
    std::lock_guard guard(g_late_lock);
    return g_late_count;
}

void between_image_gone(GuestImage *image) {
    if (!image || (!image->shadow && !image->shadow_mem)) return;
    add({image->shadow, image->shadow_mem, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, renderer_present_count()});
    image->shadow = VK_NULL_HANDLE;
    image->shadow_mem = VK_NULL_HANDLE;
}

void between_view_gone(GuestImageView *view) {
    if (!view || !view->shadow) return;
    between_late(VK_NULL_HANDLE, view->shadow, VK_NULL_HANDLE);
    view->shadow = VK_NULL_HANDLE;
}

void between_framebuffer_gone(GuestFramebuffer *framebuffer) {
    if (!framebuffer || !framebuffer->shadow) return;
    between_late(VK_NULL_HANDLE, VK_NULL_HANDLE, framebuffer->shadow);
    framebuffer->shadow = VK_NULL_HANDLE;
}
