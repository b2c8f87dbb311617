// The game's swapchain, presentation and pacing. The swapchain is virtual: its images
// are device images at the game's size, which the show step draws into the window's
// own swapchain. The present holds the render thread until the frame's deadline, which
// is what gives the game its pace.
//
// Index: rules | state | show objects | show step | presenter | swapchain calls | present |
// services

#include "vk/present.h"

#include "vk/between.h"
#include "vk/between_draw.h"
#include "vk/commands.h"
#include "vk/device.h"
#include "vk/guest.h"
#include "vk/guest_call.h"
#include "vk/guest_map.h"
#include "vk/guest_objects.h"
#include "vk/hdr.h"
#include "vk/prompts.h"
#include "vk/scale.h"
#include "vk/tape.h"
#include "vk/window.h"

#include "hle/vi.h"
#include "input/game.h"
#include "input/input.h"
#include "input/picture.h"
#include "input/skip.h"
#include "ui/menu.h"

#include "crash.h"
#include "env.h"
#include "fnprof.h"
#include "log.h"
#include "log_lines.h"
#include "plat.h"
#include "settings.h"
#include "timeline.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <thread>

// ---- Rules -------------------------------------------------------------------------------------

uint64_t vk_pace_period(unsigned speed) { return speed ? VK_FRAME_NS / speed : 0; }

// Places frames on an even grid of deadlines; `next` holds the coming one. With a period of 10 and
// next = 100, now = 95 gives 100 and moves next to 110. From there now = 115 still gives 110,
// already past, so nothing is left to wait for and the lost time is made up; now = 125 is more
// than a period late and gives 125.
uint64_t vk_pace_deadline(uint64_t now, uint64_t *next, uint64_t period, bool uncapped) {
    if (uncapped || period == 0) {
        *next = now;
        return now;
    }
    // Falling more than a period behind restarts the grid instead of hurrying to catch up.
    uint64_t deadline = now > *next + period ? now : *next;
    *next = deadline + period;
    return deadline;
}

