/* The guest's Vulkan calls of the demo's objects and frames, shared by both. */
#ifndef DEMO_VK_H
#define DEMO_VK_H

#include "cpu.h"

#include <stdint.h>
#include <vulkan/vulkan.h>

/* The guest's Vulkan calls as the game makes them (vkobjects.c): zeroed guest memory
 * handed out in order (reset starts again at its beginning), 8-byte result slots, a
 * function looked up through the loader, and a call with up to six arguments (x0 back). */
void *demo_vk_space(uint64_t bytes);
void demo_vk_space_reset(void);
uint64_t demo_vk_out(int slot);
uint64_t demo_vk_result(int slot);
uint64_t demo_vk_fn(GuestCpu *cpu, const char *name);
uint64_t demo_vk_call(GuestCpu *cpu, uint64_t fn, uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e,
                      uint64_t f);
uint64_t demo_vk6(GuestCpu *cpu, const char *name, uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e,
                  uint64_t f);
/* A call of up to four arguments that must return VK_SUCCESS, else a brk naming `step`. */
#define demo_vk_ok(cpu, name, a, b, c, d, step) \
    demo_check(cpu, (uint32_t)demo_vk6(cpu, name, a, b, c, d, 0, 0) == VK_SUCCESS, step)
/* The graphics start's device again (the loader gives the same one), its handle via
 * slot 0 and its queue, when `queue`, via slot 1; steps `step` and `step + 1`. */
uint64_t demo_vk_device(GuestCpu *cpu, uint32_t step, uint64_t *phys, uint64_t *queue);
/* A command pool with `flags` (its handle via `slot`) and one command buffer of it (via
 * `slot + 1`, where a submission reads it); steps `step` and `step + 1`. */
uint64_t demo_vk_command_buffer(GuestCpu *cpu, uint64_t dev, VkCommandPoolCreateFlags flags, int slot, uint32_t step,
                                uint64_t *pool);
/* A fence, its handle via `slot`. */
uint64_t demo_vk_fence(GuestCpu *cpu, uint64_t dev, int slot, uint32_t step);
/* A one-time submission of the command buffer at `slot`: begun (`step`); ended, submitted
 * with a new fence (via `slot + 1`) and waited for (`step` to `step + 3`), the fence
 * returned; and its objects destroyed. */
void demo_vk_begin_once(GuestCpu *cpu, uint64_t cmd, uint32_t step);
uint64_t demo_vk_submit_once(GuestCpu *cpu, uint64_t dev, uint64_t queue, int slot, uint32_t step);
void demo_vk_free_once(GuestCpu *cpu, uint64_t dev, uint64_t pool, uint64_t fence, int slot);
/* Memory of a type with `want` for `req`; a square R8G8B8A8_UNORM image of `size` bound
 * to memory of its own (a linear one host-written: PREINITIALIZED in host-visible memory;
 * an optimal one UNDEFINED in device-local memory), its requirements read into `req`,
 * the memory's handle via `slot + 1` (steps `step` to `step + 2`); a 2D view of `format`;
 * each handle via `slot`. */
uint64_t demo_vk_allocate(GuestCpu *cpu, uint64_t dev, const VkPhysicalDeviceMemoryProperties *mp,
                          const VkMemoryRequirements *req, uint32_t want, int slot, uint32_t step);
uint64_t demo_vk_bound_image(GuestCpu *cpu, uint64_t dev, const VkPhysicalDeviceMemoryProperties *mp,
                             VkMemoryRequirements *req, VkImageTiling tiling, VkImageUsageFlags usage, uint32_t size,
                             int slot, uint32_t step, uint64_t *memory);
uint64_t demo_vk_view(GuestCpu *cpu, uint64_t dev, uint64_t img, VkFormat format, int slot, uint32_t step);
/* A linear image's memory mapped (the address via `slot`), at its first texel; its
 * subresource layout in `*layout`. */
uint8_t *demo_vk_map_image(GuestCpu *cpu, uint64_t dev, uint64_t image, uint64_t memory, int slot, uint32_t step,
                           VkSubresourceLayout **layout);
/* The one region of a copy between two square images of `size`. */
VkImageCopy *demo_vk_image_copy(uint32_t size);
/* The guest's own barrier of a host-written linear image out of PREINITIALIZED into
 * GENERAL, from the host stage to `stage` (its arguments past the eighth on the stack). */
void demo_vk_preinitialized_barrier(GuestCpu *cpu, uint64_t cmd, uint64_t linear, uint32_t access, uint32_t stage);
/* A render pass of one colour attachment as `att` describes it, its one subpass using it
 * in `layout`; a framebuffer of `pass` on one view; a descriptor set layout of one
 * binding of one `type` descriptor for `stages`; each handle via `slot`. */
uint64_t demo_vk_render_pass(GuestCpu *cpu, uint64_t dev, const VkAttachmentDescription *att, VkImageLayout layout,
                             int slot, uint32_t step);
uint64_t demo_vk_framebuffer(GuestCpu *cpu, uint64_t dev, uint64_t pass, uint64_t view, uint32_t width, uint32_t height,
                             int slot, uint32_t step);
uint64_t demo_vk_set_layout(GuestCpu *cpu, uint64_t dev, VkDescriptorType type, VkShaderStageFlags stages, int slot,
                            uint32_t step);
/* What the demo's graphics pipelines differ in: their shaders, layout and pass; one
 * vertex binding of `stride` bytes with one attribute of `format` at location 0 (stride 0:
 * no vertex input); a square viewport and scissor of `extent` pixels (0: both dynamic);
 * the one attachment's blend. */
struct DemoPipeline {
    uint64_t vs, fs, layout, pass;
    uint32_t stride;
    VkFormat format;
    uint32_t extent;
    const VkPipelineColorBlendAttachmentState *blend;
};
/* A graphics pipeline of triangle lists with both stages' entry "main"; its handle via `slot`. */
uint64_t demo_vk_pipeline(GuestCpu *cpu, uint64_t dev, const struct DemoPipeline *p, int slot, uint32_t step);
/* A shader module made from SPIR-V copied into guest memory; its handle via `slot`. */
uint64_t demo_vk_shader(GuestCpu *cpu, uint64_t dev, const uint32_t *code, uint32_t bytes, int slot, uint32_t step);
#endif
