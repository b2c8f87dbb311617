/* The demo's frames, drawn as the game draws them: the game's swapchain of three
 * 1920x1080 sRGB images, and each frame a render pass that clears the acquired image
 * and draws its four quadrants (red, green, blue, white) with a push-constant colour,
 * a black diagonal quad one pixel wide across the left half, a 64x64 textured square
 * that moves 8 pixels a frame along the centre row (its texture uploaded from a mapped
 * linear image with vkCmdCopyImage at the first frame), and last a square of the world
 * with the same texture, drawn as the game's renderer draws its models (positions in a
 * vertex buffer, its model-view matrix in a transform block, a perspective projection in
 * the push constants), that moves 100 pixels a frame along a band near the bottom, so
 * that pictures generated between frames have motion to follow;
 * submitted with a fence and presented, the controller read once a frame; 300 frames,
 * then the process ends. */
#include "quillgen.h"

#include "demo.h"
#include "demo_vk.h"

#include "demo_shaders.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <vulkan/vulkan.h>

#define STEP 300
#define FRAMES 300
#define STAR_FRAME 60 /* a second in: the achievements have judged the file as loaded */
#define WIDTH 1920
#define HEIGHT 1080

static uint64_t g(const void *p) { return (uint64_t)(uintptr_t)p; }

/* A pipeline of the pass with dynamic viewport and scissor: the flat-colour one with the
 * whole viewport's or the thin quad's vertex shader, or the world's with positions (three
 * floats a vertex, at location 0 of binding 0). */
static uint64_t make_pipeline(GuestCpu *cpu, uint64_t dev, uint64_t pass, uint64_t layout, const uint32_t *vert,
                              uint32_t vert_size, const uint32_t *frag, uint32_t frag_size, int positions) {
    uint64_t vs = demo_vk_shader(cpu, dev, vert, vert_size, 10, STEP + 10);
    uint64_t fs = demo_vk_shader(cpu, dev, frag, frag_size, 11, STEP + 11);
    static const VkPipelineColorBlendAttachmentState written = {.colorWriteMask = 0xF};
    const struct DemoPipeline p = {vs, fs, layout, pass, positions ? 12 : 0, VK_FORMAT_R32G32B32_SFLOAT, 0, &written};
    uint64_t pipe = demo_vk_pipeline(cpu, dev, &p, 12, STEP + 12);
    demo_vk6(cpu, "vkDestroyShaderModule", dev, vs, 0, 0, 0, 0);
    demo_vk6(cpu, "vkDestroyShaderModule", dev, fs, 0, 0, 0, 0);
    return pipe;
}

/* A set of `*layout` from a pool of its own that holds one descriptor of `type`; the
 * set's handle in guest memory. */
static uint64_t *one_set(GuestCpu *cpu, uint64_t dev, VkDescriptorType type, const uint64_t *layout, uint32_t step) {
    VkDescriptorPoolSize *ps = demo_vk_space(sizeof *ps);
    ps->type = type;
    ps->descriptorCount = 1;
    VkDescriptorPoolCreateInfo *dpi = demo_vk_space(sizeof *dpi);
    dpi->sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    dpi->maxSets = 1;
    dpi->poolSizeCount = 1;
    dpi->pPoolSizes = ps;
    demo_vk_ok(cpu, "vkCreateDescriptorPool", dev, g(dpi), 0, demo_vk_out(13), step);
    VkDescriptorSetAllocateInfo *dai = demo_vk_space(sizeof *dai);
    dai->sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    dai->descriptorPool = (VkDescriptorPool)(uintptr_t)demo_vk_result(13);
    dai->descriptorSetCount = 1;
    dai->pSetLayouts = (const VkDescriptorSetLayout *)layout;
    uint64_t *set = demo_vk_space(8);
    demo_vk_ok(cpu, "vkAllocateDescriptorSets", dev, g(dai), g(set), 0, step + 1);
    return set;
}