static uint64_t gcd(uint64_t a, uint64_t b) {
    while (b) {
        uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// Finds which pictures of a grid of `rate` a second fall within game frame k0, counting game
// frames at 60 a second. Picture m stands at m * 60 / rate frames, and the frame owns the m from t
// + 1 to u. phases are places within the frame, above 0 and up to 1; offsets are nanoseconds after
// the deadline. At 144 and k0 = 1, t = 2 and u = 4 give phases 0.25 and 0.667.
uint32_t vk_between_schedule(uint64_t k0, uint32_t rate, float phases[8], int64_t offsets[8]) {
    if (rate == 0) return 0;
    uint64_t g = gcd(60, rate);
    uint64_t t = k0 * rate / 60, u = (k0 + 1) * rate / 60;
    // Below 60 a second some frames own no picture: at 30, frame 0 gives none and frame 1 gives
    // one at phase 1.
    if (u <= t) return 0;
    // The output arrays hold eight; above 480 a second a frame can own more, and the later ones
    // are dropped.
    uint32_t n = u - t > 8 ? 8 : (uint32_t)(u - t);
    for (uint32_t j = 0; j < n; j++) {
        int64_t num = (int64_t)((t + 1 + j) * 60) - (int64_t)(k0 * rate);
        phases[j] = (float)((double)num / (double)rate);
        // The first picture leaves at the deadline, the rest at their places on the grid.
        float off = (phases[j] - (float)g / (float)rate) * (float)VK_FRAME_NS;
        // g / rate is the smallest phase the grid can produce, so offsets start from 0. At 144
        // that is 12/144: phase 0.25 leaves 0.167 of a frame after the deadline, and only phase
        // 0.083 leaves right on it.
        offsets[j] = (int64_t)off;
    }
    return n;
}

// Fits the game's picture into the window with its shape kept, leaving bars at the sides or above
// and below. A 1280x720 picture with aspect 1 in a 1920x1200 window gives 1920x1080 at y = 60, so
// rect, in fractions of the window, is 0, 0.05, 1, 0.9. `aspect` is a factor on the picture's own
// ratio, not the ratio itself.
VkShowPlace vk_show_place(uint32_t W, uint32_t H, uint32_t gw, uint32_t gh, float aspect, uint64_t crop) {
    VkShowPlace p = {};
    float a = gh ? (float)gw / (float)gh * aspect : 1.0f;
    float pw, ph;
    if ((float)W / (float)H > a) {
        pw = a * (float)H;
        ph = (float)H;
    } else {
        pw = (float)W;
        ph = (float)W / a;
    }
    float x = ((float)W - pw) / 2, y = ((float)H - ph) / 2;
    p.rect[0] = x / (float)W;
    p.rect[1] = y / (float)H;
    p.rect[2] = pw / (float)W;
    p.rect[3] = ph / (float)H;
    p.scissor[0] = (int32_t)lroundf(x);
    p.scissor[1] = (int32_t)lroundf(y);
    p.scissor[2] = (int32_t)lroundf(pw);
    p.scissor[3] = (int32_t)lroundf(ph);
    p.viewport[0] = x;
    p.viewport[1] = y;
    p.viewport[2] = pw;
    p.viewport[3] = ph;
    // Four 16-bit fields from the low end: x, y, width, height, in game pixels. A crop with no
    // size, or one that reaches past the picture, is ignored. Otherwise the viewport grows until
    // the crop fills the letterbox: with pw = 1920, x = 0, gw = 1280, cx = 320 and cw = 640 it
    // becomes 3840 wide from -960, and game column 320 lands at 0.
    uint32_t cx = crop & 0xFFFF, cy = (crop >> 16) & 0xFFFF, cw = (crop >> 32) & 0xFFFF, ch = (crop >> 48) & 0xFFFF;
    if (cw && ch && cx + cw <= gw && cy + ch <= gh) {
        // The crop rectangle fills the letterbox; the scissor cuts off the rest.
        p.viewport[0] = x - pw * (float)cx / (float)cw;
        p.viewport[1] = y - ph * (float)cy / (float)ch;
        p.viewport[2] = pw * (float)gw / (float)cw;
        p.viewport[3] = ph * (float)gh / (float)ch;
    }
    return p;
}

// One triangle without a vertex buffer: indices 0, 1, 2 give the corners (-1,-1), (3,-1), (-1,3),
// which cover the whole viewport with no seam.
const char *vk_screen_vertex_glsl(void) {
    return R"(#version 450
void main() {
    vec2 uv = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
    gl_Position = vec4(uv * 2.0 - 1.0, 0.0, 1.0);
})";
}

// Fills a create info whose pointers lead to other members of *p. Do not copy or move the struct
// afterwards, and keep it alive until the pipeline is made. A caller can change a member, such as
// the blending, before it creates the pipeline.
void vk_screen_pipeline_info(VkScreenPipelineInfo *p, VkPipelineLayout layout, VkRenderPass pass, VkShaderModule vs,
                             VkShaderModule fs) {
    p->stages[0] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT, vs,
                    "main"};
    p->stages[1] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_FRAGMENT_BIT, fs,
                    "main"};
    p->vi = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    p->ia = {VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO, nullptr, 0, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST};
    p->vp = {VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO, nullptr, 0, 1, nullptr, 1, nullptr};
    p->rs = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    p->rs.polygonMode = VK_POLYGON_MODE_FILL;
    p->rs.cullMode = VK_CULL_MODE_NONE;
    p->rs.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    p->rs.lineWidth = 1;
    p->ms = {VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    p->ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    p->blend = {};
    p->blend.colorWriteMask = 0xF;
    p->cbs = {VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    p->cbs.attachmentCount = 1;
    p->cbs.pAttachments = &p->blend;
    p->dyn[0] = VK_DYNAMIC_STATE_VIEWPORT;
    p->dyn[1] = VK_DYNAMIC_STATE_SCISSOR;
    p->ds = {VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO, nullptr, 0, 2, p->dyn};
    VkGraphicsPipelineCreateInfo &pi = p->info;
    pi = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    pi.stageCount = 2;
    pi.pStages = p->stages;
    pi.pVertexInputState = &p->vi;
    pi.pInputAssemblyState = &p->ia;
    pi.pViewportState = &p->vp;
    pi.pRasterizationState = &p->rs;
    pi.pMultisampleState = &p->ms;
    pi.pColorBlendState = &p->cbs;
    pi.pDynamicState = &p->ds;
    pi.layout = layout;
    pi.renderPass = pass;
}

VkPipeline vk_screen_pipeline(VkPipelineLayout layout, VkRenderPass pass, VkShaderModule vs, VkShaderModule fs,
                              VkPipelineCache cache) {
    VkScreenPipelineInfo p;
    vk_screen_pipeline_info(&p, layout, pass, vs, fs);
    VkPipeline pipeline = VK_NULL_HANDLE;
    VK_CHECK(vkCreateGraphicsPipelines(g_vk.dev, cache, 1, &p.info, NULL, &pipeline));
    return pipeline;
}

// ---- State -------------------------------------------------------------------------------------

namespace {

// `last_show` is the sequence number of the last queued request that shows this image. The acquire
// call waits for it before handing the image back to the game; 0 means nothing to wait for.
struct GameImage {
    VkImage img;
    VkDeviceMemory mem;
    VkImageView view;
    uint64_t last_show;
};

// count is 0 while no swapchain exists. Images are handed out in turn through `next`, and
// last_index is -1 until the first present. vkCreateSwapchainKHR makes at most the four that fit
// here.
struct GameSwapchain {
    uint32_t count, next;
    uint32_t width, height;
    uint32_t format;
    GameImage im[4];
    int32_t last_index = -1;
};

GameSwapchain gsc;
std::atomic<uint64_t> g_presents{0};
std::atomic<uint64_t> g_represents{0};

uint64_t (*g_now)(void) = plat_now_ns;
void (*g_sleep_until)(uint64_t) = plat_sleep_until_ns;
VkShowSeen g_seen = nullptr;
// Frame generation's own functions; tests put theirs in place.
void frame_generation_frame(VkFormat format, const float *phases, uint32_t n, int32_t *out) {
    FrameTape *tape = tape_present();
    between_frame(tape, format, phases, n, out);
    tape_done();
}
VkImageView frame_generation_picture(int32_t index) { return index >= 0 ? between_picture((uint32_t)index) : VK_NULL_HANDLE; }
VkBetweenSource g_between = {between_on, between_rate, frame_generation_frame, frame_generation_picture, between_forget};

std::atomic<float> g_rect[4] = {0.0f, 0.0f, 0.0f, 0.0f};
std::atomic<uint64_t> g_rate_tenths{0};

// last_show and the rate base are plain fields because shows must not overlap: code that shows on
// the render thread first drains the presenter.
struct ShowStats {
    std::atomic<uint64_t> shows{0};
    std::atomic<uint64_t> largest_gap{0};
    uint64_t last_show = 0;
    // The gap sums are written by whichever thread shows and read by the statistics line.
    std::mutex gaps_lock;
    double gap_sum_ms = 0, gap_sq_ms = 0;
    uint64_t gaps = 0;
    uint64_t rate_base_ns = 0, rate_base_shows = 0;
} g_show;

// Totals as they stood at the last statistics line, so that the next one can print differences.
// statistics_line refills it by position, so its brace lists must follow the order of the fields.
struct PresentStats {
    uint64_t base_ns = 0, last_present = 0, longest_gap = 0;
    uint64_t presents = 0, shows = 0, passes = 0, splits = 0;
    bool started = false;
} g_pstats;

template <typename T> T *arg(GuestCpu *cpu, int i) { return vk_arg<T>(cpu, i); }

// An sRGB view would convert the values to linear when sampled; the UNORM twin reads the stored
// ones unchanged, which is what the show shader's arithmetic works on.
VkFormat unorm_of(VkFormat f) {
    if (f == VK_FORMAT_R8G8B8A8_SRGB) return VK_FORMAT_R8G8B8A8_UNORM;
    if (f == VK_FORMAT_B8G8R8A8_SRGB) return VK_FORMAT_B8G8R8A8_UNORM;
    return f;
}

// ---- Show objects ------------------------------------------------------------------------------

struct ShowObjects {
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout pipe_layout = VK_NULL_HANDLE;
    VkDescriptorPool set_pool = VK_NULL_HANDLE;
    // Used in turn, one for each show, and allocated on first use. A set may not be rewritten
    // while the GPU still reads it, and 32 shows lie between two uses of the same one.
    VkDescriptorSet set[32] = {};
    uint32_t next_set = 0;
    VkPipeline show_pipe = VK_NULL_HANDLE;
    VkRenderPass pipe_pass = VK_NULL_HANDLE;
} g_so;

const char *kPresentVert = R"(#version 450
layout(location = 0) out vec2 uv;
void main() {
    uv = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
    gl_Position = vec4(uv * 2.0 - 1.0, 0.0, 1.0);
})";

// Gamma first, then the highlight boost. k rises from 0 at `from` to 1 at full brightness of the
// strongest channel, and the light is raised by 1 + over * k * k; the 1/2.2 power turns that into
// a factor on encoded colour. With over = 1 a full white pixel is multiplied by about 1.37.
const char *kPresentFrag = R"(#version 450
layout(set = 0, binding = 0) uniform sampler2D picture;
layout(push_constant) uniform P { float over; float from; float gamma; } p;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 o;
void main() {
    vec3 c = texture(picture, uv).rgb;
    if (p.gamma != 1.0) c = pow(clamp(c, 0.0, 1.0), vec3(1.0 / p.gamma));
    if (p.over > 0.0) {
        float k = smoothstep(p.from, 1.0, max(c.r, max(c.g, c.b)));
        c *= pow(1.0 + p.over * k * k, 1.0 / 2.2);
    }
    o = vec4(c, 1.0);
})";

