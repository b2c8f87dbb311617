// HDR output. Under an HDR10 swapchain the window pass draws into one FP16 picture,
// and the output pass turns it into PQ-encoded BT.2020 light: SDR white at `hdr_white`
// nits, nothing above the display's `hdr_peak`. The pass, pipeline and set are made at
// the first HDR build; the picture again at every build.
//
// Index: rules | module state | the window's objects | metadata | frame | screenshots

#include "vk/hdr.h"

#include "vk/device.h"
#include "vk/present.h"

#include "log.h"
#include "settings.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

// ---- Rules ---------------------------------------------------------------------------------------

namespace {

// SMPTE ST 2084.
constexpr float kM1 = 0.1593017578125f, kM2 = 78.84375f, kC1 = 0.8359375f, kC2 = 18.8515625f, kC3 = 18.6875f;
constexpr float kBoostFrom = 0.72f;

// Both layouts hold 10 bits per channel with green in the middle and differ only in which end
// holds red. vk_hdr_to_png tells just these two apart, so a format added here needs a case there
// too.
bool hdr_colour_format(VkFormat f) {
    return f == VK_FORMAT_A2B10G10R10_UNORM_PACK32 || f == VK_FORMAT_A2R10G10B10_UNORM_PACK32;
}

// A white of 0 or less would divide by zero; the settings file keeps it within 80..400.
float usable_white(float white) { return white > 0 ? white : 1.0f; }

} // namespace

// The surface's own order decides between several matches. `out` is left untouched when the answer
// is false.
bool vk_hdr_pick(const VkSurfaceFormatKHR *formats, uint32_t count, bool forced, VkSurfaceFormatKHR *out) {
    for (uint32_t i = 0; i < count; i++) {
        if (!hdr_colour_format(formats[i].format)) continue;
        if (!forced && formats[i].colorSpace != VK_COLOR_SPACE_HDR10_ST2084_EXT) continue;
        *out = formats[i];
        return true;
    }
    return false;
}

void vk_hdr_boost(bool on, float peak, float white, float boost, float out[2]) {
    // With peak 1000, white 200 and boost 0.5 this gives (5 - 1) x 0.5 = 2. A peak below white
    // would go negative and is held at 0; the test on white keeps the division from a zero.
    out[0] = on && white > 0 ? std::max(0.0f, (peak / white - 1.0f) * boost) : 0.0f;
    out[1] = kBoostFrom;
}

// The same steps as the start of kHdrFrag, so a change to one belongs in the other. With white 200
// and peak 600, the colour {2, 1, 0} gives about {919, 200, 0} nits, then {600, 131, 0} once
// scaled.
void vk_hdr_light(const float colour[3], float white, float peak, float nits[3]) {
    float m = 0;
    for (int i = 0; i < 3; i++) {
        // An FP16 picture can hold negative values, and powf of a negative base with a fractional
        // exponent is NaN, so they are cut to 0 first.
        nits[i] = powf(std::max(colour[i], 0.0f), 2.2f) * white;
        m = std::max(m, nits[i]);
    }
    // One factor for all three channels keeps their ratios; clamping each channel alone would
    // shift the hue.
    if (m > peak)
        for (int i = 0; i < 3; i++) nits[i] *= peak / m;
}

// Light is a fraction of 10000 nits: at 10000, y is 1 and both sides of the division are 19.6875,
// so the code is 1. At 0 nits the result is kC1 to the power kM2, tiny but not exactly 0.
float vk_hdr_pq(float nits) {
    float y = powf(std::clamp(nits / 10000.0f, 0.0f, 1.0f), kM1);
    return powf((kC1 + kC2 * y) / (1.0f + kC3 * y), kM2);
}

float vk_hdr_pq_nits(float code) {
    float e = powf(std::clamp(code, 0.0f, 1.0f), 1.0f / kM2);
    // For code 1 both parts are 0.1640625, giving 10000 nits. Codes so low that e is under kC1
    // give 0 instead of a NaN, and since e is at most 1 the divisor stays above 0.
    return powf(std::max(e - kC1, 0.0f) / (kC2 - kC3 * e), 1.0f / kM1) * 10000.0f;
}

