/* The game's Vulkan calls served by host code. The set-up calls (the loader's
 * lookups, instance, physical device, device, queue, command pools, the console's
 * surface) answer with the host's own objects; only the surface is made up. The
 * handlers are host replacements registered by guest symbol. */
#ifndef QUILL_VK_GUEST_H
#define QUILL_VK_GUEST_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The game's surface: "SURFACE" from the highest byte down, then 0x01. */
#define VK_GUEST_SURFACE 0x5355524641434501ull

/* VXRECOMP_VK_TRACE, read once (0 when unset); at 2 or more every handler logs its call. */
int vk_trace_level(void);
/* Vulkan's count rule over `total` elements: without an array the count becomes the
 * total; with one, min(count, total) are to be copied (*copy) and the count becomes
 * that. VK_INCOMPLETE when the array was too small, else VK_SUCCESS. */
uint32_t vk_count_rule(uint32_t total, uint32_t *count, bool has_array, uint32_t *copy);

#ifdef __cplusplus
}
#endif
#endif