// Cheap to call again: the device objects are made once, and the pipeline only when the window
// pass has changed. While no window pass exists it stops after the first part.
void build_show_objects() {
    if (!g_so.set_layout) {
        // The sampler is baked into the layout, so show_step writes its sets without one.
        VkSampler sampler = vk_linear_sampler();
        VkDescriptorSetLayoutBinding b = {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT,
                                          &sampler};
        VkDescriptorSetLayoutCreateInfo li = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 1, &b};
        VK_CHECK(vkCreateDescriptorSetLayout(g_vk.dev, &li, NULL, &g_so.set_layout));
        VkPushConstantRange range = {VK_SHADER_STAGE_FRAGMENT_BIT, 0, 12};
        VkPipelineLayoutCreateInfo pi = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 1, &g_so.set_layout,
                                         1, &range};
        VK_CHECK(vkCreatePipelineLayout(g_vk.dev, &pi, NULL, &g_so.pipe_layout));
        VkDescriptorPoolSize size = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 32};
        VkDescriptorPoolCreateInfo di = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr,
                                         VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT, 32, 1, &size};
        VK_CHECK(vkCreateDescriptorPool(g_vk.dev, &di, NULL, &g_so.set_pool));
    }
    if (g_so.show_pipe && g_so.pipe_pass == g_vk.pass) return;
    if (!g_vk.pass) return;
    if (g_so.show_pipe) vkDestroyPipeline(g_vk.dev, g_so.show_pipe, nullptr);
    VkShaderModule vs = vk_glsl(kPresentVert, 0, "present.vert"), fs = vk_glsl(kPresentFrag, 1, "present.frag");
    g_so.show_pipe = vk_screen_pipeline(g_so.pipe_layout, g_vk.pass, vs, fs, g_vk.pcache);
    g_so.pipe_pass = g_vk.pass;
    vkDestroyShaderModule(g_vk.dev, vs, nullptr);
    vkDestroyShaderModule(g_vk.dev, fs, nullptr);
}

// ---- Show step -----------------------------------------------------------------------------------

struct ShowRequest {
    // Filled by position in several places, so keep the field order. The view is sampled only when
    // the request is shown, which can be after the present has returned, so it must last until
    // then.
    VkImageView view;
    float aspect;
    uint64_t crop;
    uint64_t show_at;
    uint64_t frame;
    // 0 for the picture that ends a frame, which is never dropped; from 1 for those before it.
    uint32_t between;
    int32_t picture = -1; // frame generation's picture shown, held while queued or on screen
};

struct ShotSettings {
    int64_t window_shot = -1;
    const char *shot_path = "build/window.png";
    bool exit_after = false;
    const char *shot_at = nullptr;
    const char *shot_dir = "build/frames";
    bool shot_between = false;
};

const ShotSettings &shots() {
    static const ShotSettings s = [] {
        ShotSettings x;
        if (env_nonempty("VXRECOMP_WINDOW_SHOT")) x.window_shot = env_int("VXRECOMP_WINDOW_SHOT", -1);
        if (env_nonempty("VXRECOMP_SHOT_PATH")) x.shot_path = env_text("VXRECOMP_SHOT_PATH");
        x.exit_after = env_nonempty("VXRECOMP_EXIT_AFTER_SHOT");
        if (env_nonempty("VXRECOMP_SHOT_AT")) x.shot_at = env_text("VXRECOMP_SHOT_AT");
        if (env_nonempty("VXRECOMP_SHOT_DIR")) x.shot_dir = env_text("VXRECOMP_SHOT_DIR");
        x.shot_between = env_nonempty("VXRECOMP_SHOT_BETWEEN");
        return x;
    }();
    return s;
}

// True when `frame` is an item of a comma separated list. Whole numbers are compared, so "30,450"
// holds 30 and 450 but not 45. An item without digits is passed over.
bool frame_listed(const char *list, uint64_t frame) {
    for (const char *p = list; p && *p;) {
        char *end = nullptr;
        unsigned long long v = strtoull(p, &end, 10);
        if (end != p && v == frame) return true;
        p = strchr(p, ',');
        if (p) p++;
    }
    return false;
}

