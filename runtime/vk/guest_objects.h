/* The game's Vulkan object calls: fences and semaphores, memory (with the cached-type
 * choice and atom-aligned mappings), buffers, images with their format substitution
 * and deferred destruction, views, framebuffers, render passes, shader modules
 * through the shader fixes, pipelines on the host cache, layouts, descriptor sets,
 * submissions and fence waits. Guest handles are host handles; the records of the
 * handle map are kept on the way. The choices are plain functions, tested alone. */
#ifndef QUILL_VK_GUEST_OBJECTS_H
#define QUILL_VK_GUEST_OBJECTS_H

#include <stdbool.h>
#include <stdint.h>
#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Counters, atomic, only growing; read by the present statistics and crash note. */
extern uint32_t vk_shader_count;
extern uint32_t vk_pipeline_count;
extern uint64_t vk_build_ns_total;
extern uint64_t vk_mem_bytes;
extern uint32_t vk_mem_blocks;

/* The format the host uses for a guest format (D24S8 becomes D32S8 where the GPU
 * cannot render to it). */
VkFormat vk_guest_format(VkFormat format);
/* The decision behind it, for a GPU that can or cannot render D24S8. */
VkFormat vk_guest_format_for(VkFormat format, bool d24s8_renders);

/* The memory type to allocate for a guest's type: its HOST_CACHED twin when the guest
 * type is host-visible but neither device-local nor cached and a type with exactly
 * its flags plus HOST_CACHED is allowed by every probe (`allowed`: the memory bits of
 * buffers and of linear images, ANDed); else the guest's own. */
uint32_t vk_cached_type_for(const VkPhysicalDeviceMemoryProperties *props, uint32_t guest_type, uint32_t allowed);
/* The span a guest's mapping really covers: from `offset` lowered to the atom (so a
 * flushed range lowered to the atom never starts before the mapping) to its end raised
 * to the atom, or VK_WHOLE_SIZE where that reaches the block's end `alloc_size` (0
 * when unknown): a VK_WHOLE_SIZE flush needs one or the other. */
void vk_map_span(uint64_t offset, uint64_t size, uint64_t alloc_size, uint64_t atom, uint64_t *start,
                 uint64_t *mapped_size);
/* A flushed or invalidated range aligned to the atom: an offset or end off the atom
 * lowers the offset to it and makes the size VK_WHOLE_SIZE. */
void vk_flush_align(uint64_t *offset, uint64_t *size, uint64_t atom);
/* Counts one pipeline build of `ns`: true when it logs the slow-build line (over 100
 * ms, at most 60 times in the process). */
bool vk_slow_build_note(uint64_t ns);

#ifdef __cplusplus
}
#endif
#endif
