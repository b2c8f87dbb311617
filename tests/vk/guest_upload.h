// Guest records for the upload hooks' tests: a linear RGBA8 source image holding a
// picture in host-visible memory the guest mapped, and an optimal destination image
// (GENERAL layout) that uploads can land in. Needs the device (vk_headless_init); shared by the tests and
// the benchmarks.
#pragma once

#include "vk/device.h"
#include "vk/guest_map.h"

#include "image_info.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Any failure here ends the test binary or benchmark at once (a broken device).
inline void guest_upload_ok(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "guest upload set-up failed: %s\n", what);
        abort();
    }
}

// `src` and `memory` are filed under their own Vulkan handles, so they are found again through
// `src->image` and `src->memory`; `dst` is filed under `dst_handle`, which is not its image's
// handle.
struct GuestUpload {
    GuestMemory *memory = nullptr;
    GuestImage *src = nullptr, *dst = nullptr;
    uint64_t dst_handle = 0;
};

// Creates the image, gives it memory of its own and binds it `extra` bytes in; the caller gets the
// memory through `mem`.
inline VkImage guest_upload_image(uint32_t w, uint32_t h, bool linear, VkDeviceMemory *mem, uint64_t extra) {
    VkImageCreateInfo ii = image_info_2d(
        VK_FORMAT_R8G8B8A8_UNORM, w, h,
        linear ? VK_IMAGE_USAGE_TRANSFER_SRC_BIT : VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
        linear ? VK_IMAGE_TILING_LINEAR : VK_IMAGE_TILING_OPTIMAL);
    // PREINITIALIZED keeps texels the host writes before the first layout transition; from
    // UNDEFINED the driver may discard them.
    ii.initialLayout = linear ? VK_IMAGE_LAYOUT_PREINITIALIZED : VK_IMAGE_LAYOUT_UNDEFINED;
    VkImage img = VK_NULL_HANDLE;
    guest_upload_ok(vkCreateImage(g_vk.dev, &ii, NULL, &img) == VK_SUCCESS, "vkCreateImage");
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(g_vk.dev, img, &req);
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    // The image starts `extra` bytes in, so the allocation grows by as much to hold its end.
    ai.allocationSize = req.size + extra;
    ai.memoryTypeIndex = (uint32_t)vk_mem_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, 0);
    guest_upload_ok(vkAllocateMemory(g_vk.dev, &ai, NULL, mem) == VK_SUCCESS, "vkAllocateMemory");
    // Vulkan wants this offset to be a multiple of `req.alignment`, which limits the values
    // `extra` can take.
    guest_upload_ok(vkBindImageMemory(g_vk.dev, img, *mem, extra) == VK_SUCCESS, "vkBindImageMemory");
    return img;
}

// The source is bound 256 bytes into its memory; `mapped_size` 0 maps all of it.
inline GuestUpload guest_upload_make(const std::vector<uint8_t> &px, uint32_t w, uint32_t h, uint64_t mapped_size = 0) {
    // One counter for the whole program, as the function is inline; it is raised before use, so
    // the first destination gets 0x7E570001.
    static uint64_t next_handle = 0x7E570000;
    GuestUpload u;
    VkDeviceMemory mem;
    VkImage img = guest_upload_image(w, h, true, &mem, 256);
    void *ptr = nullptr;
    // Mapped from the memory's start, so `ptr` is 256 bytes before the image.
    guest_upload_ok(vkMapMemory(g_vk.dev, mem, 0, VK_WHOLE_SIZE, 0, &ptr) == VK_SUCCESS, "vkMapMemory");
    VkImageSubresource sub = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
    VkSubresourceLayout layout;
    vkGetImageSubresourceLayout(g_vk.dev, img, &sub, &layout);
    // `px` is tightly packed but the driver picks the row pitch: with w = 3 and a pitch of 64, row
    // 2 is read from byte 24 and written 128 bytes past the image's first texel.
    for (uint32_t y = 0; y < h; y++)
        memcpy((uint8_t *)ptr + 256 + layout.offset + y * layout.rowPitch, &px[(size_t)y * w * 4], (size_t)w * 4);
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(g_vk.dev, img, &req);
    u.memory = (GuestMemory *)vk_guest_record_new(GUEST_KIND_MEMORY, sizeof(GuestMemory));
    // `mapped_size` changes only what the record says; the Vulkan mapping still covers everything.
    u.memory->ptr = ptr, u.memory->offset = 0, u.memory->size = mapped_size ? mapped_size : req.size + 256;
    vk_guest_put_record((uint64_t)mem, u.memory);
    u.src = (GuestImage *)vk_guest_record_new(GUEST_KIND_IMAGE, sizeof(GuestImage));
    u.src->image = img, u.src->format = VK_FORMAT_R8G8B8A8_UNORM, u.src->width = w, u.src->height = h;
    // `memory_offset` has to equal the bind offset and the 256 in the row copy above.
    u.src->linear = 1, u.src->memory = mem, u.src->memory_offset = 256;
    vk_guest_put_record((uint64_t)img, u.src);

    VkDeviceMemory dmem;
    VkImage dimg = guest_upload_image(w, h, false, &dmem, 0);
    VkCommandBuffer cb = vk_once_begin();
    vk_image_barrier(cb, dimg, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
    vk_once_end(cb);
    u.dst = (GuestImage *)vk_guest_record_new(GUEST_KIND_IMAGE, sizeof(GuestImage));
    u.dst->image = dimg, u.dst->format = VK_FORMAT_R8G8B8A8_UNORM, u.dst->width = w, u.dst->height = h;
    u.dst->memory = dmem;
    u.dst_handle = ++next_handle;
    vk_guest_put_record(u.dst_handle, u.dst);
    return u;
}

// Level `level` of an image in GENERAL layout, read back.
inline std::vector<uint8_t> guest_upload_read(VkImage image, uint32_t w, uint32_t h, uint32_t level = 0) {
    // `w` and `h` are the size of `level` itself: level 1 of a 64x64 image is read with 32, 32.
    HostBuffer hb;
    vk_host_buffer(&hb, (uint64_t)w * h * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, false);
    VkCommandBuffer cb = vk_once_begin();
    VkBufferImageCopy r = {};
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, 1};
    r.imageExtent = {w, h, 1};
    vkCmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_GENERAL, hb.buf, 1, &r);
    vk_once_end(cb);
    // Copied out before the buffer is freed; the GPU copy must have finished by the time
    // `vk_once_end` returns.
    std::vector<uint8_t> out((uint8_t *)hb.ptr, (uint8_t *)hb.ptr + (size_t)w * h * 4);
    vk_host_buffer_free(&hb);
    return out;
}

inline VkImageCopy guest_upload_whole(uint32_t w, uint32_t h) {
    VkImageCopy r = {};
    r.srcSubresource = r.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.extent = {w, h, 1};
    return r;
}