// A shot's folders are made before it is saved: a path from a script ("build/...")
// names a folder that need not exist yet, and the picture would be lost.
void make_parent_folders(const char *path) {
    char dir[512];
    snprintf(dir, sizeof dir, "%s", path);
    // Starts at the second character so that the leading slash of an absolute path is not cut to
    // an empty name. "build/frames/a.png" makes build, then build/frames. A folder that already
    // exists makes mkdir fail, which does no harm here.
    for (char *p = dir + 1; *p; p++) {
        if (*p != '/') continue;
        *p = 0;
        mkdir(dir, 0755);
        *p = '/';
    }
}

void update_show_stats(uint64_t now) {
    uint64_t shows = g_show.shows.fetch_add(1) + 1;
    if (g_show.last_show) {
        uint64_t gap = now - g_show.last_show;
        uint64_t prev = g_show.largest_gap.load();
        // Raises the maximum without a lock. When another thread changed the value first, the
        // exchange reloads `prev` and the loop compares again; statistics_line can reset it to 0
        // at any moment.
        while (gap > prev && !g_show.largest_gap.compare_exchange_weak(prev, gap)) {
        }
        double ms = (double)gap / 1e6;
        std::lock_guard<std::mutex> hold(g_show.gaps_lock);
        g_show.gap_sum_ms += ms;
        g_show.gap_sq_ms += ms * ms;
        g_show.gaps++;
    }
    g_show.last_show = now;
    if (!g_show.rate_base_ns) {
        g_show.rate_base_ns = now;
        g_show.rate_base_shows = shows;
    } else if (now - g_show.rate_base_ns > 500000000ull) {
        // Tenths of a picture a second, over windows of more than half a second: 33 shows in 550
        // ms are 33 * 1e10 / 5.5e8 = 600, which vk_shown_rate returns as 60.0.
        double tenths = (double)(shows - g_show.rate_base_shows) * 1e10 / (double)(now - g_show.rate_base_ns);
        g_rate_tenths.exchange((uint64_t)llround(tenths));
        g_show.rate_base_ns = now;
        g_show.rate_base_shows = shows;
    }
}

// Draws one picture and the menu into a window frame and ends it. Runs on the presenter thread for
// queued requests and on the render thread otherwise; the latter must drain the presenter first,
// because the set ring and the swapchain state have no lock of their own.
void show_step(const ShowRequest &req) {
    if (g_seen) g_seen(req.frame, req.between, req.view, req.show_at, g_now());
    if (!vk_frame_acquire()) return;
    VkCommandBuffer cb = vk_frame_cmd();
    // Makes the game's finished rendering visible to the sampling below. It stands before
    // vk_frame_pass because barriers inside a render pass are tightly restricted.
    vk_full_barrier(cb);
    build_show_objects();
    uint32_t si = g_so.next_set;
    g_so.next_set = (g_so.next_set + 1) % 32;
    if (!g_so.set[si]) {
        VkDescriptorSetAllocateInfo ai = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr, g_so.set_pool, 1,
                                          &g_so.set_layout};
        VkDescriptorSet *set = &g_so.set[si];
        VK_CHECK(vkAllocateDescriptorSets(g_vk.dev, &ai, set));
    }
    VkDescriptorImageInfo ii = {VK_NULL_HANDLE, req.view, VK_IMAGE_LAYOUT_GENERAL};
    VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, g_so.set[si], 0, 0, 1,
                              VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, &ii};
    vkUpdateDescriptorSets(g_vk.dev, 1, &w, 0, nullptr);
    const float clear[4] = {0, 0, 0, 1};
    vk_frame_pass(clear);
    // Catches a window pass made or replaced since the first call; the pipeline bound below must
    // match the pass now open.
    build_show_objects();
    uint32_t W = g_vk.width, H = g_vk.height;
    VkShowPlace place = vk_show_place(W, H, gsc.width, gsc.height, req.aspect, req.crop);
    for (int i = 0; i < 4; i++) g_rect[i].exchange(place.rect[i]);
    VkRect2D sc = {{place.scissor[0], place.scissor[1]}, {(uint32_t)place.scissor[2], (uint32_t)place.scissor[3]}};
    vkCmdSetScissor(cb, 0, 1, &sc);
    VkViewport vp = {place.viewport[0], place.viewport[1], place.viewport[2], place.viewport[3], 0, 1};
    vkCmdSetViewport(cb, 0, 1, &vp);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, g_so.show_pipe);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, g_so.pipe_layout, 0, 1, &g_so.set[si], 0, nullptr);
    float gamma = g_settings.gamma >= 0.5f && g_settings.gamma <= 1.5f ? g_settings.gamma : 1.0f;
    float push[3] = {0.0f, 0.0f, gamma};
    vk_hdr_show(push);
    vkCmdPushConstants(cb, g_so.pipe_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof push, push);
    if (!skip_running()) vkCmdDraw(cb, 3, 1, 0, 0);
    VkRect2D whole = {{0, 0}, {W, H}};
    vkCmdSetScissor(cb, 0, 1, &whole);
    if (req.between == 0 && menu_open_at() >= 0 && (uint64_t)menu_open_at() == req.frame) menu_test_open();
    menu_render(cb, W, H);

    const ShotSettings &s = shots();
    char path[512];
    const char *chosen = nullptr;
    bool exit_after = false;
    // At most one shot for a show: a request by name wins over the single numbered frame, and that
    // over the list. The request is cleared when taken, so it yields one picture; an in-between
    // picture that is passed over leaves it pending.
    if (req.between && !s.shot_between) {
        // Only the game's own pictures are saved unless the in-between ones are asked for.
    } else if (g_window_shot_request[0]) {
        snprintf(path, sizeof path, "%s", g_window_shot_request);
        g_window_shot_request[0] = 0;
        chosen = path;
    } else if (s.window_shot >= 0 && (uint64_t)s.window_shot == req.frame) {
        snprintf(path, sizeof path, "%s", s.shot_path);
        chosen = path;
        exit_after = s.exit_after;
    } else if (s.shot_at && frame_listed(s.shot_at, req.frame)) {
        mkdir("build", 0755);
        mkdir(s.shot_dir, 0755);
        snprintf(path, sizeof path, "%s/frame_%05llu.png", s.shot_dir, (unsigned long long)req.frame);
        chosen = path;
    }
    if (chosen && req.between) {
        // An in-between picture is saved beside its frame's: "<path without .png>_<n>.png".
        char own[512];
        // frame_00012.png with between = 1 becomes frame_00012_1.png. The name is built in a
        // second buffer because `chosen` points into `path`, and snprintf may not read from the
        // buffer it writes.
        int keep = (int)strlen(chosen) > 4 ? (int)strlen(chosen) - 4 : 0;
        snprintf(own, sizeof own, "%.*s_%u.png", keep, chosen, req.between);
        memcpy(path, own, sizeof path);
        chosen = path;
        exit_after = false;
    }
    if (chosen) make_parent_folders(chosen);
    vk_frame_end(chosen);
    update_show_stats(g_now());
    if (exit_after) {
        log_finish("a test's shot was taken");
        fflush(stderr);
        // _exit skips destructors and exit handlers, which would run while other threads still
        // work; stderr is therefore flushed by hand.
        _exit(0);
    }
}

