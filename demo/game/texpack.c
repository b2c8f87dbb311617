/* The demo's prompt texture: a 48x48 round button's picture, uploaded as the game
 * uploads its button prompts (a mapped linear image copied into an optimal one), which
 * the program knows by its size and pixels and redraws with its own button signs. The
 * optimal image is kept: the redraws land in it at the frames' presents. The frames'
 * textured square is the texture that the demo's texture pack replaces (frames.c). */
#include "quillgen.h"

#include "demo.h"
#include "demo_vk.h"

#include <vulkan/vulkan.h>

#define STEP 400
#define SIDE 48

static uint64_t g(const void *p) { return (uint64_t)(uintptr_t)p; }

void demo_prompt_steps(GuestCpu *cpu) {
    demo_vk_space_reset();
    demo_say(cpu, "demo: a prompt texture");
    uint64_t phys, queue;
    uint64_t dev = demo_vk_device(cpu, STEP + 1, &phys, &queue);
    VkPhysicalDeviceMemoryProperties *mp = demo_vk_space(sizeof *mp);
    demo_vk6(cpu, "vkGetPhysicalDeviceMemoryProperties", phys, g(mp), 0, 0, 0, 0);
    VkMemoryRequirements *req = demo_vk_space(sizeof *req);

    /* The button's pixels, written through the linear image's mapping, which stays mapped
     * as the game keeps its own: uploads are read from it. */
    uint64_t linear_mem, button_mem;
    uint64_t linear = demo_vk_bound_image(cpu, dev, mp, req, VK_IMAGE_TILING_LINEAR, VK_IMAGE_USAGE_TRANSFER_SRC_BIT, SIDE,
                                          2, STEP + 3, &linear_mem);
    VkSubresourceLayout *sl;
    uint8_t *texels = demo_vk_map_image(cpu, dev, linear, linear_mem, 4, STEP + 6, &sl);
    for (uint32_t y = 0; y < SIDE; y++)
        for (uint32_t x = 0; x < SIDE; x++) {
            uint8_t *t = texels + y * sl->rowPitch + 4 * x;
            t[0] = (uint8_t)(x * 5);
            t[1] = (uint8_t)(y * 5);
            t[2] = 0x80;
            t[3] = 0xFF;
        }
    uint64_t button = demo_vk_bound_image(cpu, dev, mp, req, VK_IMAGE_TILING_OPTIMAL,
                                          VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, SIDE, 5,
                                          STEP + 7, &button_mem);

    /* The upload: the linear image's barrier out of PREINITIALIZED, then the copy. */
    uint64_t cmd_pool;
    uint64_t cmd = demo_vk_command_buffer(cpu, dev, 0, 7, STEP + 10, &cmd_pool);
    demo_vk_begin_once(cpu, cmd, STEP + 12);
    demo_vk_preinitialized_barrier(cpu, cmd, linear, VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    X(6) = g(demo_vk_image_copy(SIDE)); /* the seventh argument */
    demo_vk_call(cpu, demo_vk_fn(cpu, "vkCmdCopyImage"), cmd, linear, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, button,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1);
    uint64_t fence = demo_vk_submit_once(cpu, dev, queue, 8, STEP + 13);
    demo_say(cpu, "demo: prompt texture uploaded");

    demo_vk_free_once(cpu, dev, cmd_pool, fence, 8);
    demo_vk6(cpu, "vkDestroyImage", dev, linear, 0, 0, 0, 0);
    demo_vk6(cpu, "vkFreeMemory", dev, linear_mem, 0, 0, 0, 0);
}
