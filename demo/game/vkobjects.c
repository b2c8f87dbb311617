/* The demo's Vulkan objects, made as the game makes them, each call through the
 * address the loader's lookup gives: memory, a vertex buffer filled through a mapping,
 * a linear image filled through one and an optimal image, their views, a render pass
 * and framebuffer, shader modules (one with a member stride and a fragment shader with
 * a second output, for the host's fixes), the linear image's own barrier out of
 * PREINITIALIZED, a dual-source pipeline, descriptor sets, a submission with a fence
 * and its wait; then everything destroyed again. */
#include "quillgen.h"

#include "demo.h"
#include "demo_vk.h"

#include "demo_shaders.h"

#include <string.h>
#include <vulkan/vulkan.h>

#define GIPA_SLOT 0x7640008800ull /* demo_gfx_imports[0] */

/* The objects' guest memory, on the heap above the graphics start's. */
#define V 0x7240380000ull
/* One name at a time sits here, and V_OUT begins 0x100 bytes further on, so a name with its
   terminator must fit in 256 bytes or it would run over the result slots. */
#define V_NAME (V + 0x0000)
#define V_OUT (V + 0x0100) /* 8-byte results, 16 of them */
#define V_DATA (V + 0x1000) /* create infos and arrays, handed out in order */
#define V_END (V + 0x40000)

/* Base of this file's step numbers. The shared helpers take their step from the caller, except
   demo_vk_fn, whose check carries plain STEP (200) whichever step routine asked. */
#define STEP 200

/* Next free guest address. It is zero until demo_vk_space_reset runs, so the reset has to come
   before the first demo_vk_space. */
static uint64_t s_next;

/* Zeroed guest memory for one record or array. */
void *demo_vk_space(uint64_t bytes) {
    /* The address is used directly as a host pointer, here and in g(), so guest and host addresses
       are the same number. Nothing is freed singly: a record stays valid until the space is reset
       and handed out again. The zeroing is relied on by the builders below, which leave out pNext,
       flags, offsets and base indices that are to be 0. */
    uint64_t at = s_next;
    /* Sizes round up to 16 so that the next record starts aligned: 4 bytes take 16, 20 take 32,
       and 48 stay 48. */
    s_next += (bytes + 15) & ~15ull;
    if (s_next > V_END) s_next = V_DATA; /* never reached: the steps use a few KiB */
    memset((void *)(uintptr_t)at, 0, bytes);
    return (void *)(uintptr_t)at;
}

/* Slot i is both a place for a call to write its result and, for handles, a one-element array that
   later calls can point at. Valid slots are 0 to 15; slot 15 lies at V + 0x178. A slot keeps its
   value until another call is given the same one, so callers copy results into locals before
   reusing it. */
uint64_t demo_vk_out(int i) { return V_OUT + 8 * (uint64_t)i; }
uint64_t demo_vk_result(int i) { return qg_ld64(demo_vk_out(i)); }
static uint64_t g(const void *p) { return (uint64_t)(uintptr_t)p; }

/* Looks a function up through the pointer stored at GIPA_SLOT, with a null instance in X(0) and
   the name in X(1). It therefore overwrites argument registers, and has to run before the
   arguments of the call it is meant for are loaded. */
uint64_t demo_vk_fn(GuestCpu *cpu, const char *name) {
    strcpy((char *)(uintptr_t)V_NAME, name);
    X(0) = 0;
    X(1) = V_NAME;
    qg_call(cpu, qg_ld64(GIPA_SLOT), 0x7640001690);
    demo_check(cpu, X(0) != 0, STEP);
    return X(0);
}

/* The lookup is evaluated as an argument, so it has finished before demo_vk_call loads its
   registers. */
uint64_t demo_vk6(GuestCpu *cpu, const char *name, uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e,
                  uint64_t f) {
    return demo_vk_call(cpu, demo_vk_fn(cpu, name), a, b, c, d, e, f);
}

/* Loads the first six integer arguments and returns X(0) whole. X(6) and above are left as they
   are. A VkResult fills only the low 32 bits of the register, which is why callers cast the return
   value to uint32_t before comparing it. */
uint64_t demo_vk_call(GuestCpu *cpu, uint64_t fn, uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e,
                      uint64_t f) {
    X(0) = a;
    X(1) = b;
    X(2) = c;
    X(3) = d;
    X(4) = e;
    X(5) = f;
    qg_call(cpu, fn, 0x7640001694);
    return X(0);
}
/* For functions of up to four arguments; the two extra registers are zeroed and a shorter function
   does not read them. */
#define vk4(cpu, name, a, b, c, d) demo_vk6(cpu, name, a, b, c, d, 0, 0)

/* Picks the first memory type that the resource allows (its bit in bits is set) and that has all
   the wanted flags. With bits 0b110 and want 6 (visible and coherent), type 0 is passed over by
   its bit, a type 1 with flags 1 fails the mask, and a type 2 with flags 6 gives 2. */
