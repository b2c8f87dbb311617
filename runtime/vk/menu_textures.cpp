/*
 * Draws Dear ImGui's output with a small Vulkan renderer and keeps the RGBA8 textures it samples.
 * Initialisation makes the descriptor and pipeline layouts, then sends the font through the same
 * path as other pictures; the resulting descriptor set, cast to ImTextureID, is the texture's id.
 * Each render copies vertices and indices into the next pair of ring buffers and records the
 * draws, remaking the pipeline when the window's render pass has changed. Renderer state and
 * texture list are shared without a lock, and textures are refused until the renderer has started.
 */
#include "vk/menu_textures.h"

#include "bytes.h"
#include "log.h"
#include "vk/device.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

struct MenuTexture {
    ImTextureID id;
    VkImage image;
    int width, height;
};

// The vertex and index buffers of the frames in flight: one pair per window frame slot
// and one spare, reused once the frame that drew from them has finished.
constexpr int kRing = VK_FRAME_SLOTS + 1;

// The Vulkan objects outlive an ImGui context, so `started` is kept apart from the context's own
// mark in BackendRendererName. `font` is also the fallback for draws whose texture id is not in
// the list.
struct MenuRenderer {
    bool started = false;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkRenderPass pipeline_pass = VK_NULL_HANDLE;  // the pass the pipeline was made for
    ImTextureID font = nullptr;
    HostBuffer vertices[kRing] = {}, indices[kRing] = {};
    int ring = 0;
};
MenuRenderer s_r;
std::vector<MenuTexture> s_textures;  // in making order

// Maps ImGui's positions to clip space with a scale and an offset, so no matrix is needed. The
// push block is two vec2, the 16 bytes that start_renderer declares and vk_imgui_render fills.
const char *kVertexShader = R"(#version 450
layout(push_constant) uniform Frame { vec2 scale; vec2 offset; } frame;
layout(location = 0) in vec2 pos;
layout(location = 1) in vec2 uv;
layout(location = 2) in vec4 colour;
layout(location = 0) out vec4 v_colour;
layout(location = 1) out vec2 v_uv;
void main() {
    v_colour = colour;
    v_uv = uv;
    gl_Position = vec4(pos * frame.scale + frame.offset, 0.0, 1.0);
}
)";
// Plain shapes go through the same shader: ImGui points their uv at a white texel of the font
// atlas, which leaves the vertex colour as it is. That is why a draw with no texture of its own
// can use the font's.
const char *kFragmentShader = R"(#version 450
layout(set = 0, binding = 0) uniform sampler2D tex;
layout(location = 0) in vec4 v_colour;
layout(location = 1) in vec2 v_uv;
layout(location = 0) out vec4 out_colour;
void main() { out_colour = v_colour * texture(tex, v_uv); }
)";

