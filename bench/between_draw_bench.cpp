// Drawing one in-between picture: a frame of N draws into one 1280 x 720 target, each
// draw with its own transform block (so each takes a ring piece and a fresh set 3),
// replayed, submitted and waited for. The analysis is left out (the lists are made by
// hand); the time is the recording on the CPU plus lavapipe's drawing of N small
// triangles.
#include "vk/between_draw.h"
#include "vk/device.h"
#include "vk/guest_map.h"
#include "vk/present.h"

#include "../tests/vk/image_info.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Times between_draw on a frame that no game recorded. scene makes the Vulkan objects once,
// together with the guest records that describe them, and the benchmark then writes a tape of
// operations, a blob with one descriptor set snapshot, and two draw lists, last frame's and this
// one's, whose draws are already matched. The tape and the lists hold raw pointers into local
// vectors, so these must be complete before the loop and stay untouched while it runs. Only the
// drawing and the wait for it are inside the loop.
constexpr uint32_t W = 1280, H = 720;

// The first two rows of the block place the vertex in pixels, and 640 and 360, half the target's
// size, turn that into clip space. Vertices 0, 1 and 2 are (0,0), (8,0) and (0,8), so with an x
// shift of 320 vertex 0 lands at 320 / 640 - 1 = -0.5. The 16 rows make a block of 256 bytes.
const char *kVert = R"(#version 450
layout(set = 3, binding = 0) uniform T { vec4 rows[16]; } t;
void main() {
    vec2 k = vec2(gl_VertexIndex & 1, gl_VertexIndex >> 1) * 8.0;
    vec4 p = vec4(k, 0.0, 1.0);
    gl_Position = vec4(dot(t.rows[0], p) / 640.0 - 1.0, dot(t.rows[1], p) / 360.0 - 1.0, 0.0, 1.0);
})";
const char *kFrag = R"(#version 450
layout(location = 0) out vec4 o;
void main() { o = vec4(1.0, 0.0, 0.0, 1.0); })";

// An ordinary function, so the Vulkan call in its argument runs in every build, which an assert
// would not promise.
void ok(bool good, const char *what) {
    if (!good) {
        fprintf(stderr, "between draw bench: %s failed\n", what);
        abort();
    }
}

// The image, its memory and its view are not kept here; the guest records put in by scene hold
// them.
struct Scene {
    VkFramebuffer fb;
    VkRenderPass pass;
    VkPipeline pipe;
    VkDescriptorSetLayout block_layout;
    HostBuffer ubo;
};