static uint32_t memory_type(const VkPhysicalDeviceMemoryProperties *mp, uint32_t bits, uint32_t want) {
    for (uint32_t i = 0; i < mp->memoryTypeCount; i++)
        if ((bits >> i & 1) && (mp->memoryTypes[i].propertyFlags & want) == want) return i;
    /* No match gives 0 as well, which the caller cannot tell from a real match on type 0. */
    return 0;
}

/* req must already hold the answer of a memory requirements query for the resource to be bound,
   since both the size and the allowed types come from it. The memory handle is left in slot out
   and returned; the caller frees it. */
uint64_t demo_vk_allocate(GuestCpu *cpu, uint64_t dev, const VkPhysicalDeviceMemoryProperties *mp,
                          const VkMemoryRequirements *req, uint32_t want, int out, uint32_t step) {
    VkMemoryAllocateInfo *ai = demo_vk_space(sizeof *ai);
    ai->sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai->allocationSize = req->size;
    ai->memoryTypeIndex = memory_type(mp, req->memoryTypeBits, want);
    demo_vk_ok(cpu, "vkAllocateMemory", dev, g(ai), 0, demo_vk_out(out), step);
    return demo_vk_result(out);
}

/* Makes a square, single-level RGBA8 image without memory. Callers must bind memory before they
   make a view of it or use it in a command. */
static uint64_t image(GuestCpu *cpu, uint64_t dev, VkImageTiling tiling, VkImageUsageFlags usage,
                      VkImageLayout layout, uint32_t size, int out, uint32_t step) {
    VkImageCreateInfo *ci = demo_vk_space(sizeof *ci);
    ci->sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci->imageType = VK_IMAGE_TYPE_2D;
    ci->format = VK_FORMAT_R8G8B8A8_UNORM;
    ci->extent.width = ci->extent.height = size;
    ci->extent.depth = 1;
    ci->mipLevels = ci->arrayLayers = 1;
    ci->samples = VK_SAMPLE_COUNT_1_BIT;
    ci->tiling = tiling;
    ci->usage = usage;
    ci->initialLayout = layout;
    demo_vk_ok(cpu, "vkCreateImage", dev, g(ci), 0, demo_vk_out(out), step);
    return demo_vk_result(out);
}

/* Creates an image, allocates memory to suit it and binds the two. It takes two result slots
   (image, then memory) and three step numbers: slot 4 with STEP + 8 fills slots 4 and 5 and uses
   steps 208 to 210. req is scratch and is overwritten, so one record serves several resources in
   turn. The caller owns both handles. */
uint64_t demo_vk_bound_image(GuestCpu *cpu, uint64_t dev, const VkPhysicalDeviceMemoryProperties *mp,
                             VkMemoryRequirements *req, VkImageTiling tiling, VkImageUsageFlags usage, uint32_t size,
                             int slot, uint32_t step, uint64_t *memory) {
    /* Tiling decides the rest. A linear image is to be written by the CPU, so it gets mappable,
       coherent memory and starts PREINITIALIZED, which keeps those writes through the first layout
       change; from UNDEFINED the contents could be discarded. An optimal image gets device-local
       memory and starts UNDEFINED, having nothing to keep. */
    int linear = tiling == VK_IMAGE_TILING_LINEAR;
    uint64_t img = image(cpu, dev, tiling, usage, linear ? VK_IMAGE_LAYOUT_PREINITIALIZED : VK_IMAGE_LAYOUT_UNDEFINED,
                         size, slot, step);
    vk4(cpu, "vkGetImageMemoryRequirements", dev, img, g(req), 0);
    *memory = demo_vk_allocate(cpu, dev, mp, req,
                               linear ? VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT
                                      : VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                               slot + 1, step + 1);
    demo_vk_ok(cpu, "vkBindImageMemory", dev, img, *memory, 0, step + 2);
    return img;
}

/* Maps the whole allocation and returns the address of the first texel, with the row layout
   through *layout. Rows may be padded, so texels must be found by rowPitch and not by width: at a
   pitch of 256, texel (2, 3) of a 4-byte format is at 3 * 256 + 2 * 4 = 776. The memory stays
   mapped until the caller unmaps or frees it. */
uint8_t *demo_vk_map_image(GuestCpu *cpu, uint64_t dev, uint64_t image, uint64_t memory, int slot, uint32_t step,
                           VkSubresourceLayout **layout) {
    VkImageSubresource *sub = demo_vk_space(sizeof *sub);
    sub->aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    *layout = demo_vk_space(sizeof **layout);
    vk4(cpu, "vkGetImageSubresourceLayout", dev, image, g(sub), g(*layout));
    /* vkMapMemory takes six arguments, so it goes through demo_vk6 with its own check. The pointer
       it writes lands in the slot and is read back below. */
    demo_check(cpu, (uint32_t)demo_vk6(cpu, "vkMapMemory", dev, memory, 0, VK_WHOLE_SIZE, 0, demo_vk_out(slot)) == VK_SUCCESS,
               step);
    /* The subresource's offset counts from the start of the memory, which is where the mapping
       starts, because the image was bound at offset 0. */
    return (uint8_t *)(uintptr_t)demo_vk_result(slot) + (*layout)->offset;
}