/* A pipeline layout of `count` set layouts and one push-constant range. */
static uint64_t pipeline_layout(GuestCpu *cpu, uint64_t dev, uint32_t count, const uint64_t *layouts,
                                VkShaderStageFlags stages, uint32_t offset, uint32_t size, uint32_t step) {
    VkPushConstantRange *range = demo_vk_space(sizeof *range);
    range->stageFlags = stages;
    range->offset = offset;
    range->size = size;
    VkPipelineLayoutCreateInfo *li = demo_vk_space(sizeof *li);
    li->sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    li->setLayoutCount = count;
    li->pSetLayouts = (const VkDescriptorSetLayout *)layouts;
    li->pushConstantRangeCount = 1;
    li->pPushConstantRanges = range;
    demo_vk_ok(cpu, "vkCreatePipelineLayout", dev, g(li), 0, demo_vk_out(6), step);
    return demo_vk_result(6);
}

/* The world's square: its place is its model-view matrix's translation, in the
 * picture's pixels (world.vert's projection makes it so). Its band lies below every
 * place the other draws are looked at. */
#define WORLD_Y 990
#define WORLD_STEP 100 /* pixels a frame */
#define WORLD_WRAP 1800

/* Its objects: one mapped buffer with the positions (bytes 0 to 47), the 16-bit indices
 * (64 to 75) and the transform block (256 to 511); the block's set; a pipeline layout of
 * four sets (the texture's at 0, the block's at 3) with the projection's push constants
 * at bytes 48 to 111; the pipeline. What the calls read lies in guest memory. */
struct World {
    uint64_t layout, pipe;
    uint64_t *buffer;  /* one handle, for vkCmdBindVertexBuffers */
    uint64_t *offset;  /* 0 */
    uint64_t *set;     /* the block's set */
    float *transform;  /* the block's first matrix, through the mapping */
    float *projection; /* 16 floats, column-major */
};

static void world_objects(GuestCpu *cpu, uint64_t dev, uint64_t pass, const VkPhysicalDeviceMemoryProperties *mp,
                          VkMemoryRequirements *req, uint64_t texture_layout, struct World *w) {
    VkBufferCreateInfo *bi = demo_vk_space(sizeof *bi);
    bi->sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi->size = 512;
    bi->usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
    demo_vk_ok(cpu, "vkCreateBuffer", dev, g(bi), 0, demo_vk_out(3), STEP + 50);
    w->buffer = demo_vk_space(8);
    *w->buffer = demo_vk_result(3);
    w->offset = demo_vk_space(8);
    demo_vk6(cpu, "vkGetBufferMemoryRequirements", dev, *w->buffer, g(req), 0, 0, 0);
    uint64_t mem = demo_vk_allocate(cpu, dev, mp, req,
                                    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, 4,
                                    STEP + 51);
    demo_vk_ok(cpu, "vkBindBufferMemory", dev, *w->buffer, mem, 0, STEP + 52);
    demo_check(cpu, (uint32_t)demo_vk6(cpu, "vkMapMemory", dev, mem, 0, VK_WHOLE_SIZE, 0, demo_vk_out(5)) == VK_SUCCESS,
               STEP + 53);
    uint8_t *bytes = (uint8_t *)(uintptr_t)demo_vk_result(5);
    static const float corners[12] = {0, 0, 0, 64, 0, 0, 0, 64, 0, 64, 64, 0};
    static const uint16_t indices[6] = {0, 1, 2, 1, 3, 2};
    static const float model_view[12] = {1, 0, 0, 0, 0, 1, 0, WORLD_Y, 0, 0, 1, -1};
    memcpy(bytes, corners, sizeof corners);
    memcpy(bytes + 64, indices, sizeof indices);
    w->transform = (float *)(bytes + 256);
    memcpy(w->transform, model_view, sizeof model_view);

    VkDescriptorSetLayoutCreateInfo *empty = demo_vk_space(sizeof *empty);
    empty->sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    demo_vk_ok(cpu, "vkCreateDescriptorSetLayout", dev, g(empty), 0, demo_vk_out(6), STEP + 54);
    uint64_t *layouts = demo_vk_space(4 * 8);
    layouts[0] = texture_layout;
    layouts[1] = layouts[2] = demo_vk_result(6); /* sets 1 and 2: nothing the square uses */
    layouts[3] = demo_vk_set_layout(cpu, dev, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_SHADER_STAGE_VERTEX_BIT, 6, STEP + 55);
    w->set = one_set(cpu, dev, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, layouts + 3, STEP + 56);
    VkDescriptorBufferInfo *info = demo_vk_space(sizeof *info);
    info->buffer = (VkBuffer)(uintptr_t)*w->buffer;
    info->offset = 256;
    info->range = 256;
    VkWriteDescriptorSet *wr = demo_vk_space(sizeof *wr);
    wr->sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    wr->dstSet = (VkDescriptorSet)(uintptr_t)*w->set;
    wr->descriptorCount = 1;
    wr->descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    wr->pBufferInfo = info;
    demo_vk6(cpu, "vkUpdateDescriptorSets", dev, 1, g(wr), 0, 0, 0);

    w->layout = pipeline_layout(cpu, dev, 4, layouts, VK_SHADER_STAGE_VERTEX_BIT, 48, 64, STEP + 58);
    w->pipe = make_pipeline(cpu, dev, pass, w->layout, demo_world_vert, demo_world_vert_size, demo_textured_frag,
                            demo_textured_frag_size, 1);
    /* A perspective projection (w = -z) that takes view depth 1 to the picture's pixels:
     * x and y at z = -1 land on x / 960 - 1 and y / 540 - 1, at depth 0.5. */
    w->projection = demo_vk_space(16 * sizeof(float));
    w->projection[0] = 2.0f / WIDTH;
    w->projection[5] = 2.0f / HEIGHT;
    w->projection[8] = w->projection[9] = 1;
    w->projection[11] = -1;
    w->projection[14] = 0.5f;
}