// ---- Presenter -------------------------------------------------------------------------------------
//
// With frame generation on, the render thread queues each frame's pictures with their
// show times and the presenter thread shows them at those times. Request p (from 1)
// lives in slot p mod 64; at most 62 wait, so a slot is never reused while queued.

constexpr uint32_t kRingSlots = 64;
constexpr uint64_t kMostWaiting = 62;

// posted and shown only grow; posted - shown is how many wait, the one being shown included.
// `lock` guards the fields, and both threads wait on `changed`.
struct PresenterRing {
    std::mutex lock;
    std::condition_variable changed;
    ShowRequest slot[kRingSlots];
    uint64_t posted = 0, shown = 0;
    bool started = false;
};
// Never destroyed: the presenter waits on it for the whole process, through its exit.
PresenterRing &g_ring = *new PresenterRing;

// Takes requests in order, sleeps to each one's time and shows it. The lock is released while
// sleeping and drawing, so the render thread can go on queueing; the request is therefore copied
// out first, and lateness, which depends on the slot after it, is judged while the lock is still
// held.
void presenter_main() {
    plat_thread_perf_core(2);
    plat_thread_realtime();
    int32_t on_screen = -1;
    std::unique_lock<std::mutex> hold(g_ring.lock);
    for (;;) {
        g_ring.changed.wait(hold, [] { return g_ring.shown != g_ring.posted; });
        ShowRequest req = g_ring.slot[(g_ring.shown + 1) % kRingSlots];
        bool late = g_ring.posted > g_ring.shown + 1 &&
                    g_now() >= g_ring.slot[(g_ring.shown + 2) % kRingSlots].show_at;
        hold.unlock();
        // A late in-between picture is dropped: the next one is already due. A picture
        // of frame generation's stays held until another takes its place on screen.
        if (!(late && req.between && !shots().shot_between)) {
            g_sleep_until(req.show_at);
            show_step(req);
            if (on_screen >= 0) between_picture_let_go((uint32_t)on_screen);
            on_screen = req.picture;
        } else if (req.picture >= 0) {
            between_picture_let_go((uint32_t)req.picture);
        }
        hold.lock();
        // Counted after the show, and for dropped requests too, so that presenter_wait and
        // presenter_drain cannot hang on one that was skipped.
        g_ring.shown++;
        g_ring.changed.notify_all();
    }
}

// Queues one request (render thread); its sequence number.
uint64_t presenter_queue(const ShowRequest &req) {
    std::unique_lock<std::mutex> hold(g_ring.lock);
    if (!g_ring.started) {
        g_ring.started = true;
        std::thread(presenter_main).detach();
    }
    g_ring.changed.wait(hold, [] { return g_ring.posted - g_ring.shown < kMostWaiting; });
    g_ring.slot[(g_ring.posted + 1) % kRingSlots] = req;
    g_ring.posted++;
    g_ring.changed.notify_all();
    return g_ring.posted;
}

// Returns once the presenter has shown request `seq` (0: at once).
void presenter_wait(uint64_t seq) {
    std::unique_lock<std::mutex> hold(g_ring.lock);
    g_ring.changed.wait(hold, [seq] { return g_ring.shown >= seq; });
}

// Returns once the presenter has shown everything queued so far.
void presenter_drain() {
    std::unique_lock<std::mutex> hold(g_ring.lock);
    g_ring.changed.wait(hold, [] { return g_ring.shown >= g_ring.posted; });
}

// ---- Swapchain calls -------------------------------------------------------------------------------

void destroy_swapchain() {
    // Queued requests still name these views, so the presenter goes first; vk_idle then waits for
    // what was already submitted. Only after both may the images be destroyed.
    presenter_drain();
    if (gsc.count == 0) return;
    vk_idle();
    for (uint32_t i = 0; i < gsc.count; i++) {
        GameImage &g = gsc.im[i];
        // Looked up before vk_guest_forget, while the record can still be found, because the two
        // calls below need it.
        GuestImage *rec = static_cast<GuestImage *>(vk_guest_record((uint64_t)g.img, GUEST_KIND_IMAGE));
        if (rec) {
            vk_scale_image_gone(rec);
            between_image_gone(rec);
        }
        vk_guest_forget((uint64_t)g.img);
        vkDestroyImageView(g_vk.dev, g.view, nullptr);
        vkDestroyImage(g_vk.dev, g.img, nullptr);
        vkFreeMemory(g_vk.dev, g.mem, nullptr);
    }
    gsc = GameSwapchain();
    gsc.last_index = -1;
}