/* Covers a whole size by size image: mip level, array layer and both offsets stay 0. The record
   lives in guest space, so its address can be passed straight to vkCmdCopyImage. */
VkImageCopy *demo_vk_image_copy(uint32_t size) {
    VkImageCopy *copy = demo_vk_space(sizeof *copy);
    copy->srcSubresource.aspectMask = copy->dstSubresource.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    copy->srcSubresource.layerCount = copy->dstSubresource.layerCount = 1;
    copy->extent.width = copy->extent.height = size;
    copy->extent.depth = 1;
    return copy;
}

/* The component swizzle is left zero, which is the identity mapping, and the range is the single
   level and layer that image() creates. The image must already have memory bound. */
uint64_t demo_vk_view(GuestCpu *cpu, uint64_t dev, uint64_t img, VkFormat format, int out, uint32_t step) {
    VkImageViewCreateInfo *vi = demo_vk_space(sizeof *vi);
    vi->sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi->image = (VkImage)(uintptr_t)img;
    vi->viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi->format = format;
    vi->subresourceRange.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    vi->subresourceRange.levelCount = vi->subresourceRange.layerCount = 1;
    demo_vk_ok(cpu, "vkCreateImageView", dev, g(vi), 0, demo_vk_out(out), step);
    return demo_vk_result(out);
}

/* bytes is a size in bytes, not words, and Vulkan wants it to be a multiple of 4. */
uint64_t demo_vk_shader(GuestCpu *cpu, uint64_t dev, const uint32_t *code, uint32_t bytes, int out, uint32_t step) {
    uint32_t *words = demo_vk_space(bytes); /* the game reads its shaders into its own memory */
    memcpy(words, code, bytes);
    VkShaderModuleCreateInfo *ci = demo_vk_space(sizeof *ci);
    ci->sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    ci->codeSize = bytes;
    ci->pCode = words;
    demo_vk_ok(cpu, "vkCreateShaderModule", dev, g(ci), 0, demo_vk_out(out), step);
    return demo_vk_result(out);
}

/* Builds a pass with one colour attachment and one subpass. From att come the format, the stencil
   operations and the initial and final layouts; layout is the one used during the subpass. */
uint64_t demo_vk_render_pass(GuestCpu *cpu, uint64_t dev, const VkAttachmentDescription *att, VkImageLayout layout,
                             int out, uint32_t step) {
    /* att may be a constant shared between callers, so the fixed fields are set on a copy in guest
       space. Whatever samples, loadOp and storeOp att holds is replaced. */
    VkAttachmentDescription *one = demo_vk_space(sizeof *one);
    *one = *att;
    one->samples = VK_SAMPLE_COUNT_1_BIT;
    one->loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    one->storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    /* Its attachment index stays 0, the pass's sole attachment. */
    VkAttachmentReference *ref = demo_vk_space(sizeof *ref);
    ref->layout = layout;
    VkSubpassDescription *subpass = demo_vk_space(sizeof *subpass);
    subpass->pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass->colorAttachmentCount = 1;
    subpass->pColorAttachments = ref;
    VkRenderPassCreateInfo *rp = demo_vk_space(sizeof *rp);
    rp->sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    rp->attachmentCount = rp->subpassCount = 1;
    rp->pAttachments = one;
    rp->pSubpasses = subpass;
    demo_vk_ok(cpu, "vkCreateRenderPass", dev, g(rp), 0, demo_vk_out(out), step);
    return demo_vk_result(out);
}

/* The view is put in guest space because pAttachments needs an array to point at, here one 64-bit
   handle long. */
uint64_t demo_vk_framebuffer(GuestCpu *cpu, uint64_t dev, uint64_t pass, uint64_t view, uint32_t width, uint32_t height,
                             int out, uint32_t step) {
    uint64_t *attachments = demo_vk_space(8);
    *attachments = view;
    VkFramebufferCreateInfo *fi = demo_vk_space(sizeof *fi);
    fi->sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    fi->renderPass = (VkRenderPass)(uintptr_t)pass;
    fi->attachmentCount = 1;
    fi->pAttachments = (const VkImageView *)attachments;
    fi->width = width;
    fi->height = height;
    fi->layers = 1;
    demo_vk_ok(cpu, "vkCreateFramebuffer", dev, g(fi), 0, demo_vk_out(out), step);
    return demo_vk_result(out);
}