// made is set before the work starts, which is enough because a failed step aborts: no later call
// can get a half-built scene.
Scene &scene() {
    static Scene s;
    static bool made = false;
    if (made) return s;
    made = true;
    ok(vk_headless_init(), "the device");
    VkImageCreateInfo ci =
        image_info_2d(VK_FORMAT_R8G8B8A8_UNORM, W, H, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    VkImage image;
    ok(vkCreateImage(g_vk.dev, &ci, nullptr, &image) == VK_SUCCESS, "vkCreateImage");
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(g_vk.dev, image, &req);
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size,
                               (uint32_t)vk_mem_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0)};
    VkDeviceMemory mem;
    ok(vkAllocateMemory(g_vk.dev, &ai, nullptr, &mem) == VK_SUCCESS, "vkAllocateMemory");
    ok(vkBindImageMemory(g_vk.dev, image, mem, 0) == VK_SUCCESS, "vkBindImageMemory");
    VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = VK_FORMAT_R8G8B8A8_UNORM;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view;
    ok(vkCreateImageView(g_vk.dev, &vi, nullptr, &view) == VK_SUCCESS, "vkCreateImageView");
    ColourPassInfo rp;
    colour_pass_info(&rp, VK_FORMAT_R8G8B8A8_UNORM, VK_ATTACHMENT_STORE_OP_STORE, VK_IMAGE_LAYOUT_GENERAL,
                     VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL);
    ok(vkCreateRenderPass(g_vk.dev, &rp.info, nullptr, &s.pass) == VK_SUCCESS, "vkCreateRenderPass");
    VkFramebufferCreateInfo fi = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, s.pass, 1, &view, W, H, 1};
    ok(vkCreateFramebuffer(g_vk.dev, &fi, nullptr, &s.fb) == VK_SUCCESS, "vkCreateFramebuffer");
    // The records the guest's calls would have made.
    auto *gi = static_cast<GuestImage *>(vk_guest_record_new(GUEST_KIND_IMAGE, sizeof(GuestImage)));
    *gi = {gi->rec, image, VK_FORMAT_R8G8B8A8_UNORM, W, H, 1, 1, ci.usage, 0, mem};
    vk_guest_put_record((uint64_t)image, gi);
    auto *gv = static_cast<GuestImageView *>(vk_guest_record_new(GUEST_KIND_VIEW, sizeof(GuestImageView)));
    // The image is found again by its handle, so its record has to be put in first; the
    // framebuffer depends on the view's record in the same way.
    gv->image_rec = static_cast<GuestImage *>(vk_guest_hold((uint64_t)image, GUEST_KIND_IMAGE));
    gv->image = image;
    gv->format = VK_FORMAT_R8G8B8A8_UNORM;
    gv->info = vi;
    vk_guest_put_record((uint64_t)view, gv);
    auto *gf = static_cast<GuestFramebuffer *>(vk_guest_record_new(GUEST_KIND_FRAMEBUFFER, sizeof(GuestFramebuffer)));
    gf->attachment_count = 1;
    gf->width = W;
    gf->height = H;
    gf->attachments[0] = static_cast<GuestImageView *>(vk_guest_hold((uint64_t)view, GUEST_KIND_VIEW));
    gf->render_pass = s.pass;
    vk_guest_put_record((uint64_t)s.fb, gf);

    VkDescriptorSetLayoutBinding block = {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT};
    VkDescriptorSetLayoutCreateInfo li = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    // The shader's block is in set 3, and a pipeline layout lists its sets from 0 up, so sets 0 to
    // 2 are filled with a layout that has no bindings.
    VkDescriptorSetLayout empty;
    ok(vkCreateDescriptorSetLayout(g_vk.dev, &li, nullptr, &empty) == VK_SUCCESS, "an empty layout");
    li.bindingCount = 1;
    li.pBindings = &block;
    ok(vkCreateDescriptorSetLayout(g_vk.dev, &li, nullptr, &s.block_layout) == VK_SUCCESS, "the block layout");
    VkDescriptorSetLayout four[4] = {empty, empty, empty, s.block_layout};
    VkPipelineLayoutCreateInfo pli = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 4, four};
    VkPipelineLayout layout;
    ok(vkCreatePipelineLayout(g_vk.dev, &pli, nullptr, &layout) == VK_SUCCESS, "vkCreatePipelineLayout");
    VkShaderModule vs = vk_glsl(kVert, 0, "bench.vert"), fs = vk_glsl(kFrag, 1, "bench.frag");
    s.pipe = vk_screen_pipeline(layout, s.pass, vs, fs, VK_NULL_HANDLE);
    auto *gp = static_cast<GuestPipeline *>(vk_guest_record_new(GUEST_KIND_PIPELINE, sizeof(GuestPipeline)));
    // The bind operation on the tape names no pipeline layout, so this record is the place that
    // ties the pipeline to its layout.
    gp->layout = layout;
    gp->set_count = 4;
    vk_guest_put_record((uint64_t)s.pipe, gp);
    // This one 256-byte buffer stands in the snapshot for all draws; the transforms that differ
    // from draw to draw are reached through DrawRec's block pointers instead.
    vk_host_buffer(&s.ubo, 256, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, false);
    return s;
}