// Makes device images in place of a real swapchain and gives the game a fixed handle for them. One
// set exists at a time: any earlier one is destroyed first, whether or not the game named it as
// the old swapchain.
GVK_HANDLER(vkCreateSwapchainKHR) {
    const VkSwapchainCreateInfoKHR *info = arg<const VkSwapchainCreateInfoKHR>(cpu, 1);
    uint64_t *out = arg<uint64_t>(cpu, 3);
    if (!info || !out) {
        cpu->x[0] = (uint64_t)(int64_t)VK_ERROR_INITIALIZATION_FAILED;
        return;
    }
    rt_log("[gvk] the game's swapchain: %ux%u, format %d, %u images, usage %#x, present mode %d\n",
           info->imageExtent.width, info->imageExtent.height, (int)info->imageFormat, info->minImageCount,
           (unsigned)info->imageUsage, (int)info->presentMode);
    destroy_swapchain();
    build_show_objects();
    gsc.count = info->minImageCount < 3 ? 2 : info->minImageCount > 4 ? 4 : info->minImageCount;
    gsc.width = info->imageExtent.width;
    gsc.height = info->imageExtent.height;
    gsc.format = (uint32_t)info->imageFormat;
    VkFormat view_format = unorm_of(info->imageFormat);
    for (uint32_t i = 0; i < gsc.count; i++) {
        GameImage &g = gsc.im[i];
        VkImageCreateInfo ii = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        // Needed for the UNORM view of an sRGB image; Vulkan allows a view of another format only
        // with this flag.
        ii.flags = view_format != info->imageFormat ? VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT : 0;
        ii.imageType = VK_IMAGE_TYPE_2D;
        ii.format = info->imageFormat;
        ii.extent = {gsc.width, gsc.height, 1};
        ii.mipLevels = ii.arrayLayers = 1;
        ii.samples = VK_SAMPLE_COUNT_1_BIT;
        ii.tiling = VK_IMAGE_TILING_OPTIMAL;
        ii.usage = info->imageUsage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
        VK_CHECK(vkCreateImage(g_vk.dev, &ii, NULL, &gsc.im[i].img));
        VkMemoryRequirements req;
        vkGetImageMemoryRequirements(g_vk.dev, g.img, &req);
        VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size,
                                   (uint32_t)vk_mem_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0)};
        VK_CHECK(vkAllocateMemory(g_vk.dev, &ai, NULL, &gsc.im[i].mem));
        vk_guest_image_made(g.img, info->imageFormat);
        GuestImage *rec = static_cast<GuestImage *>(vk_guest_record_new(GUEST_KIND_IMAGE, sizeof(GuestImage)));
        rec->image = g.img;
        rec->format = (uint32_t)info->imageFormat;
        rec->width = gsc.width;
        rec->height = gsc.height;
        rec->mip_levels = rec->array_layers = 1;
        rec->usage = ii.usage;
        vk_guest_put_record((uint64_t)g.img, rec);
        VK_CHECK(vkBindImageMemory(g_vk.dev, gsc.im[i].img, gsc.im[i].mem, 0));
        vk_guest_image_bound(g.img);
        VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        vi.image = g.img;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = view_format;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VK_CHECK(vkCreateImageView(g_vk.dev, &vi, NULL, &gsc.im[i].view));
    }
    *out = VK_GAME_SWAPCHAIN;
    cpu->x[0] = VK_SUCCESS;
}

GVK_HANDLER(vkDestroySwapchainKHR) {
    if (cpu->x[1] == VK_GAME_SWAPCHAIN) destroy_swapchain();
}

GVK_HANDLER(vkGetSwapchainImagesKHR) {
    uint32_t *count = arg<uint32_t>(cpu, 2);
    uint64_t *out = arg<uint64_t>(cpu, 3);
    if (!count) {
        cpu->x[0] = VK_SUCCESS;
        return;
    }
    uint32_t copy = 0;
    cpu->x[0] = vk_count_rule(gsc.count, count, out != nullptr, &copy);
    for (uint32_t i = 0; i < copy; i++) out[i] = (uint64_t)gsc.im[i].img;
}

// Hands out images in turn and does not read the timeout: it blocks until the presenter is done
// with the image.
GVK_HANDLER(vkAcquireNextImageKHR) {
    uint32_t *index = arg<uint32_t>(cpu, 5);
    VkSemaphore semaphore = (VkSemaphore)cpu->x[3];
    VkFence fence = (VkFence)cpu->x[4];
    if (index) *index = gsc.next;
    // An image is never rendered while a picture of it still waits to be shown.
    if (gsc.count) presenter_wait(gsc.im[gsc.next].last_show);
    if (gsc.count) gsc.next = (gsc.next + 1) % gsc.count;
    // No real acquire happens, so an empty submit signals what the game is going to wait on;
    // without it that wait would never end.
    if (semaphore || fence) {
        VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
        si.signalSemaphoreCount = semaphore ? 1 : 0;
        si.pSignalSemaphores = &semaphore;
        vk_queue_lock();
        VkResult r = vkQueueSubmit(g_vk.queue, 1, &si, fence);
        vk_queue_unlock();
        VK_CHECK(r);
    }
    cpu->x[0] = VK_SUCCESS;
}

// ---- Present -------------------------------------------------------------------------------------------

struct Pacing {
    uint64_t next = 0;
    uint64_t last_show = 0;
    bool uncapped = env_nonempty("VXRECOMP_UNCAPPED");
    // The generated path's rate in use, kept over a run of consecutive frames, its phase
    // counter and the present count of its last frame.
    int32_t rate = 0;
    uint64_t k = 0;
    uint64_t last_count = 0;
};

Pacing &pacing() {
    static Pacing p;
    return p;
}