/* One descriptor at binding 0, the number left by the zeroed record. */
uint64_t demo_vk_set_layout(GuestCpu *cpu, uint64_t dev, VkDescriptorType type, VkShaderStageFlags stages, int out,
                            uint32_t step) {
    VkDescriptorSetLayoutBinding *binding = demo_vk_space(sizeof *binding);
    binding->descriptorType = type;
    binding->descriptorCount = 1;
    binding->stageFlags = stages;
    VkDescriptorSetLayoutCreateInfo *li = demo_vk_space(sizeof *li);
    li->sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    li->bindingCount = 1;
    li->pBindings = binding;
    demo_vk_ok(cpu, "vkCreateDescriptorSetLayout", dev, g(li), 0, demo_vk_out(out), step);
    return demo_vk_result(out);
}

/* Builds a triangle-list pipeline from p. Two fields of p also act as switches: stride 0 means no
   vertex buffer, and extent 0 means that viewport and scissor are set at draw time. Depth and
   stencil state is left null, matching render passes that have just a colour attachment. Polygon
   mode, culling and blend operations not given stay at their zero values: fill, no culling, add. */
uint64_t demo_vk_pipeline(GuestCpu *cpu, uint64_t dev, const struct DemoPipeline *p, int out, uint32_t step) {
    VkPipelineShaderStageCreateInfo *stages = demo_vk_space(2 * sizeof *stages);
    /* Eight bytes hold "main" and its terminator; both stages share the one string. */
    char *entry = demo_vk_space(8);
    strcpy(entry, "main");
    for (int i = 0; i < 2; i++) {
        stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stages[i].stage = i ? VK_SHADER_STAGE_FRAGMENT_BIT : VK_SHADER_STAGE_VERTEX_BIT;
        stages[i].module = (VkShaderModule)(uintptr_t)(i ? p->fs : p->vs);
        stages[i].pName = entry;
    }
    VkVertexInputBindingDescription *binding = NULL;
    VkVertexInputAttributeDescription *attr = NULL;
    /* With a stride there is one attribute, at location 0, binding 0, offset 0, advancing per
       vertex. Without one the counts stay 0 and the shader has to produce its vertices itself. */
    if (p->stride) {
        binding = demo_vk_space(sizeof *binding);
        binding->stride = p->stride;
        attr = demo_vk_space(sizeof *attr);
        attr->format = p->format;
    }
    VkPipelineVertexInputStateCreateInfo *vi = demo_vk_space(sizeof *vi);
    vi->sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    if (binding) {
        vi->vertexBindingDescriptionCount = vi->vertexAttributeDescriptionCount = 1;
        vi->pVertexBindingDescriptions = binding;
        vi->pVertexAttributeDescriptions = attr;
    }
    VkPipelineInputAssemblyStateCreateInfo *ia = demo_vk_space(sizeof *ia);
    ia->sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    ia->topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkViewport *viewport = NULL;
    VkRect2D *scissor = NULL;
    /* A fixed square viewport from the origin, with depth 0 to 1 and a scissor of the same size. */
    if (p->extent) {
        viewport = demo_vk_space(sizeof *viewport);
        viewport->width = viewport->height = (float)p->extent;
        viewport->maxDepth = 1;
        scissor = demo_vk_space(sizeof *scissor);
        scissor->extent.width = scissor->extent.height = p->extent;
    }
    VkPipelineViewportStateCreateInfo *vp = demo_vk_space(sizeof *vp);
    vp->sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    /* The counts must be 1 even when both are dynamic; in that case only the two pointers may be
       null. */
    vp->viewportCount = vp->scissorCount = 1;
    vp->pViewports = viewport;
    vp->pScissors = scissor;
    VkPipelineRasterizationStateCreateInfo *rs = demo_vk_space(sizeof *rs);
    rs->sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    /* Zero is not a usable default here: without the wide lines feature the width has to be
       exactly 1. */
    rs->lineWidth = 1;
    VkPipelineMultisampleStateCreateInfo *ms = demo_vk_space(sizeof *ms);
    ms->sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    ms->rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState *blend = demo_vk_space(sizeof *blend);
    *blend = *p->blend;
    VkPipelineColorBlendStateCreateInfo *cb = demo_vk_space(sizeof *cb);
    cb->sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    cb->attachmentCount = 1;
    cb->pAttachments = blend;
    VkPipelineDynamicStateCreateInfo *ds = NULL;
    /* The same test as for the fixed viewport, inverted, so the state is either baked in or
       dynamic and never both. */
    if (!p->extent) {
        VkDynamicState *dyn = demo_vk_space(2 * sizeof *dyn);
        dyn[0] = VK_DYNAMIC_STATE_VIEWPORT;
        dyn[1] = VK_DYNAMIC_STATE_SCISSOR;
        ds = demo_vk_space(sizeof *ds);
        ds->sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
        ds->dynamicStateCount = 2;
        ds->pDynamicStates = dyn;
    }
    VkGraphicsPipelineCreateInfo *gi = demo_vk_space(sizeof *gi);
    gi->sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    gi->stageCount = 2;
    gi->pStages = stages;
    gi->pVertexInputState = vi;
    gi->pInputAssemblyState = ia;
    gi->pViewportState = vp;
    gi->pRasterizationState = rs;
    gi->pMultisampleState = ms;
    gi->pColorBlendState = cb;
    gi->pDynamicState = ds;
    gi->layout = (VkPipelineLayout)(uintptr_t)p->layout;
    gi->renderPass = (VkRenderPass)(uintptr_t)p->pass;
    /* Arguments in order: device, no pipeline cache, one create info, its address, no allocator,
       and the slot for the handle. */
    demo_check(cpu, (uint32_t)demo_vk6(cpu, "vkCreateGraphicsPipelines", dev, 0, 1, g(gi), 0, demo_vk_out(out)) == VK_SUCCESS,
               step);
    return demo_vk_result(out);
}