void demo_adapt_star(GuestCpu *cpu); /* adapt.c */

void frame_steps(GuestCpu *cpu) {
    demo_vk_space_reset(); /* the objects' memory: they are gone */
    demo_say(cpu, "demo: frames");
    uint64_t phys, queue;
    uint64_t dev = demo_vk_device(cpu, STEP + 1, &phys, &queue);

    VkSwapchainCreateInfoKHR *sci = demo_vk_space(sizeof *sci);
    sci->sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    sci->minImageCount = 3;
    sci->imageFormat = VK_FORMAT_R8G8B8A8_SRGB;
    sci->imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    sci->imageExtent.width = WIDTH;
    sci->imageExtent.height = HEIGHT;
    sci->imageArrayLayers = 1;
    sci->imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    sci->presentMode = VK_PRESENT_MODE_FIFO_KHR;
    demo_vk_ok(cpu, "vkCreateSwapchainKHR", dev, g(sci), 0, demo_vk_out(2), STEP + 3);
    uint64_t swapchain = demo_vk_result(2);
    uint32_t *n = demo_vk_space(4);
    demo_vk_ok(cpu, "vkGetSwapchainImagesKHR", dev, swapchain, g(n), 0, STEP + 4);
    demo_check(cpu, *n >= 2 && *n <= 4, STEP + 5);
    uint64_t *images = demo_vk_space(8 * *n);
    demo_vk_ok(cpu, "vkGetSwapchainImagesKHR", dev, swapchain, g(n), g(images), STEP + 6);

    static const VkAttachmentDescription att = {
        .format = VK_FORMAT_R8G8B8A8_SRGB,
        .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
        .finalLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
    };
    uint64_t pass = demo_vk_render_pass(cpu, dev, &att, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, 3, STEP + 7);

    uint64_t fbs[4];
    for (uint32_t i = 0; i < *n; i++) {
        uint64_t view = demo_vk_view(cpu, dev, images[i], VK_FORMAT_R8G8B8A8_SRGB, 4, STEP + 8);
        fbs[i] = demo_vk_framebuffer(cpu, dev, pass, view, WIDTH, HEIGHT, 5, STEP + 9);
    }
    /* The square's texture: written through a mapped linear image, copied into an
     * optimal one at the first frame. */
    VkPhysicalDeviceMemoryProperties *mp = demo_vk_space(sizeof *mp);
    demo_vk6(cpu, "vkGetPhysicalDeviceMemoryProperties", phys, g(mp), 0, 0, 0, 0);
    VkMemoryRequirements *req = demo_vk_space(sizeof *req);
    uint64_t linear_mem, texture_mem;
    uint64_t linear = demo_vk_bound_image(cpu, dev, mp, req, VK_IMAGE_TILING_LINEAR, VK_IMAGE_USAGE_TRANSFER_SRC_BIT, 64,
                                          13, STEP + 30, &linear_mem);
    VkSubresourceLayout *sl;
    uint8_t *texels = demo_vk_map_image(cpu, dev, linear, linear_mem, 15, STEP + 33, &sl);
    for (uint32_t y = 0; y < 64; y++)
        for (uint32_t x = 0; x < 64; x++) {
            uint8_t *t = texels + y * sl->rowPitch + 4 * x;
            t[0] = 255; /* yellow, its top left quarter black */
            t[1] = (x < 32 && y < 32) ? 0 : 255;
            t[2] = 0;
            t[3] = 255;
            if (x < 32 && y < 32) t[0] = 0;
        }
    uint64_t texture = demo_vk_bound_image(cpu, dev, mp, req, VK_IMAGE_TILING_OPTIMAL,
                                           VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, 64, 13,
                                           STEP + 34, &texture_mem);
    uint64_t texture_view = demo_vk_view(cpu, dev, texture, VK_FORMAT_R8G8B8A8_UNORM, 15, STEP + 37);
    VkSamplerCreateInfo *sai = demo_vk_space(sizeof *sai);
    sai->sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    demo_vk_ok(cpu, "vkCreateSampler", dev, g(sai), 0, demo_vk_out(13), STEP + 38);
    uint64_t sampler = demo_vk_result(13);
    uint64_t texture_layout =
        demo_vk_set_layout(cpu, dev, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_SHADER_STAGE_FRAGMENT_BIT, 14, STEP + 39);
    uint64_t *set_layout = demo_vk_space(8);
    *set_layout = texture_layout;
    uint64_t *set = one_set(cpu, dev, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, set_layout, STEP + 40);
    VkDescriptorImageInfo *dii = demo_vk_space(sizeof *dii);
    dii->sampler = (VkSampler)(uintptr_t)sampler;
    dii->imageView = (VkImageView)(uintptr_t)texture_view;
    dii->imageLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    VkWriteDescriptorSet *wr = demo_vk_space(sizeof *wr);
    wr->sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    wr->dstSet = (VkDescriptorSet)(uintptr_t)*set;
    wr->descriptorCount = 1;
    wr->descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    wr->pImageInfo = dii;
    demo_vk6(cpu, "vkUpdateDescriptorSets", dev, 1, g(wr), 0, 0, 0);
    VkImageCopy *copy = demo_vk_image_copy(64);

    uint64_t layout = pipeline_layout(cpu, dev, 1, set_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 32, STEP + 13);
    uint64_t pipe = make_pipeline(cpu, dev, pass, layout, demo_screen_vert, demo_screen_vert_size, demo_colour_frag,
                                  demo_colour_frag_size, 0);
    uint64_t thin_pipe = make_pipeline(cpu, dev, pass, layout, demo_thin_vert, demo_thin_vert_size, demo_colour_frag,
                                       demo_colour_frag_size, 0);
    struct World world;
    world_objects(cpu, dev, pass, mp, req, *set_layout, &world);

    uint64_t cmd_pool;
    uint64_t cmd = demo_vk_command_buffer(cpu, dev, VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT, 7, STEP + 14,
                                          &cmd_pool);
    uint64_t fence = demo_vk_fence(cpu, dev, 9, STEP + 16);
    demo_say(cpu, "demo: the game's swapchain and its pass");

    /* What every frame hands over, made once. */
    VkCommandBufferBeginInfo *cbi = demo_vk_space(sizeof *cbi);
    cbi->sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    cbi->flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    VkClearValue *clear = demo_vk_space(sizeof *clear);
    VkRenderPassBeginInfo *rb = demo_vk_space(sizeof *rb);
    rb->sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    rb->renderPass = (VkRenderPass)(uintptr_t)pass;
    rb->renderArea.extent.width = WIDTH;
    rb->renderArea.extent.height = HEIGHT;
    rb->clearValueCount = 1;
    rb->pClearValues = clear;
    VkViewport *viewport = demo_vk_space(sizeof *viewport);
    viewport->width = WIDTH;
    viewport->height = HEIGHT;
    viewport->maxDepth = 1;
    VkRect2D *quads = demo_vk_space(4 * sizeof *quads);
    /* Per draw: the colour, then the square's place (z > 0: textured). */
    float *colours = demo_vk_space(40 * sizeof(float));
    static const float kColours[32] = {1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0,
                                       0, 0, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0};
    memcpy(colours, kColours, sizeof kColours);
    float *black = demo_vk_space(8 * sizeof(float));
    black[3] = 1;
    VkRect2D *square = demo_vk_space(sizeof *square);
    square->extent.width = square->extent.height = 64;
    for (int q = 0; q < 4; q++) {
        quads[q].offset.x = (q & 1) ? WIDTH / 2 : 0;
        quads[q].offset.y = (q & 2) ? HEIGHT / 2 : 0;
        quads[q].extent.width = WIDTH / 2;
        quads[q].extent.height = HEIGHT / 2;
    }
    uint32_t *index = demo_vk_space(4);
    VkSubmitInfo *si = demo_vk_space(sizeof *si);
    si->sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si->commandBufferCount = 1;
    si->pCommandBuffers = (const VkCommandBuffer *)demo_vk_out(8);
    VkPresentInfoKHR *pi = demo_vk_space(sizeof *pi);
    pi->sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    pi->swapchainCount = 1;
    pi->pSwapchains = (const VkSwapchainKHR *)demo_vk_out(2);
    pi->pImageIndices = index;

    uint64_t acquire = demo_vk_fn(cpu, "vkAcquireNextImageKHR"), begin = demo_vk_fn(cpu, "vkBeginCommandBuffer"),
             begin_pass = demo_vk_fn(cpu, "vkCmdBeginRenderPass"), set_viewport = demo_vk_fn(cpu, "vkCmdSetViewport"),
             set_scissor = demo_vk_fn(cpu, "vkCmdSetScissor"), bind = demo_vk_fn(cpu, "vkCmdBindPipeline"),
             push = demo_vk_fn(cpu, "vkCmdPushConstants"), draw = demo_vk_fn(cpu, "vkCmdDraw"),
             end_pass = demo_vk_fn(cpu, "vkCmdEndRenderPass"), end = demo_vk_fn(cpu, "vkEndCommandBuffer"),
             submit = demo_vk_fn(cpu, "vkQueueSubmit"), wait = demo_vk_fn(cpu, "vkWaitForFences"),
             reset = demo_vk_fn(cpu, "vkResetFences"), present = demo_vk_fn(cpu, "vkQueuePresentKHR"),
             bind_sets = demo_vk_fn(cpu, "vkCmdBindDescriptorSets"), copy_image = demo_vk_fn(cpu, "vkCmdCopyImage"),
             update_sets = demo_vk_fn(cpu, "vkUpdateDescriptorSets"),
             bind_vertices = demo_vk_fn(cpu, "vkCmdBindVertexBuffers"),
             bind_indices = demo_vk_fn(cpu, "vkCmdBindIndexBuffer"), draw_indexed = demo_vk_fn(cpu, "vkCmdDrawIndexed");
    uint64_t buttons = 0;
    for (uint32_t f = 0; f < FRAMES; f++) {
        /* The controller, read once a frame as the game reads it. */
        uint64_t now = demo_pad_buttons(cpu);
        if (now != buttons) demo_report(cpu, "demo: frame %u: buttons %llx", f, (unsigned long long)now);
        buttons = now;
        if (f == STAR_FRAME) demo_adapt_star(cpu);
        demo_check(cpu, (uint32_t)demo_vk_call(cpu, acquire, dev, swapchain, ~0ull, 0, 0, g(index)) == VK_SUCCESS, STEP + 20);
        rb->framebuffer = (VkFramebuffer)(uintptr_t)fbs[*index];
        demo_vk_call(cpu, update_sets, dev, 1, g(wr), 0, 0, 0); /* a texture pack's picture shows once loaded */
        demo_check(cpu, (uint32_t)demo_vk_call(cpu, begin, cmd, g(cbi), 0, 0, 0, 0) == VK_SUCCESS, STEP + 21);
        if (f == 0) {
            /* The linear image's own barrier out of PREINITIALIZED, then the upload. */
            demo_vk_preinitialized_barrier(cpu, cmd, linear, VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
            X(6) = g(copy); /* the seventh argument */
            demo_vk_call(cpu, copy_image, cmd, linear, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, texture,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1);
        }
        demo_vk_call(cpu, begin_pass, cmd, g(rb), VK_SUBPASS_CONTENTS_INLINE, 0, 0, 0);
        demo_vk_call(cpu, set_viewport, cmd, 0, 1, g(viewport), 0, 0);
        demo_vk_call(cpu, bind, cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe, 0, 0, 0);
        X(5) = g(set);
        X(6) = X(7) = 0;
        demo_vk_call(cpu, bind_sets, cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, g(set));
        for (int q = 0; q < 4; q++) {
            demo_vk_call(cpu, set_scissor, cmd, 0, 1, g(&quads[q]), 0, 0);
            demo_vk_call(cpu, push, cmd, layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 32, g(colours + 8 * q));
            demo_vk_call(cpu, draw, cmd, 3, 1, 0, 0, 0);
        }
        /* A black quad one pixel wide across the left half, where scaling shows. */
        demo_vk_call(cpu, set_scissor, cmd, 0, 1, g(rb) + offsetof(VkRenderPassBeginInfo, renderArea), 0, 0);
        demo_vk_call(cpu, bind, cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, thin_pipe, 0, 0, 0);
        demo_vk_call(cpu, push, cmd, layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 32, g(black));
        demo_vk_call(cpu, draw, cmd, 6, 1, 0, 0, 0);
        demo_vk_call(cpu, bind, cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe, 0, 0, 0);
        /* The square, 8 pixels further each frame along the centre row. */
        square->offset.x = (int32_t)((f * 8) % (WIDTH - 64));
        square->offset.y = HEIGHT / 2 - 32;
        float *place = colours + 32;
        place[4] = (float)square->offset.x;
        place[5] = (float)square->offset.y;
        place[6] = 1;
        demo_vk_call(cpu, set_scissor, cmd, 0, 1, g(square), 0, 0);
        demo_vk_call(cpu, push, cmd, layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 32, g(place));
        demo_vk_call(cpu, draw, cmd, 3, 1, 0, 0, 0);
        /* The world's square, 100 pixels further each frame, from the left again past 1700:
         * its sets bound anew, since its layout's push constants differ from the others'. */
        world.transform[3] = (float)((f * WORLD_STEP) % WORLD_WRAP);
        demo_vk_call(cpu, set_scissor, cmd, 0, 1, g(rb) + offsetof(VkRenderPassBeginInfo, renderArea), 0, 0);
        demo_vk_call(cpu, bind, cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, world.pipe, 0, 0, 0);
        X(6) = X(7) = 0;
        demo_vk_call(cpu, bind_sets, cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, world.layout, 0, 1, g(set));
        X(6) = X(7) = 0;
        demo_vk_call(cpu, bind_sets, cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, world.layout, 3, 1, g(world.set));
        demo_vk_call(cpu, push, cmd, world.layout, VK_SHADER_STAGE_VERTEX_BIT, 48, 64, g(world.projection));
        demo_vk_call(cpu, bind_vertices, cmd, 0, 1, g(world.buffer), g(world.offset), 0);
        demo_vk_call(cpu, bind_indices, cmd, *world.buffer, 64, VK_INDEX_TYPE_UINT16, 0, 0);
        demo_vk_call(cpu, draw_indexed, cmd, 6, 1, 0, 0, 0);
        demo_vk_call(cpu, end_pass, cmd, 0, 0, 0, 0, 0);
        demo_check(cpu, (uint32_t)demo_vk_call(cpu, end, cmd, 0, 0, 0, 0, 0) == VK_SUCCESS, STEP + 22);
        demo_check(cpu, (uint32_t)demo_vk_call(cpu, submit, queue, 1, g(si), fence, 0, 0) == VK_SUCCESS, STEP + 23);
        demo_check(cpu, (uint32_t)demo_vk_call(cpu, wait, dev, 1, demo_vk_out(9), 1, ~0ull, 0) == VK_SUCCESS, STEP + 24);
        demo_vk_call(cpu, reset, dev, 1, demo_vk_out(9), 0, 0, 0);
        demo_check(cpu, (uint32_t)demo_vk_call(cpu, present, queue, g(pi), 0, 0, 0, 0) == VK_SUCCESS, STEP + 25);
    }
    demo_report(cpu, "demo: %u frames presented", FRAMES);
}