// ---- Module state --------------------------------------------------------------------------------

namespace {

// The objects have three lifetimes: layouts, pool and set are made once, pass and pipeline last as
// long as the format stays the same, and the picture is replaced at every build. A null handle
// means not made yet.
struct HdrState {
    VkRenderPass out_pass = VK_NULL_HANDLE;
    VkFormat pass_format = VK_FORMAT_UNDEFINED; // what out_pass and pipe_ were made for
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkPipeline pipe_ = VK_NULL_HANDLE;
    VkImage img = VK_NULL_HANDLE;
    VkDeviceMemory mem = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkFramebuffer fb = VK_NULL_HANDLE;
    uint32_t width = 0, height = 0;
    VkFormat format = VK_FORMAT_UNDEFINED; // the swapchain's: the channel order of screenshots
    PFN_vkSetHdrMetadataEXT set_metadata = nullptr;
    // Set with a null set_metadata, it means there is no call to make and the driver isn't asked
    // again.
    bool looked_up = false;
    // The values vk_hdr_finish last handed over. vk_hdr_metadata doesn't touch them, so a new
    // swapchain under unchanged settings gets its metadata from that call, not from the comparison
    // in vk_hdr_finish.
    float sent_peak = 0, sent_white = 0;
} g_hdr;

// The picture is read texel for texel: it has the target's size.
const char *kHdrFrag = R"(#version 450
layout(set = 0, binding = 0) uniform sampler2D picture;
layout(push_constant) uniform P { float white; float peak; } p;
layout(location = 0) out vec4 o;
void main() {
    vec3 c = pow(max(texelFetch(picture, ivec2(gl_FragCoord.xy), 0).rgb, vec3(0.0)), vec3(2.2)) * p.white;
    float m = max(c.r, max(c.g, c.b));
    if (m > p.peak) c *= p.peak / m;
    // BT.709 to BT.2020 primaries (the rows as columns: GLSL matrices are column-major).
    c = mat3(0.6274, 0.0691, 0.0164, 0.3293, 0.9195, 0.0880, 0.0433, 0.0114, 0.8956) * c;
    vec3 y = pow(clamp(c / 10000.0, 0.0, 1.0), vec3(0.1593017578125));
    o = vec4(pow((0.8359375 + 18.8515625 * y) / (1.0 + 18.6875 * y), vec3(78.84375)), 1.0);
})";

// ---- The window's objects --------------------------------------------------------------------------

void make_layouts() {
    VkSampler sampler = vk_linear_sampler();
    // The sampler is built into the layout as an immutable one, so make_picture writes the set
    // with a null sampler. It has to live as long as the layout is in use.
    VkDescriptorSetLayoutBinding b = {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT,
                                      &sampler};
    VkDescriptorSetLayoutCreateInfo li = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 1, &b};
    VkDescriptorSetLayout sl = VK_NULL_HANDLE;
    VK_CHECK(vkCreateDescriptorSetLayout(g_vk.dev, &li, NULL, &sl));
    g_hdr.set_layout = sl;
    // Eight bytes: white at offset 0 and peak at 4, as in the shader's block P and the push array
    // of vk_hdr_finish.
    VkPushConstantRange range = {VK_SHADER_STAGE_FRAGMENT_BIT, 0, 8};
    VkPipelineLayoutCreateInfo pl = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 1, &sl, 1, &range};
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VK_CHECK(vkCreatePipelineLayout(g_vk.dev, &pl, NULL, &layout));
    g_hdr.layout = layout;
    // Room for a single set, which is never freed: each build points it at the new picture
    // instead.
    VkDescriptorPoolSize size = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1};
    VkDescriptorPoolCreateInfo di = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr, 0, 1, 1, &size};
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VK_CHECK(vkCreateDescriptorPool(g_vk.dev, &di, NULL, &pool));
    g_hdr.pool = pool;
    VkDescriptorSetAllocateInfo ai = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr, pool, 1, &sl};
    VkDescriptorSet set = VK_NULL_HANDLE;
    VK_CHECK(vkAllocateDescriptorSets(g_vk.dev, &ai, &set));
    g_hdr.set = set;
}