// Frame generation on: the frame's pictures go to the presenter with their show times
// on the grid of `rate` a second, then the render thread sleeps to the deadline.
void generated_path(int32_t index, uint64_t deadline, uint64_t t0) {
    Pacing &p = pacing();
    uint64_t count = g_presents.load(std::memory_order_relaxed);
    // A gap in the count means that frames went by without this path. Rate 0 forces the branch
    // below, which starts the grid at 0 and drops the old history.
    if (count != p.last_count + 1) p.rate = 0;
    p.last_count = count;
    int32_t rate = g_between.rate ? g_between.rate() : 60;
    if (rate != p.rate) {
        p.rate = rate;
        p.k = 0;
        if (g_between.forget) g_between.forget();
        rt_log("[between] %d pictures a second\n", rate);
    }
    uint64_t k0 = p.k++;
    float phases[8];
    int64_t offsets[8];
    uint32_t n = vk_between_schedule(k0, rate > 0 ? (uint32_t)rate : 0, phases, offsets);
    int32_t out[8];
    for (uint32_t j = 0; j < n; j++) out[j] = -1;
    if (g_between.frame) g_between.frame(unorm_of((VkFormat)gsc.format), phases, n, out);
    GameImage &image = gsc.im[index];
    ShowRequest req = {vk_scale_presented(image.img, image.view, unorm_of((VkFormat)gsc.format)), picture_shape(),
                       g_layer_crop, 0, count + 1, 0};
    for (uint32_t j = 0; j < n; j++) {
        ShowRequest r = req;
        r.show_at = (uint64_t)((int64_t)deadline + offsets[j]);
        r.between = j + 1 == n ? 0 : j + 1;
        VkImageView picture = out[j] >= 0 && g_between.picture ? g_between.picture(out[j]) : VK_NULL_HANDLE;
        if (picture) {
            r.view = picture;
            r.picture = out[j];
            // Held before it is queued, because the presenter may show it and let it go as soon as
            // it has the request.
            between_picture_hold((uint32_t)out[j]);
            presenter_queue(r);
            continue;
        }
        // No picture for this phase: the game's own is shown from here to the frame's end.
        bool early = phases[j] < 0.999f;
        // With no picture at phase 0.5 the game's image goes up at that time and must not be
        // dropped as late, so it is marked as the frame's last. Phases are floats, so 0.999 stands
        // for 1.
        if (early) r.between = 0;
        image.last_show = presenter_queue(r);
        if (early) break;
    }
    // The game is paced by the deadline alone; pictures due after it are left to the presenter.
    g_sleep_until(deadline);
    if (g_timeline) timeline_note("pace", 0, t0);
}

// While the menu is open the render thread stays here and the last picture is shown
// again at the display's rate, which holds the game.
void hold_for_menu() {
    if (g_between.forget) g_between.forget();
    while (menu_is_open()) {
        uint64_t t = g_now();
        vk_guest_represent();
        int32_t rate = g_between.rate ? g_between.rate() : 60;
        // At 60 a second this is 16,666,666 ns from the start of the round. The test keeps out a
        // zero divisor and rates whose period would round down to 0.
        if (rate > 0 && rate <= 1000000000) g_sleep_until(t + 1000000000ull / (uint64_t)rate);
    }
}

void statistics_line() {
    uint64_t now = g_now();
    PresentStats &s = g_pstats;
    if (s.last_present && now - s.last_present > s.longest_gap) s.longest_gap = now - s.last_present;
    s.last_present = now;
    uint64_t count = g_presents.load(std::memory_order_relaxed);
    uint64_t passes, splits;
    vk_guest_cmd_stats(&passes, &splits);
    uint64_t shows = g_show.shows.load();
    if (!s.started) {
        s = {now, now, 0, count, shows, passes, splits, true};
        return;
    }
    if (now - s.base_ns < 2000000000ull) return;
    double secs = (double)(now - s.base_ns) / 1e9;
    double frames = (double)(count - s.presents);
    std::unique_lock<std::mutex> gaps(g_show.gaps_lock);
    double mean = g_show.gaps ? g_show.gap_sum_ms / (double)g_show.gaps : 0.0;
    // Mean of the squares minus the square of the mean: gaps of 16 and 18 ms give 290 - 289 = 1,
    // printed as 17.0 +- 1.00. Rounding can push it just below 0, hence the test before sqrt.
    double var = g_show.gaps ? g_show.gap_sq_ms / (double)g_show.gaps - mean * mean : 0.0;
    g_show.gap_sum_ms = g_show.gap_sq_ms = 0;
    g_show.gaps = 0;
    gaps.unlock();
    rt_log("[vk] t=%.1f frame %llu %.1f fps (%.1f shown, %.1f +- %.2f ms, at most %.1f) max %.0f ms, %u shaders, %u "
           "pipelines (%.1f s), %llu MB in %u blocks, %.1f passes a frame (%.1f split)\n",
           (double)plat_now_ns() / 1e9, (unsigned long long)count, frames / secs, (double)(shows - s.shows) / secs, mean,
           var > 0 ? sqrt(var) : 0.0, (double)g_show.largest_gap.exchange(0) / 1e6, (double)s.longest_gap / 1e6,
           __atomic_load_n(&vk_shader_count, __ATOMIC_RELAXED), __atomic_load_n(&vk_pipeline_count, __ATOMIC_RELAXED),
           (double)__atomic_load_n(&vk_build_ns_total, __ATOMIC_RELAXED) / 1e9,
           (unsigned long long)(__atomic_load_n(&vk_mem_bytes, __ATOMIC_RELAXED) >> 20),
           __atomic_load_n(&vk_mem_blocks, __ATOMIC_RELAXED), frames ? (double)(passes - s.passes) / frames : 0.0,
           frames ? (double)(splits - s.splits) / frames : 0.0);
    s = {now, now, 0, count, shows, passes, splits, true};
}

