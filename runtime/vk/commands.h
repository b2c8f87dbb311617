/* The game's command recording: render passes rebuilt so that every attachment starts
 * and ends in GENERAL and is stored (with a LOAD twin to begin again after a split),
 * copies, barriers and query resets moved out of a pass, scaled framebuffers, areas,
 * viewports and scissors, GENERAL layouts in barriers, copies and descriptors, draw
 * hiding and the frame dump. The rules are plain functions, tested alone. */
#ifndef QUILL_VK_COMMANDS_H
#define QUILL_VK_COMMANDS_H

#include <stdbool.h>
#include <stdint.h>
#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Image barriers go to the host in batches of at most this many. */
#define VK_BARRIER_BATCH 32

/* One barrier from all commands to all commands: memory writes made visible to every
 * later read and write. */
void vk_full_barrier(VkCommandBuffer cb);
/* The rectangle scaled so that rectangles that touch still touch: both edges scaled
 * and rounded, the extent their difference; unchanged at factors 1 and 1. */
VkRect2D vk_scaled_rect(VkRect2D rect, float sx, float sy);
/* Render passes begun and split since the start. */
void vk_guest_cmd_stats(uint64_t *passes, uint64_t *splits);

/* Draw hiding (VXRECOMP_VK_HIDE "F:N[:L]"): whether draw k of the frame `present` is
 * hidden. A step N of 0 hides nothing. */
typedef struct VkHideRule {
    int64_t frame, step, last;
    bool on;
} VkHideRule;
VkHideRule vk_hide_parse(const char *text);
bool vk_hide_draw(const VkHideRule *rule, uint64_t present, uint32_t k);

/* How `count` image barriers split into host calls: the sizes to `sizes` (room for
 * `room`), the number of calls returned (1 with no image barrier). */
uint32_t vk_barrier_batches(uint32_t count, uint32_t *sizes, uint32_t room);

#ifdef __cplusplus
}
#endif
#endif