/* Starts handing out from the beginning again. Records from earlier steps get overwritten, so no
   pointer from demo_vk_space may be kept across this call. The result slots are not cleared. */
void demo_vk_space_reset(void) { s_next = V_DATA; }

/* Takes slot 0 for the device and steps step and step + 1. queue may be NULL; otherwise queue 0 of
   family 0 is fetched through slot 1. */
uint64_t demo_vk_device(GuestCpu *cpu, uint32_t step, uint64_t *phys, uint64_t *queue) {
    /* Goes in as the room in the array: one handle. */
    uint32_t *count = demo_vk_space(4);
    *count = 1;
    uint64_t *one = demo_vk_space(8);
    demo_vk_ok(cpu, "vkEnumeratePhysicalDevices", 0, g(count), g(one), 0, step);
    *phys = *one;
    VkDeviceCreateInfo *di = demo_vk_space(sizeof *di);
    di->sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    demo_vk_ok(cpu, "vkCreateDevice", *phys, g(di), 0, demo_vk_out(0), step + 1);
    uint64_t dev = demo_vk_result(0);
    if (queue) {
        vk4(cpu, "vkGetDeviceQueue", dev, 0, 0, demo_vk_out(1));
        *queue = demo_vk_result(1);
    }
    return dev;
}

/* Leaves the pool in slot and the command buffer in slot + 1, using two step numbers. It is slot +
   1 that demo_vk_submit_once and demo_vk_free_once must be given later. The level stays zero, a
   primary buffer. */
uint64_t demo_vk_command_buffer(GuestCpu *cpu, uint64_t dev, VkCommandPoolCreateFlags flags, int slot, uint32_t step,
                                uint64_t *pool) {
    VkCommandPoolCreateInfo *cpi = demo_vk_space(sizeof *cpi);
    cpi->sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    cpi->flags = flags;
    demo_vk_ok(cpu, "vkCreateCommandPool", dev, g(cpi), 0, demo_vk_out(slot), step);
    *pool = demo_vk_result(slot);
    VkCommandBufferAllocateInfo *cai = demo_vk_space(sizeof *cai);
    cai->sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cai->commandPool = (VkCommandPool)(uintptr_t)*pool;
    cai->commandBufferCount = 1;
    demo_vk_ok(cpu, "vkAllocateCommandBuffers", dev, g(cai), demo_vk_out(slot + 1), 0, step + 1);
    return demo_vk_result(slot + 1);
}

/* The flags stay zero, so the fence starts unsignalled and a wait on it lasts until the submission
   completes. */
uint64_t demo_vk_fence(GuestCpu *cpu, uint64_t dev, int slot, uint32_t step) {
    VkFenceCreateInfo *fci = demo_vk_space(sizeof *fci);
    fci->sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    demo_vk_ok(cpu, "vkCreateFence", dev, g(fci), 0, demo_vk_out(slot), step);
    return demo_vk_result(slot);
}

/* One-time use: the buffer may not be submitted again without being recorded anew. */
void demo_vk_begin_once(GuestCpu *cpu, uint64_t cmd, uint32_t step) {
    VkCommandBufferBeginInfo *cbi = demo_vk_space(sizeof *cbi);
    cbi->sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    cbi->flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    demo_vk_ok(cpu, "vkBeginCommandBuffer", cmd, g(cbi), 0, 0, step);
}

/* Ends, submits and waits for the command buffer held in slot; it is read from there, not passed.
   The fence goes in slot + 1, so that slot must be free. Four step numbers are used: STEP + 32
   covers 232 to 235. On return the GPU has finished with the buffer, so what it used may be
   destroyed. */
uint64_t demo_vk_submit_once(GuestCpu *cpu, uint64_t dev, uint64_t queue, int slot, uint32_t step) {
    demo_vk_ok(cpu, "vkEndCommandBuffer", demo_vk_result(slot), 0, 0, 0, step);
    uint64_t fence = demo_vk_fence(cpu, dev, slot + 1, step + 1);
    VkSubmitInfo *si = demo_vk_space(sizeof *si);
    si->sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si->commandBufferCount = 1;
    /* The slot itself serves as the one-element array, as slot + 1 does for the wait below. */
    si->pCommandBuffers = (const VkCommandBuffer *)demo_vk_out(slot);
    demo_vk_ok(cpu, "vkQueueSubmit", queue, 1, g(si), fence, step + 2);
    /* One fence, wait for all, and the longest timeout there is. */
    demo_check(cpu, (uint32_t)demo_vk6(cpu, "vkWaitForFences", dev, 1, demo_vk_out(slot + 1), 1, ~0ull, 0) == VK_SUCCESS,
               step + 3);
    return fence;
}