void BM_BetweenPicture(benchmark::State &state) {
    Scene &s = scene();
    uint32_t draws = (uint32_t)state.range(0);
    std::vector<TapeOp> ops;
    // Appends a zeroed operation and returns a reference to it. The reference holds only until the
    // next call, since the vector may move as it grows, so each operation is filled in before
    // another is added.
    auto op = [&](uint32_t kind) -> TapeOp & {
        ops.emplace_back();
        memset(&ops.back(), 0, sizeof(TapeOp));
        ops.back().kind = kind;
        return ops.back();
    };
    // The blob is 16 zero bytes, then the snapshot, then its single entry directly behind it. The
    // snapshot's offset, 16, is what the bind operation stores below.
    std::vector<uint8_t> blob(16 + sizeof(SetSnapshot) + sizeof(SetEntry), 0);
    SetSnapshot snap = {(uint64_t)s.block_layout, 1, 0, {}};
    SetEntry entry = {0, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, {}, {}};
    entry.descriptor.buffer = {s.ubo.buf, 0, 256};
    memcpy(blob.data() + 16, &snap, sizeof snap);
    memcpy(blob.data() + 16 + sizeof snap, &entry, sizeof entry);
    TapeOp &b = op(TAPE_BEGIN_RENDER_PASS);
    b.pass.info = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, s.pass, s.fb, {{0, 0}, {W, H}}, 1};
    op(TAPE_SET_VIEWPORT).viewport = {0, 0, W, H, 0, 1};
    op(TAPE_SET_SCISSOR).scissor = {{0, 0}, {W, H}};
    op(TAPE_BIND_PIPELINE).pipeline.pipeline = s.pipe;
    TapeOp &sets = op(TAPE_BIND_DESCRIPTOR_SETS);
    sets.sets.first = 3;
    sets.sets.count = 1;
    sets.sets.snapshot[0] = 16;
    // Draws in a grid, each moved 4 pixels since the last frame.
    std::vector<float> blocks((size_t)draws * 2 * 64, 0.0f);
    std::vector<DrawRec> cur(draws), prev(draws);
    for (uint32_t i = 0; i < draws; i++) {
        // One tape operation serves both frames' records of the draw. Five operations come before
        // the first draw, so draw i is operation 5 + i.
        op(TAPE_DRAW).draw = {3, 1, 0, 0, 0};
        // A grid of 120 columns and 70 rows, 10 pixels apart, has 8,400 places, so even 5,000
        // draws do not overlap. Draw 250 is at column 10, row 2: x = 100, y = 20.
        float x = (float)(i % 120) * 10, y = (float)(i / 120 % 70) * 10;
        for (int f = 0; f < 2; f++) {
            // Each draw has two blocks of 64 floats, last frame's and then this one's: draw 5 has
            // them at 640 and 704. The records keep these addresses, so blocks must not be
            // resized.
            float *m = blocks.data() + ((size_t)i * 2 + f) * 64;
            const float a[12] = {1, 0, 0, x + (f ? 4.0f : 0.0f), 0, 1, 0, y, 0, 0, 1, 0};
            memcpy(m, a, sizeof a);
            DrawRec &r = f ? cur[i] : prev[i];
            r.op = (uint32_t)ops.size() - 1;
            r.blocks = 1;
            r.block[0] = m;
            // Draw i of this frame is matched with draw i of the last one; the last frame's own
            // records carry -1, no match.
            r.match = f ? (int32_t)i : -1;
        }
    }
    op(TAPE_END_RENDER_PASS);
    // Taken after the last operation is added, because an append could move the array that
    // ops.data() points to.
    FrameTape tape = {ops.data(), (uint32_t)ops.size(), (uint32_t)ops.size(), blob.data(), (uint32_t)blob.size(),
                      (uint32_t)blob.size()};
    DrawList lc = {}, lp = {};
    lc.draws = cur.data();
    lc.count = lc.room = draws;
    lp.draws = prev.data();
    lp.count = lp.room = draws;
    float phases[2] = {0.5f, 1.0f};
    int32_t out[2];
    for (auto _ : state) {
        between_draw(&tape, &lc, &lp, VK_FORMAT_R8G8B8A8_UNORM, phases, 2, out, 0);
        // Waiting inside the loop puts the drawing itself in the measured time and keeps one
        // iteration's work from running into the next.
        between_draw_idle();
        if (out[0] < 0) state.SkipWithError("no picture drawn");
    }
    state.SetItemsProcessed(state.iterations() * draws);
}
BENCHMARK(BM_BetweenPicture)->Arg(500)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