// Made for the first HDR build's format; a later build in another format (a display
// that changed under the window) gets a pass and pipeline of its own format.
void make_pass(VkFormat format) {
    if (g_hdr.out_pass && g_hdr.pass_format == format) return;
    // These are destroyed at once, not deferred, so no submitted frame may still use them.
    // Framebuffers meant for the output pass have to be made after this, from the new pass.
    if (g_hdr.pipe_) vkDestroyPipeline(g_vk.dev, g_hdr.pipe_, nullptr);
    if (g_hdr.out_pass) vkDestroyRenderPass(g_vk.dev, g_hdr.out_pass, nullptr);
    // The old contents of the swapchain image needn't be loaded, as the output draw replaces them.
    VkRenderPass out_pass = vk_colour_pass(format, VK_ATTACHMENT_LOAD_OP_DONT_CARE);
    g_hdr.out_pass = out_pass;
    g_hdr.pass_format = format;
    VkShaderModule vs = vk_glsl(vk_screen_vertex_glsl(), 0, "hdr.vert"), fs = vk_glsl(kHdrFrag, 1, "hdr.frag");
    g_hdr.pipe_ = vk_screen_pipeline(g_hdr.layout, out_pass, vs, fs, g_vk.pcache);
    // Vulkan allows modules to be destroyed as soon as the pipeline made from them exists.
    vkDestroyShaderModule(g_vk.dev, vs, nullptr);
    vkDestroyShaderModule(g_vk.dev, fs, nullptr);
}

// Users go before what they use: framebuffer, view, image, then memory. Clearing the handles makes
// a second call harmless and the first build, with nothing to destroy, a plain pass through.
void destroy_picture() {
    if (g_hdr.fb) vkDestroyFramebuffer(g_vk.dev, g_hdr.fb, nullptr);
    if (g_hdr.view) vkDestroyImageView(g_vk.dev, g_hdr.view, nullptr);
    if (g_hdr.img) vkDestroyImage(g_vk.dev, g_hdr.img, nullptr);
    if (g_hdr.mem) vkFreeMemory(g_vk.dev, g_hdr.mem, nullptr);
    g_hdr.fb = VK_NULL_HANDLE;
    g_hdr.view = VK_NULL_HANDLE;
    g_hdr.img = VK_NULL_HANDLE;
    g_hdr.mem = VK_NULL_HANDLE;
}

void make_picture(uint32_t width, uint32_t height) {
    VkImageCreateInfo ii = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R16G16B16A16_SFLOAT;
    ii.extent = {width, height, 1};
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    // The window pass draws into the picture and the output pass reads it, so both usages are
    // needed.
    ii.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    ii.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkImage img = VK_NULL_HANDLE;
    VK_CHECK(vkCreateImage(g_vk.dev, &ii, NULL, &img));
    g_hdr.img = img;
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(g_vk.dev, img, &req);
    int32_t type = vk_mem_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
    // Device-local memory is only a preference; failing that, any type the image accepts will do.
    if (type < 0) type = vk_mem_type(req.memoryTypeBits, 0, 0);
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size, (uint32_t)type};
    VkDeviceMemory mem = VK_NULL_HANDLE;
    VK_CHECK(vkAllocateMemory(g_vk.dev, &ai, NULL, &mem));
    g_hdr.mem = mem;
    // The memory has to be bound before a view of the image can be made.
    VK_CHECK(vkBindImageMemory(g_vk.dev, img, mem, 0));
    VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = img;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = VK_FORMAT_R16G16B16A16_SFLOAT;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    VK_CHECK(vkCreateImageView(g_vk.dev, &vi, NULL, &view));
    g_hdr.view = view;
    VkFramebufferCreateInfo fi = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    // This is the window pass, not out_pass: the picture is the target of the first and the source
    // of the second. g_vk.pass must therefore already have the FP16 format.
    fi.renderPass = g_vk.pass;
    fi.attachmentCount = 1;
    fi.pAttachments = &view;
    fi.width = width;
    fi.height = height;
    fi.layers = 1;
    VkFramebuffer fb = VK_NULL_HANDLE;
    VK_CHECK(vkCreateFramebuffer(g_vk.dev, &fi, NULL, &fb));
    g_hdr.fb = fb;
    g_hdr.width = width;
    g_hdr.height = height;
    VkDescriptorImageInfo di = {VK_NULL_HANDLE, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, g_hdr.set, 0, 0, 1,
                              VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, &di};
    // The same set is rewritten at each build, so no pending command buffer may be using it at
    // this point.
    vkUpdateDescriptorSets(g_vk.dev, 1, &w, 0, nullptr);
}