/* Call after demo_vk_submit_once, with the same slot: the fence and buffer must no longer be in
   use, and the slot must still hold the buffer. The pool goes last, as the buffer is freed back
   into it. */
void demo_vk_free_once(GuestCpu *cpu, uint64_t dev, uint64_t pool, uint64_t fence, int slot) {
    vk4(cpu, "vkDestroyFence", dev, fence, 0, 0);
    vk4(cpu, "vkFreeCommandBuffers", dev, pool, 1, demo_vk_out(slot));
    vk4(cpu, "vkDestroyCommandPool", dev, pool, 0, 0);
}

/* Records the change that lets the GPU read what the CPU wrote through a mapping. Host writes are
   made available to access at stage, and the old layout PREINITIALIZED keeps the texels. The new
   layout is GENERAL whatever the caller passes. */
void demo_vk_preinitialized_barrier(GuestCpu *cpu, uint64_t cmd, uint64_t linear, uint32_t access, uint32_t stage) {
    VkImageMemoryBarrier *barrier = demo_vk_space(sizeof *barrier);
    barrier->sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier->srcAccessMask = VK_ACCESS_HOST_WRITE_BIT;
    barrier->dstAccessMask = access;
    barrier->oldLayout = VK_IMAGE_LAYOUT_PREINITIALIZED;
    barrier->newLayout = VK_IMAGE_LAYOUT_GENERAL;
    /* No change of queue ownership. A zeroed index would name family 0, so both must be set. */
    barrier->srcQueueFamilyIndex = barrier->dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier->image = (VkImage)(uintptr_t)linear;
    barrier->subresourceRange.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    barrier->subresourceRange.levelCount = barrier->subresourceRange.layerCount = 1;
    /* Looked up first, because the lookup overwrites X(0) and X(1). */
    uint64_t fn = demo_vk_fn(cpu, "vkCmdPipelineBarrier");
    X(0) = cmd;
    X(1) = VK_PIPELINE_STAGE_HOST_BIT;
    X(2) = stage;
    /* No dependency flags, and zero memory and buffer barriers with null arrays. */
    X(3) = X(4) = X(5) = X(6) = X(7) = 0;
    /* Registers carry the first eight arguments; the image barrier count and array go on the stack
       in 8-byte places. The 16 bytes taken keep SP aligned to 16 and are given back after the
       call. */
    SP -= 16;
    qg_st64(SP, 1); /* the ninth and tenth arguments, on the stack */
    qg_st64(SP + 8, g(barrier));
    qg_call(cpu, fn, 0x7640001698);
    SP += 16;
}