// Builds the one pipeline for the current g_vk.pass and notes that pass, so that vk_imgui_render
// can tell when to rebuild. A Vulkan pipeline works only with render passes compatible with the
// one it was made for. The layout must exist already, so start_renderer comes first.
void make_pipeline() {
    if (s_r.pipeline) vkDestroyPipeline(g_vk.dev, s_r.pipeline, nullptr);
    VkShaderModule vs = vk_glsl(kVertexShader, 0, "menu vertex");
    VkShaderModule fs = vk_glsl(kFragmentShader, 1, "menu fragment");
    VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                                 {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT, stages[0].module = vs, stages[0].pName = "main";
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT, stages[1].module = fs, stages[1].pName = "main";
    VkVertexInputBindingDescription binding = {0, sizeof(ImDrawVert), VK_VERTEX_INPUT_RATE_VERTEX};
    VkVertexInputAttributeDescription attrs[3] = {
        {0, 0, VK_FORMAT_R32G32_SFLOAT, (uint32_t)offsetof(ImDrawVert, pos)},
        {1, 0, VK_FORMAT_R32G32_SFLOAT, (uint32_t)offsetof(ImDrawVert, uv)},
        {2, 0, VK_FORMAT_R8G8B8A8_UNORM, (uint32_t)offsetof(ImDrawVert, col)},
    };
    VkPipelineVertexInputStateCreateInfo vi = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    vi.vertexBindingDescriptionCount = 1, vi.pVertexBindingDescriptions = &binding;
    vi.vertexAttributeDescriptionCount = 3, vi.pVertexAttributeDescriptions = attrs;
    VkPipelineInputAssemblyStateCreateInfo ia = {VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo vp = {VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    vp.viewportCount = 1, vp.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rs = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    rs.polygonMode = VK_POLYGON_MODE_FILL, rs.cullMode = VK_CULL_MODE_NONE, rs.lineWidth = 1;
    VkPipelineMultisampleStateCreateInfo ms = {VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState blend = {};
    blend.blendEnable = VK_TRUE;
    blend.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA, blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.colorBlendOp = VK_BLEND_OP_ADD;
    // Colour is weighted by the source alpha, but alpha itself adds up as coverage: a
    // half-transparent shape over an opaque pixel gives 0.5 + 1.0 * (1 - 0.5) = 1.0, so the target
    // stays opaque. With SRC_ALPHA here too it would fall to 0.75.
    blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE, blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.alphaBlendOp = VK_BLEND_OP_ADD;
    blend.colorWriteMask = 0xF;
    VkPipelineColorBlendStateCreateInfo cbs = {VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    cbs.attachmentCount = 1, cbs.pAttachments = &blend;
    VkDynamicState dyn[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo ds = {VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    ds.dynamicStateCount = 2, ds.pDynamicStates = dyn;
    // Zeroed, so depth and stencil tests and depth writes are off: menus draw in list order.
    VkPipelineDepthStencilStateCreateInfo depth = {VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    VkGraphicsPipelineCreateInfo pi = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    pi.stageCount = 2, pi.pStages = stages;
    pi.pVertexInputState = &vi, pi.pInputAssemblyState = &ia, pi.pViewportState = &vp;
    pi.pRasterizationState = &rs, pi.pMultisampleState = &ms, pi.pDepthStencilState = &depth;
    pi.pColorBlendState = &cbs, pi.pDynamicState = &ds;
    pi.layout = s_r.layout, pi.renderPass = g_vk.pass, pi.subpass = 0;
    VK_CHECK(vkCreateGraphicsPipelines(g_vk.dev, g_vk.pcache, 1, &pi, nullptr, &s_r.pipeline));
    vkDestroyShaderModule(g_vk.dev, vs, nullptr);
    vkDestroyShaderModule(g_vk.dev, fs, nullptr);
    s_r.pipeline_pass = g_vk.pass;
}

bool start_renderer() {
    VkDescriptorSetLayoutBinding b = {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT};
    VkDescriptorSetLayoutCreateInfo li = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    li.bindingCount = 1, li.pBindings = &b;
    if (vkCreateDescriptorSetLayout(g_vk.dev, &li, nullptr, &s_r.set_layout) != VK_SUCCESS) return false;
    // As many textures as ImGui's own backend allows: the font, the atlas, the sky and
    // the front end's pictures.
    VkDescriptorPoolSize size = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 64};
    VkDescriptorPoolCreateInfo pi = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    // Each texture takes one set with one sampler, so both limits are 64. The pool lacks the flag
    // for freeing single sets, so a used place is never given back.
    pi.maxSets = 64, pi.poolSizeCount = 1, pi.pPoolSizes = &size;
    if (vkCreateDescriptorPool(g_vk.dev, &pi, nullptr, &s_r.pool) != VK_SUCCESS) return false;
    VkPushConstantRange push = {VK_SHADER_STAGE_VERTEX_BIT, 0, 4 * sizeof(float)};
    VkPipelineLayoutCreateInfo pl = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pl.setLayoutCount = 1, pl.pSetLayouts = &s_r.set_layout, pl.pushConstantRangeCount = 1, pl.pPushConstantRanges = &push;
    if (vkCreatePipelineLayout(g_vk.dev, &pl, nullptr, &s_r.layout) != VK_SUCCESS) return false;
    return true;
}

// Linear search, null when absent. The pointer goes into the vector, so it is good only until the
// next push_back.
const MenuTexture *find_texture(ImTextureID id) {
    // An id made twice counts by its last entry.
    for (size_t i = s_textures.size(); i-- > 0;)
        if (s_textures[i].id == id) return &s_textures[i];
    return nullptr;
}

// Copies packed RGBA8 rows into a rectangle of the image through a staging buffer and leaves the
// image ready for sampling. `from` must be its current layout, or UNDEFINED, which lets the driver
// throw the old contents away and so suits only a new image. The caller has to check the rectangle
// first.
void upload(VkImage image, const uint8_t *rgba, int x, int y, int w, int h, VkImageLayout from) {
    HostBuffer staging = {};
    size_t bytes = (size_t)w * (size_t)h * 4;
    vk_host_buffer(&staging, bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, false);
    memcpy(staging.ptr, rgba, bytes);
    VkCommandBuffer cb = vk_once_begin();
    vk_image_barrier(cb, image, from, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkBufferImageCopy copy = {};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageOffset = {x, y, 0};
    copy.imageExtent = {(uint32_t)w, (uint32_t)h, 1};
    vkCmdCopyBufferToImage(cb, staging.buf, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    vk_image_barrier(cb, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    // The staging buffer is freed right after this, so the copy must have finished when
    // vk_once_end returns.
    vk_once_end(cb);
    vk_host_buffer_free(&staging);
}

// Room for `bytes` in one ring buffer; a smaller one is replaced (its frame is done).
void fit(HostBuffer *b, uint64_t bytes, VkBufferUsageFlags usage) {
    if (b->buf && b->size >= bytes) return;
    if (b->buf) vk_host_buffer_free(b);
    // Sizes double from 64 KiB so that a slowly growing menu does not reallocate on each frame: a
    // need of 100,000 bytes gives 131,072.
    uint64_t size = 64 * 1024;
    while (size < bytes) size *= 2;
    vk_host_buffer(b, size, usage, false);
}

}  // namespace

bool vk_imgui_init() {
    ImGuiIO &io = ImGui::GetIO();
    // The name is set last, so an init that failed leaves it null and can be tried again. Another
    // context arrives with it null and gets only a font upload, as `started` is already set.
    if (io.BackendRendererName) return true;
    if (!g_vk.dev || !g_vk.pass || (!s_r.started && !start_renderer())) {
        rt_log("[vk] ImGui's Vulkan backend didn't start\n");
        return false;
    }
    // Must come before the font upload: vk_imgui_texture returns null until this is set.
    s_r.started = true;
    unsigned char *pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    ImTextureID font = vk_imgui_texture(pixels, w, h);
    if (!font) {
        rt_log("[vk] ImGui's Vulkan backend didn't start\n");
        return false;
    }
    s_r.font = font;
    io.Fonts->SetTexID(font);
    io.BackendRendererName = "quill_vk";
    return true;
}

// Makes image, memory, contents, view and descriptor set in that order, since the later steps use
// the earlier ones, and lists the result for part updates. Sizes of zero or less are refused
// before they are cast to unsigned.
ImTextureID vk_imgui_texture(const uint8_t *rgba, int width, int height) {
    uint64_t bytes = 0;
    if (!s_r.started || !rgba || width <= 0 || height <= 0 || !size_mul((uint64_t)width * 4, (uint64_t)height, &bytes))
        return nullptr;
    VkImageCreateInfo ii = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.imageType = VK_IMAGE_TYPE_2D, ii.format = VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = {(uint32_t)width, (uint32_t)height, 1};
    ii.mipLevels = 1, ii.arrayLayers = 1, ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    VkImage image = VK_NULL_HANDLE;
    if (vkCreateImage(g_vk.dev, &ii, nullptr, &image) != VK_SUCCESS) return nullptr;
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(g_vk.dev, image, &req);
    int32_t type = vk_mem_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
    VkDeviceMemory mem = VK_NULL_HANDLE;
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = req.size, ai.memoryTypeIndex = (uint32_t)type;
    if (type < 0 || vkAllocateMemory(g_vk.dev, &ai, nullptr, &mem) != VK_SUCCESS) {
        vkDestroyImage(g_vk.dev, image, nullptr);
        return nullptr;
    }
    VK_CHECK(vkBindImageMemory(g_vk.dev, image, mem, 0));
    upload(image, rgba, 0, 0, width, height, VK_IMAGE_LAYOUT_UNDEFINED);
    VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = image, vi.viewType = VK_IMAGE_VIEW_TYPE_2D, vi.format = VK_FORMAT_R8G8B8A8_UNORM;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    if (vkCreateImageView(g_vk.dev, &vi, nullptr, &view) != VK_SUCCESS) return nullptr;
    VkDescriptorSetAllocateInfo si = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    si.descriptorPool = s_r.pool, si.descriptorSetCount = 1, si.pSetLayouts = &s_r.set_layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (vkAllocateDescriptorSets(g_vk.dev, &si, &set) != VK_SUCCESS) {
        rt_log("[vk] no room for another menu texture (%dx%d)\n", width, height);
        return nullptr;
    }
    VkDescriptorImageInfo info = {vk_linear_sampler(), view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet wr = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    wr.dstSet = set, wr.descriptorCount = 1, wr.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    wr.pImageInfo = &info;
    vkUpdateDescriptorSets(g_vk.dev, 1, &wr, 0, nullptr);
    ImTextureID id = (ImTextureID)set;
    s_textures.push_back({id, image, width, height});
    return id;
}

void vk_imgui_texture_part(ImTextureID id, const uint8_t *rgba, int x, int y, int width, int height) {
    const MenuTexture *t = id ? find_texture(id) : nullptr;
    // The bounds test below subtracts from the texture's size instead of adding to x, so large
    // arguments cannot overflow: in a 256 wide texture, x = 200 allows a width of at most 56.
    if (!t || !rgba || width <= 0 || height <= 0) return;
    // A rectangle reaching past the image would make the copy write outside it.
    if (x < 0 || y < 0 || width > t->width - x || height > t->height - y) {
        rt_log("[vk] menu texture part %d,%d %dx%d lies outside its %dx%d texture\n", x, y, width, height, t->width,
               t->height);
        return;
    }
    // From SHADER_READ_ONLY, not UNDEFINED, so that the pixels outside the rectangle survive.
    upload(t->image, rgba, x, y, width, height, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
}

// Uploads the draw lists, binds the shared state once, then issues one indexed draw for each
// visible command. An empty menu returns before the ring moves.
void vk_imgui_render(ImDrawData *data, VkCommandBuffer cb) {
    if (!s_r.started || !data || !cb || data->TotalVtxCount <= 0) return;
    float fw = data->DisplaySize.x * data->FramebufferScale.x, fh = data->DisplaySize.y * data->FramebufferScale.y;
    if (fw <= 0 || fh <= 0) return;
    if (!s_r.pipeline || s_r.pipeline_pass != g_vk.pass) make_pipeline();
    // Steps on each call that draws, so a pair comes round again after kRing calls; the ring
    // counts on one call a frame.
    s_r.ring = (s_r.ring + 1) % kRing;
    HostBuffer *vb = &s_r.vertices[s_r.ring], *ib = &s_r.indices[s_r.ring];
    fit(vb, (uint64_t)data->TotalVtxCount * sizeof(ImDrawVert), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
    fit(ib, (uint64_t)data->TotalIdxCount * sizeof(ImDrawIdx), VK_BUFFER_USAGE_INDEX_BUFFER_BIT);
    ImDrawVert *vtx = (ImDrawVert *)vb->ptr;
    ImDrawIdx *idx = (ImDrawIdx *)ib->ptr;
    for (int n = 0; n < data->CmdListsCount; n++) {
        const ImDrawList *list = data->CmdLists[n];
        memcpy(vtx, list->VtxBuffer.Data, list->VtxBuffer.Size * sizeof(ImDrawVert));
        memcpy(idx, list->IdxBuffer.Data, list->IdxBuffer.Size * sizeof(ImDrawIdx));
        vtx += list->VtxBuffer.Size, idx += list->IdxBuffer.Size;
    }
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s_r.pipeline);
    VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(cb, 0, 1, &vb->buf, &zero);
    vkCmdBindIndexBuffer(cb, ib->buf, 0, sizeof(ImDrawIdx) == 2 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
    VkViewport viewport = {0, 0, fw, fh, 0, 1};
    vkCmdSetViewport(cb, 0, 1, &viewport);
    // Maps DisplayPos to -1 and DisplayPos + DisplaySize to +1. For a 1280 wide display at 0 the
    // scale is 2/1280 and the offset -1, so x = 640 lands at 0.
    float frame[4] = {2.0f / data->DisplaySize.x, 2.0f / data->DisplaySize.y, 0, 0};
    frame[2] = -1.0f - data->DisplayPos.x * frame[0];
    frame[3] = -1.0f - data->DisplayPos.y * frame[1];
    vkCmdPushConstants(cb, s_r.layout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof frame, frame);
    ImVec2 origin = data->DisplayPos, scale = data->FramebufferScale;
    int vtx_base = 0, idx_base = 0;
    VkDescriptorSet bound = VK_NULL_HANDLE;
    for (int n = 0; n < data->CmdListsCount; n++) {
        const ImDrawList *list = data->CmdLists[n];
        for (const ImDrawCmd &cmd : list->CmdBuffer) {
            if (cmd.UserCallback) {
                if (cmd.UserCallback != ImDrawCallback_ResetRenderState) cmd.UserCallback(list, &cmd);
                continue;
            }
            // Clip rectangles are in ImGui's coordinates; moved by the origin and scaled, they
            // become framebuffer pixels. They are cut to the frame since Vulkan rejects negative
            // scissor offsets, and empty ones are skipped before the difference is cast to
            // unsigned.
            float x0 = std::max((cmd.ClipRect.x - origin.x) * scale.x, 0.0f);
            float y0 = std::max((cmd.ClipRect.y - origin.y) * scale.y, 0.0f);
            float x1 = std::min((cmd.ClipRect.z - origin.x) * scale.x, fw);
            float y1 = std::min((cmd.ClipRect.w - origin.y) * scale.y, fh);
            if (x1 <= x0 || y1 <= y0 || cmd.ElemCount == 0) continue;
            VkRect2D sc = {{(int32_t)x0, (int32_t)y0}, {(uint32_t)(x1 - x0), (uint32_t)(y1 - y0)}};
            vkCmdSetScissor(cb, 0, 1, &sc);
            // Each draw its own texture: an unknown or empty id draws with the font's.
            VkDescriptorSet set = (VkDescriptorSet)(cmd.TextureId && find_texture(cmd.TextureId) ? cmd.TextureId : s_r.font);
            if (set != bound) {
                vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s_r.layout, 0, 1, &set, 0, nullptr);
                bound = set;
            }
            // Offsets within a command are relative to its own list, hence the bases: if the first
            // list has 100 vertices and 150 indices, the second one's draws start from vertex 100
            // and index 150.
            vkCmdDrawIndexed(cb, cmd.ElemCount, 1, cmd.IdxOffset + idx_base, (int32_t)(cmd.VtxOffset + vtx_base), 0);
        }
        vtx_base += list->VtxBuffer.Size, idx_base += list->IdxBuffer.Size;
    }
    // Later drawing in the same pass expects the whole frame again.
    VkRect2D whole = {{0, 0}, {(uint32_t)fw, (uint32_t)fh}};
    vkCmdSetScissor(cb, 0, 1, &whole);
}