// ---- Metadata ---------------------------------------------------------------------------------------

// The call exists only where the device was made with the extension, which it is
// whenever the driver offers it.
PFN_vkSetHdrMetadataEXT metadata_call() {
    // Without a device the lookup isn't marked as done, so a later call can still find the
    // function.
    if (g_hdr.looked_up || !g_vk.dev) return g_hdr.set_metadata;
    g_hdr.looked_up = true;
    uint32_t n = 0;
    vkEnumerateDeviceExtensionProperties(g_vk.phys, nullptr, &n, nullptr);
    std::vector<VkExtensionProperties> offered(n);
    if (n) vkEnumerateDeviceExtensionProperties(g_vk.phys, nullptr, &n, offered.data());
    for (const VkExtensionProperties &e : offered)
        if (strcmp(e.extensionName, VK_EXT_HDR_METADATA_EXTENSION_NAME) == 0)
            g_hdr.set_metadata = (PFN_vkSetHdrMetadataEXT)vkGetDeviceProcAddr(g_vk.dev, "vkSetHdrMetadataEXT");
    return g_hdr.set_metadata;
}

void send_metadata(float peak, float white) {
    PFN_vkSetHdrMetadataEXT fn = metadata_call();
    if (!fn || !g_vk.swapchain) return;
    VkHdrMetadataEXT md = {VK_STRUCTURE_TYPE_HDR_METADATA_EXT};
    md.displayPrimaryRed = {0.708f, 0.292f};
    md.displayPrimaryGreen = {0.170f, 0.797f};
    md.displayPrimaryBlue = {0.131f, 0.046f};
    md.whitePoint = {0.3127f, 0.3290f};
    md.maxLuminance = peak;
    md.minLuminance = 0.001f;
    // The output pass scales down whatever exceeds the peak, so the peak serves as the content's
    // maximum as well as the display's. SDR white stands for the frame average.
    md.maxContentLightLevel = peak;
    md.maxFrameAverageLightLevel = white;
    fn(g_vk.dev, 1, &g_vk.swapchain, &md);
}

} // namespace

VkFormat vk_hdr_format(void) { return VK_FORMAT_R16G16B16A16_SFLOAT; }
VkFramebuffer vk_hdr_framebuffer(void) { return g_hdr.fb; }
VkRenderPass vk_hdr_out_pass(void) { return g_hdr.out_pass; }

void vk_hdr_window(VkFormat format, uint32_t width, uint32_t height) {
    g_hdr.format = format;
    // Layouts come first: the pipeline is built on g_hdr.layout, and make_picture writes into the
    // set allocated with it.
    if (!g_hdr.layout) make_layouts();
    make_pass(format);
    destroy_picture();
    make_picture(width, height);
}

void vk_hdr_metadata(void) { send_metadata(g_settings.hdr_peak, g_settings.hdr_white); }

void vk_hdr_metadata_call(PFN_vkSetHdrMetadataEXT fn) {
    g_hdr.set_metadata = fn;
    // Marks the lookup as done, so metadata_call returns `fn`, even a null one, without asking the
    // driver.
    g_hdr.looked_up = true;
}

void vk_hdr_show(float out[2]) {
    vk_hdr_boost(g_vk.hdr != 0, g_settings.hdr_peak, g_settings.hdr_white, g_settings.hdr_boost, out);
}

// ---- Frame -------------------------------------------------------------------------------------------