void vkobject_steps(GuestCpu *cpu) {
    demo_vk_space_reset();
    demo_say(cpu, "demo: the Vulkan objects");
    uint64_t phys;
    uint64_t dev = demo_vk_device(cpu, STEP + 1, &phys, NULL);
    VkPhysicalDeviceMemoryProperties *mp = demo_vk_space(sizeof *mp);
    vk4(cpu, "vkGetPhysicalDeviceMemoryProperties", phys, g(mp), 0, 0);
    const uint32_t visible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

    /* A vertex buffer, filled through a mapping and flushed. */
    VkBufferCreateInfo *bi = demo_vk_space(sizeof *bi);
    bi->sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    /* Three vertices of four floats: 3 * 16 = 48 bytes, the size of the triangle array copied in
       below. */
    bi->size = 48;
    bi->usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    demo_vk_ok(cpu, "vkCreateBuffer", dev, g(bi), 0, demo_vk_out(1), STEP + 3);
    uint64_t buffer = demo_vk_result(1);
    VkMemoryRequirements *req = demo_vk_space(sizeof *req);
    vk4(cpu, "vkGetBufferMemoryRequirements", dev, buffer, g(req), 0);
    uint64_t buffer_mem = demo_vk_allocate(cpu, dev, mp, req, visible, 2, STEP + 4);
    demo_vk_ok(cpu, "vkBindBufferMemory", dev, buffer, buffer_mem, 0, STEP + 5);
    demo_check(cpu, (uint32_t)demo_vk6(cpu, "vkMapMemory", dev, buffer_mem, 0, VK_WHOLE_SIZE, 0, demo_vk_out(3)) == VK_SUCCESS,
               STEP + 6);
    /* The corners (-1, -1), (3, -1) and (-1, 3) make one triangle that covers the whole -1 to 1
       clip square. */
    static const float triangle[12] = {-1, -1, 0, 1, 3, -1, 0, 1, -1, 3, 0, 1};
    memcpy((void *)(uintptr_t)demo_vk_result(3), triangle, sizeof triangle);
    VkMappedMemoryRange *range = demo_vk_space(sizeof *range);
    range->sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
    range->memory = (VkDeviceMemory)(uintptr_t)buffer_mem;
    range->size = VK_WHOLE_SIZE;
    /* A flush works on mapped memory, so it has to come before the unmap. */
    demo_vk_ok(cpu, "vkFlushMappedMemoryRanges", dev, 1, g(range), 0, STEP + 7);
    vk4(cpu, "vkUnmapMemory", dev, buffer_mem, 0, 0);
    demo_say(cpu, "demo: vertex buffer of 48 bytes filled");

    /* A linear image filled through a mapping, and an optimal one. */
    uint64_t linear_mem, optimal_mem;
    uint64_t linear =
        demo_vk_bound_image(cpu, dev, mp, req, VK_IMAGE_TILING_LINEAR, VK_IMAGE_USAGE_SAMPLED_BIT, 16, 4, STEP + 8, &linear_mem);
    VkSubresourceLayout *layout;
    uint8_t *texels = demo_vk_map_image(cpu, dev, linear, linear_mem, 3, STEP + 12, &layout);
    /* Sixteen texels of 4 bytes need 64 bytes a row; the fill below writes exactly that many. */
    demo_check(cpu, layout->rowPitch >= 64, STEP + 11);
    /* x counts bytes, not texels. The value wraps at 256: x = 63, y = 15 gives 267, stored as 11. */
    for (uint32_t y = 0; y < 16; y++)
        for (uint32_t x = 0; x < 64; x++) texels[y * layout->rowPitch + x] = (uint8_t)(x * 4 + y);
    /* No flush is needed, since this memory was asked for as host coherent. */
    vk4(cpu, "vkUnmapMemory", dev, linear_mem, 0, 0);
    uint64_t optimal = demo_vk_bound_image(cpu, dev, mp, req, VK_IMAGE_TILING_OPTIMAL,
                                           VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, 64, 6,
                                           STEP + 13, &optimal_mem);
    uint64_t linear_view = demo_vk_view(cpu, dev, linear, VK_FORMAT_R8G8B8A8_UNORM, 8, STEP + 16);
    uint64_t optimal_view = demo_vk_view(cpu, dev, optimal, VK_FORMAT_R8G8B8A8_UNORM, 9, STEP + 17);
    demo_say(cpu, "demo: linear and optimal images with their views");

    /* A render pass on the optimal image, in the layout guest images live in. */
    static const VkAttachmentDescription att = {
        .format = VK_FORMAT_R8G8B8A8_UNORM,
        .stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE,
        .stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE,
        .initialLayout = VK_IMAGE_LAYOUT_GENERAL,
        .finalLayout = VK_IMAGE_LAYOUT_GENERAL,
    };
    uint64_t pass = demo_vk_render_pass(cpu, dev, &att, VK_IMAGE_LAYOUT_GENERAL, 10, STEP + 18);
    uint64_t framebuffer = demo_vk_framebuffer(cpu, dev, pass, optimal_view, 64, 64, 11, STEP + 19);
    demo_say(cpu, "demo: render pass and framebuffer");

    /* Shaders, layouts, the pipeline and descriptor sets. */
    uint64_t vs = demo_vk_shader(cpu, dev, demo_triangle_vert, demo_triangle_vert_size, 12, STEP + 20);
    uint64_t fs = demo_vk_shader(cpu, dev, demo_two_outputs_frag, demo_two_outputs_frag_size, 13, STEP + 21);
    uint64_t strided = demo_vk_shader(cpu, dev, demo_member_stride_spvasm, demo_member_stride_spvasm_size, 14, STEP + 22);
    uint64_t set_layout =
        demo_vk_set_layout(cpu, dev, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_SHADER_STAGE_VERTEX_BIT, 15, STEP + 23);
    VkPipelineLayoutCreateInfo *pli = demo_vk_space(sizeof *pli);
    pli->sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    pli->setLayoutCount = 1;
    pli->pSetLayouts = (const VkDescriptorSetLayout *)demo_vk_out(15);
    /* The slots start again from 0 here, because slot 15 was the last. Earlier handles are already
       in locals; slot 15 must stay untouched until this call has read the set layout from it. */
    demo_vk_ok(cpu, "vkCreatePipelineLayout", dev, g(pli), 0, demo_vk_out(0), STEP + 24);
    uint64_t pipeline_layout = demo_vk_result(0);
    VkPipelineCacheCreateInfo *pci = demo_vk_space(sizeof *pci);
    pci->sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    demo_vk_ok(cpu, "vkCreatePipelineCache", dev, g(pci), 0, demo_vk_out(1), STEP + 25);
    uint64_t cache = demo_vk_result(1);
    /* Colour becomes source * weight + target * (1 - weight), the weight being the fragment
       shader's second output. Source 0.8, weight 0.25 and target 0.4 give 0.2 + 0.3 = 0.5. Alpha
       is simply the source's. */
    static const VkPipelineColorBlendAttachmentState dual_source = {
        .blendEnable = VK_TRUE,
        .srcColorBlendFactor = VK_BLEND_FACTOR_SRC1_COLOR, /* colour times weight */
        .dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC1_COLOR,
        .srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE,
        .dstAlphaBlendFactor = VK_BLEND_FACTOR_ZERO,
        .colorWriteMask = 0xF,
    };
    /* Stride 16 is one four-float vertex, and extent 64 fixes the viewport to the framebuffer's
       size. */
    const struct DemoPipeline dual = {vs, fs, pipeline_layout, pass, 16, VK_FORMAT_R32G32B32A32_SFLOAT, 64, &dual_source};
    uint64_t pipe = demo_vk_pipeline(cpu, dev, &dual, 2, STEP + 26);
    demo_say(cpu, "demo: shaders and a dual-source pipeline");
    VkDescriptorPoolSize *size = demo_vk_space(sizeof *size);
    size->type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    /* Two sets with one uniform buffer each. */
    size->descriptorCount = 2;
    VkDescriptorPoolCreateInfo *dpi = demo_vk_space(sizeof *dpi);
    dpi->sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    /* Without this flag sets could not be freed one by one, as vkFreeDescriptorSets does at the
       end. */
    dpi->flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    dpi->maxSets = 2;
    dpi->poolSizeCount = 1;
    dpi->pPoolSizes = size;
    demo_vk_ok(cpu, "vkCreateDescriptorPool", dev, g(dpi), 0, demo_vk_out(3), STEP + 27);
    uint64_t pool = demo_vk_result(3);
    /* vkAllocateDescriptorSets reads one layout per set, so the same handle is given twice. */
    uint64_t *layouts = demo_vk_space(16);
    layouts[0] = layouts[1] = set_layout;
    VkDescriptorSetAllocateInfo *dai = demo_vk_space(sizeof *dai);
    dai->sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    dai->descriptorPool = (VkDescriptorPool)(uintptr_t)pool;
    dai->descriptorSetCount = 2;
    dai->pSetLayouts = (const VkDescriptorSetLayout *)layouts;
    /* Room for two 8-byte handles, written by the call and read again when the sets are freed. */
    uint64_t *sets = demo_vk_space(16);
    demo_vk_ok(cpu, "vkAllocateDescriptorSets", dev, g(dai), g(sets), 0, STEP + 28);
    demo_say(cpu, "demo: two descriptor sets");

    /* The linear image's own barrier out of PREINITIALIZED, submitted with a fence. */
    uint64_t cmd_pool;
    uint64_t cmd = demo_vk_command_buffer(cpu, dev, 0, 4, STEP + 29, &cmd_pool);
    demo_vk_begin_once(cpu, cmd, STEP + 31);
    demo_vk_preinitialized_barrier(cpu, cmd, linear, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    uint64_t fence = demo_vk_submit_once(cpu, dev, 0, 5, STEP + 32);
    demo_say(cpu, "demo: barrier submitted, fence waited for");

    /* Everything destroyed, the pools taking their children. */
    demo_vk_free_once(cpu, dev, cmd_pool, fence, 5);
    vk4(cpu, "vkFreeDescriptorSets", dev, pool, 1, g(sets));
    vk4(cpu, "vkDestroyDescriptorPool", dev, pool, 0, 0);
    vk4(cpu, "vkDestroyPipeline", dev, pipe, 0, 0);
    vk4(cpu, "vkDestroyPipelineCache", dev, cache, 0, 0);
    vk4(cpu, "vkDestroyPipelineLayout", dev, pipeline_layout, 0, 0);
    vk4(cpu, "vkDestroyDescriptorSetLayout", dev, set_layout, 0, 0);
    vk4(cpu, "vkDestroyShaderModule", dev, vs, 0, 0);
    vk4(cpu, "vkDestroyShaderModule", dev, fs, 0, 0);
    vk4(cpu, "vkDestroyShaderModule", dev, strided, 0, 0);
    /* Users go before what they use: the framebuffer before its pass and view, the views before
       their images, and the images and buffer before the memory bound to them. */
    vk4(cpu, "vkDestroyFramebuffer", dev, framebuffer, 0, 0);
    vk4(cpu, "vkDestroyRenderPass", dev, pass, 0, 0);
    vk4(cpu, "vkDestroyImageView", dev, linear_view, 0, 0);
    vk4(cpu, "vkDestroyImageView", dev, optimal_view, 0, 0);
    vk4(cpu, "vkDestroyImage", dev, linear, 0, 0);
    vk4(cpu, "vkDestroyImage", dev, optimal, 0, 0);
    vk4(cpu, "vkDestroyBuffer", dev, buffer, 0, 0);
    vk4(cpu, "vkFreeMemory", dev, buffer_mem, 0, 0);
    vk4(cpu, "vkFreeMemory", dev, linear_mem, 0, 0);
    vk4(cpu, "vkFreeMemory", dev, optimal_mem, 0, 0);
    demo_say(cpu, "demo: Vulkan objects destroyed");
}