// Order of a present: take the game's semaphores, pace and show, set the picture scale for the
// next frame, then count the frame and run the per-frame services. g_presents rises only after the
// show, so requests carry the count plus 1.
GVK_HANDLER(vkQueuePresentKHR) {
    const VkPresentInfoKHR *info = arg<const VkPresentInfoKHR>(cpu, 1);
    int32_t index = info && info->swapchainCount && info->pImageIndices ? (int32_t)info->pImageIndices[0] : 0;
    if (index < 0 || (uint32_t)index >= gsc.count) {
        fprintf(stderr, "FATAL: present of image %d of %u\n", index, gsc.count);
        rt_fatal_trace();
    }
    gsc.last_index = index;
    if (info && info->waitSemaphoreCount && info->pWaitSemaphores) {
        VkPipelineStageFlags stages[8];
        uint32_t n = info->waitSemaphoreCount < 8 ? info->waitSemaphoreCount : 8;
        for (uint32_t i = 0; i < n; i++) stages[i] = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
        // There is no real present to consume the semaphores, so an empty submit waits on them;
        // left signalled, they could not be signalled again by the game.
        VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, n, info->pWaitSemaphores, stages};
        vk_queue_lock();
        VkResult r = vkQueueSubmit(g_vk.queue, 1, &si, VK_NULL_HANDLE);
        vk_queue_unlock();
        VK_CHECK(r);
    }
    between_sweep();
    vk_prompts_frame();

    Pacing &p = pacing();
    unsigned speed = game_speed();
    uint64_t deadline = vk_pace_deadline(g_now(), &p.next, vk_pace_period(speed), p.uncapped);
    uint64_t t0 = g_now();
    if (g_between.on && g_between.on() && !p.uncapped) {
        generated_path(index, deadline, t0);
    } else {
        // Taping without frame generation (a dump): the frame's tape is only written.
        if (tape_on()) {
            tape_present();
            tape_done();
        }
        g_sleep_until(deadline);
        if (g_timeline) timeline_note("pace", 0, t0);
        // Requests may remain from frames before generation was switched off, and show_step must
        // not run on two threads.
        presenter_drain();
        uint64_t now = g_now();
        // At speeds above 1 some frames are not shown: with frames 4 ms apart, every fourth passes
        // the 14 ms test. A shot list turns this off, so that a listed frame is not missed.
        if (speed == 1 || now - p.last_show > 14000000ull || shots().shot_at) {
            ShowRequest req = {vk_scale_presented(gsc.im[index].img, gsc.im[index].view, unorm_of((VkFormat)gsc.format)),
                               picture_shape(), g_layer_crop, 0,
                               g_presents.load(std::memory_order_relaxed) + 1, 0};
            show_step(req);
            p.last_show = g_now();
        }
    }
    picture_window(g_vk.width, g_vk.height);
    float pw, ph;
    vk_scale_picture(g_vk.width, g_vk.height, gsc.width, gsc.height, picture_shape(), &pw, &ph);
    vk_scale_set(pw, ph);
    vk_scale_frame();

    if (info && info->pResults) info->pResults[0] = VK_SUCCESS;
    uint64_t count = g_presents.fetch_add(1, std::memory_order_relaxed) + 1;
    // Does not return until the menu is closed, so input and the other per-frame work stand still
    // with the game.
    if (menu_is_open()) hold_for_menu();
    input_frame(count);
    game_note_place();
    fnprof_frame(count);
    fnprof_sample_frame(count);
    timeline_frame(count);
    log_frame_presented();
    statistics_line();
    cpu->x[0] = VK_SUCCESS;
}

} // namespace

// ---- Services ---------------------------------------------------------------------------------------------

uint64_t renderer_present_count(void) { return g_presents.load(std::memory_order_relaxed); }
uint64_t vk_frame_counter(void) { return renderer_present_count(); }

void vk_game_rect(float out[4]) {
    for (int i = 0; i < 4; i++) out[i] = g_rect[i].load();
    if (!(out[2] > 0) || !(out[3] > 0)) {
        out[0] = out[1] = 0;
        out[2] = out[3] = 1;
    }
}

double vk_shown_rate(void) { return (double)g_rate_tenths.load() / 10.0; }

void vk_guest_represent(void) {
    if (gsc.last_index < 0) {
        // No picture yet. The sleep keeps a caller that loops, such as hold_for_menu, from
        // spinning.
        g_sleep_until(g_now() + 16000000ull);
        return;
    }
    presenter_drain();
    // Repeated pictures get numbers from 10,000,000 up, far from those of ordinary frames, so a
    // shot or menu test set for a frame does not fire again.
    ShowRequest req = {vk_scale_presented(gsc.im[gsc.last_index].img, gsc.im[gsc.last_index].view,
                                         unorm_of((VkFormat)gsc.format)), picture_shape(), g_layer_crop, 0,
                       10000000ull + g_represents.fetch_add(1), 0};
    show_step(req);
}

void vk_crash_note(void) {
    rt_log("[crash] %llu frames presented, %u shaders, %u pipelines, %llu MB of GPU memory in %u blocks\n",
           (unsigned long long)renderer_present_count(), __atomic_load_n(&vk_shader_count, __ATOMIC_RELAXED),
           __atomic_load_n(&vk_pipeline_count, __ATOMIC_RELAXED),
           (unsigned long long)(__atomic_load_n(&vk_mem_bytes, __ATOMIC_RELAXED) >> 20),
           __atomic_load_n(&vk_mem_blocks, __ATOMIC_RELAXED));
}

void vk_present_between(const VkBetweenSource *source) {
    // Null leaves every pointer empty, which turns generation off; callers test each pointer
    // before use.
    g_between = source ? *source : VkBetweenSource{};
}

void vk_presenter_counts(uint64_t *posted, uint64_t *shown) {
    std::lock_guard<std::mutex> hold(g_ring.lock);
    *posted = g_ring.posted;
    *shown = g_ring.shown;
}

// The callback runs before a window image is acquired, so it also hears of pictures that are then
// dropped; null ends the calls.
void vk_present_seen(VkShowSeen seen) { g_seen = seen; }

void vk_present_clock(uint64_t (*now)(void), void (*sleep_until)(uint64_t)) {
    g_now = now ? now : plat_now_ns;
    g_sleep_until = sleep_until ? sleep_until : plat_sleep_until_ns;
}