void vk_hdr_finish(VkCommandBuffer cb, VkFramebuffer framebuffer) {
    // Read once, so the metadata and the push constants of a frame agree.
    float peak = g_settings.hdr_peak, white = g_settings.hdr_white;
    // A change in the menu reaches the display at the next frame.
    if (peak != g_hdr.sent_peak || white != g_hdr.sent_white) {
        send_metadata(peak, white);
        // Recorded even when send_metadata had no call or swapchain to use, so it isn't tried
        // again on every frame.
        g_hdr.sent_peak = peak;
        g_hdr.sent_white = white;
    }
    // The window pass must have ended, leaving the picture in the colour attachment layout. The
    // barrier has to come before the output pass begins, which samples the picture.
    vk_image_barrier(cb, g_hdr.img, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    VkRenderPassBeginInfo bi = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    bi.renderPass = g_hdr.out_pass;
    bi.framebuffer = framebuffer;
    bi.renderArea = {{0, 0}, {g_hdr.width, g_hdr.height}};
    vkCmdBeginRenderPass(cb, &bi, VK_SUBPASS_CONTENTS_INLINE);
    // The pipeline is kept when only the size changes, so viewport and scissor are set here from
    // the picture's current size.
    VkViewport vp = {0, 0, (float)g_hdr.width, (float)g_hdr.height, 0, 1};
    vkCmdSetViewport(cb, 0, 1, &vp);
    VkRect2D sc = {{0, 0}, {g_hdr.width, g_hdr.height}};
    vkCmdSetScissor(cb, 0, 1, &sc);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, g_hdr.pipe_);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, g_hdr.layout, 0, 1, &g_hdr.set, 0, nullptr);
    float push[2] = {usable_white(white), peak};
    vkCmdPushConstants(cb, g_hdr.layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof push, push);
    vkCmdDraw(cb, 3, 1, 0, 0);
    vkCmdEndRenderPass(cb);
}

// ---- Screenshots ---------------------------------------------------------------------------------------

void vk_hdr_to_png(uint8_t *pixels, uint64_t count) {
    // Each 10-bit code's light, worked out once.
    static const std::vector<float> nits = [] {
        std::vector<float> t(1024);
        for (int v = 0; v < 1024; v++) t[v] = vk_hdr_pq_nits(v / 1023.0f);
        return t;
    }();
    // In A2B10G10R10 red is the low ten bits and blue starts at bit 20; in the other format they
    // trade places. The top two bits, alpha, are ignored.
    bool red_low = g_hdr.format == VK_FORMAT_A2B10G10R10_UNORM_PACK32;
    float white = usable_white(g_settings.hdr_white);
    float brightest = 0;
    for (uint64_t i = 0; i < count; i++) {
        uint8_t *p = pixels + 4 * i;
        uint32_t v;
        // The whole pixel is copied out before its bytes are overwritten below; memcpy also avoids
        // any demand on the buffer's alignment.
        memcpy(&v, p, 4);
        float r = nits[red_low ? v & 1023 : (v >> 20) & 1023], g = nits[(v >> 10) & 1023],
              b = nits[red_low ? (v >> 20) & 1023 : v & 1023];
        // BT.2020 to BT.709 primaries.
        float c[3] = {1.6605f * r - 0.5876f * g - 0.0728f * b, -0.1246f * r + 1.1329f * g - 0.0083f * b,
                      -0.0182f * r - 0.1006f * g + 1.1187f * b};
        for (int k = 0; k < 3; k++) {
            // Taken before the limit to white, so the log shows highlights that the 8-bit picture
            // loses.
            brightest = std::max(brightest, c[k]);
            // Undoes the 2.2 power of the output pass: at white 200, 100 nits gives 0.5 to the
            // power 1/2.2, about 0.73, stored as 186. Light above white becomes 255, and negative
            // values from colours outside BT.709 become 0.
            float x = std::min(powf(std::max(c[k], 0.0f) / white, 1.0f / 2.2f), 1.0f);
            p[k] = (uint8_t)lrintf(x * 255.0f);
        }
        p[3] = 255;
    }
    rt_log("[hdr] screenshot: at most %.0f nits (white is %.0f, the display's peak %.0f)\n", brightest,
           g_settings.hdr_white, g_settings.hdr_peak);
}
