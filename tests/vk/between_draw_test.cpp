// In-between pictures. Without a device: the ring's pieces and its bound per frame,
// the skip list, and the blocks a draw is replayed with. On the device (validation on):
// a hand-made frame tape of a square moving 32 pixels, replayed at phase 0.5, shows it
// halfway whether it moves by its transform block or by its vertices; the game's own
// state with BETWEEN_WHOLE; cuts, skipped draws, unknown targets, held pictures, a
// layout no replay pool holds and a frame too big for the ring leave the outputs alone;
// a later pass samples the shadow drawn before it, texel buffers keep their views; and
// two frames from the guest's own calls through the tape and the analysis.
#include "vk/between_draw.h"
#include "vk/commands.h"
#include "vk/device.h"
#include "vk/guest_map.h"
#include "vk/present.h"

#include "guest_pass.h"
#include "hle_call.h"
#include "plat.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ---- The ring ----------------------------------------------------------------------------------------

TEST(BetweenRing, PiecesAlignWrapAndStayWithinOneRingAFrame) {
    // Steps of one row are taken from the same ring in order, so each offset follows from those
    // before it. With alignment 64, ten bytes at 0 end at 10, and the next piece starts at 64.
    struct Step {
        uint64_t bytes, want; // UINT64_MAX: refused
    };
    struct Case {
        const char *what;
        // Where the ring stands when the frame begins. It is rounded up first: from 3, with an
        // alignment of 4 counted as 16, the first piece lands at 16 and the next, after 8 bytes,
        // at 32.
        uint64_t at, size, align;
        // Follow the row from the middle: 256 bytes at 512 end at 768, 512 more would pass 1024
        // and so go to 0, and they end exactly at the frame's first piece. The next 256 would
        // overwrite that piece and are refused. After a refusal even one byte is refused for the
        // rest of the frame.
        std::vector<Step> steps;
    } cases[] = {
        {"aligned to the device's alignment", 0, 1024, 64, {{10, 0}, {10, 64}, {256, 128}, {1, 384}}},
        {"an alignment below 16 counts as 16", 3, 1024, 4, {{8, 16}, {8, 32}}},
        {"a piece that would end past the end starts at 0", 900, 1024, 16, {{100, 912}, {100, 0}, {100, 112}}},
        // The frame's first piece wrapped to 0: the ring is the frame's up to its end,
        // and the piece that would wrap onto its first is refused, and all after it.
        {"a frame that needs more than the ring", 900, 1024, 16,
         {{400, 0}, {400, 400}, {200, 800}, {16, 1008}, {16, UINT64_MAX}, {1, UINT64_MAX}}},
        {"a frame from the middle may wrap once", 512, 1024, 16, {{256, 512}, {512, 0}, {256, UINT64_MAX}}},
        {"a piece larger than the ring", 0, 1024, 16, {{2048, UINT64_MAX}, {16, UINT64_MAX}}},
    };
    for (const Case &c : cases) {
        BetweenRing r = {c.at, c.size, c.align, 0, 0};
        // Has to come before the first take: it marks where the frame begins, which the bound of
        // one ring a frame is measured from.
        between_ring_frame(&r);
        for (size_t i = 0; i < c.steps.size(); i++)
            EXPECT_EQ(between_ring_take(&r, c.steps[i].bytes), c.steps[i].want) << c.what << ", piece " << i;
    }
    // The next frame starts over from where the last one stopped.
    BetweenRing r = {0, 1024, 16, 0, 0};
    between_ring_frame(&r);
    between_ring_take(&r, 1000);
    // 1000 rounds up to 1008, and 100 more bytes don't fit before 1024. Wrapping to 0 would land
    // on the frame's own first piece.
    EXPECT_EQ(between_ring_take(&r, 100), UINT64_MAX);
    between_ring_frame(&r);
    // The new frame begins at 1000, so its first piece wraps to 0 freely. The 900 bytes after it
    // start at 112 and end at 1012, still inside the ring.
    EXPECT_EQ(between_ring_take(&r, 100), 0u);
    EXPECT_EQ(between_ring_take(&r, 900), 112u);
}

TEST(BetweenSkip, ListNamesWholeDrawNumbers) {
    char list[256];
    between_skip_parse("3,17", list);
    for (uint32_t d : {3u, 17u}) EXPECT_TRUE(between_skip_has(list, d)) << d;
    // 1, 7, 13, 31 and 173 share digits with "3,17", so a plain search for the number's text in
    // the list would wrongly find some of them.
    for (uint32_t d : {0u, 1u, 7u, 13u, 31u, 173u}) EXPECT_FALSE(between_skip_has(list, d)) << d;
    between_skip_parse(nullptr, list);
    EXPECT_FALSE(between_skip_has(list, 0));
    between_skip_parse("", list);
    EXPECT_FALSE(between_skip_has(list, 0));
    std::string long_text(400, '1');
    between_skip_parse(long_text.c_str(), list); // cut, never past its buffer
    EXPECT_LT(strlen(list), 256u);
}

// ---- Blocks ------------------------------------------------------------------------------------------------

struct Blocks {
    // Room for four blocks of 64 floats, 16 rows of four each, for this frame and the last. r and
    // m point into these vectors, so a copy of the struct would still refer to the first one's
    // data.
    std::vector<float> cur = std::vector<float>(4 * 64, 0.0f), prev = std::vector<float>(4 * 64, 0.0f);
    DrawRec r = {}, m = {};
    DrawList list = {};
    // Takes 1 to 4 blocks; more would point past the vectors. r is the draw of this frame and m
    // its match in the last one.
    Blocks(uint8_t t, bool world) {
        r.blocks = m.blocks = t;
        r.world = m.world = world;
        for (uint8_t b = 0; b < t; b++) {
            r.block[b] = cur.data() + b * 64;
            m.block[b] = prev.data() + b * 64;
        }
    }
    // Copies three rows, 48 bytes. Rows count through all blocks, so a matrix may cross a border:
    // one at row 30 has two rows in block 1 and the third in block 2.
    static void put(std::vector<float> &v, uint32_t row, const float m[12]) { memcpy(v.data() + row * 4, m, 48); }
};

// Builds a 3x4 matrix by rows: a turn about z times a scale, with the translation in elements 3, 7
// and 11. The tests read the results at these same places.
void affine(float out[12], float angle_deg, float x, float y, float z, float scale = 1.0f) {
    float c = std::cos(angle_deg * (float)M_PI / 180.0f) * scale, s = std::sin(angle_deg * (float)M_PI / 180.0f) * scale;
    const float m[12] = {c, -s, 0, x, s, c, 0, y, 0, 0, scale, z};
    memcpy(out, m, sizeof m);
}

TEST(BetweenBlocks, PositionMatricesByDistanceScaleAndTurn) {
    struct Case {
        const char *what;
        bool world;
        float prev_x, cur_x, prev_scale, cur_scale, prev_turn, cur_turn;
        // What phase 0.5 should give. For the 20 degree turn this is cos 10, about 0.985:
        // averaging the two matrices element by element would give 0.970 and shrink the picture,
        // and the tolerance of 1e-3 tells them apart.
        float want_x, want_c00; // of the output's model-view matrix
    } cases[] = {
        {"a 2D move below 220 is halved", false, 0, 200, 1, 1, 0, 0, 100, 1},
        {"a 2D move of 220 is not", false, 0, 220, 1, 1, 0, 0, 220, 1},
        {"a world move below 300 is halved", true, 0, 290, 1, 1, 0, 0, 145, 1},
        {"a world move of 310 is not", true, 0, 310, 1, 1, 0, 0, 310, 1},
        {"a scale step of 1.5 is interpolated", false, 0, 0, 1, 1.5f, 0, 0, 0, 1.25f},
        {"a scale step above 1.5 is not", false, 0, 0, 1, 1.6f, 0, 0, 0, 1.6f},
        // A quarter turn in place keeps its current rotation; its translation still moves.
        {"a 90 degree turn keeps its rotation", false, 10, 30, 1, 1, 0, 90, 20, 0},
        {"a 20 degree turn keeps its length", false, 0, 0, 1, 1, 0, 20, 0, std::cos(10 * (float)M_PI / 180)},
    };
    for (const Case &c : cases) {
        Blocks b(1, c.world);
        float a[12], p[12];
        affine(a, c.cur_turn, c.cur_x, 5, 0, c.cur_scale);
        affine(p, c.prev_turn, c.prev_x, 5, 0, c.prev_scale);
        Blocks::put(b.cur, 0, a);
        Blocks::put(b.prev, 0, p);
        BetweenBlocks out;
        // The limits depend on the kind of draw: a 2D move of 220 is taken for a jump and keeps
        // the current place, while a world move of 290 is still halved to 145.
        between_blocks(&b.list, &b.r, &b.m, 0.5f, &out);
        EXPECT_NEAR(out.blocks[3], c.want_x, 1e-3) << c.what;
        EXPECT_NEAR(out.blocks[0], c.want_c00, 1e-3) << c.what;
        EXPECT_NEAR(out.blocks[7], 5.0f, 1e-4) << c.what;
    }
}

TEST(BetweenBlocks, CameraMovesWhatStoodStill) {
    // The camera moved 100 to the left: D maps last frame's view space into this one's.
    Blocks b(1, true);
    float d[12], a[12];
    affine(d, 0, -100, 0, 0);
    // d and d_inv have to belong together. d moves x by -100, so its inverse takes the present 400
    // back to 500, where a thing that stood still was in the last frame's view.
    ASSERT_TRUE(between_affine_inverse(d, b.list.d_inv));
    memcpy(b.list.d, d, sizeof d);
    b.list.camera = 1;
    affine(a, 0, 400, 0, -50); // far from its match (at 0): not taken from it
    Blocks::put(b.cur, 0, a);
    float normals_cur[4] = {1, 1, 1, 1}, normals_prev[4] = {0, 0, 0, 0};
    b.r.normal_blocks = b.m.normal_blocks = 1;
    b.r.normal_words = b.m.normal_words = 4;
    b.r.normal[0] = normals_cur;
    b.m.normal[0] = normals_prev;
    BetweenBlocks out;
    // The result tells whether the normals were interpolated. With the camera at work they are the
    // current ones, hence false and a first normal of 1.
    EXPECT_FALSE(between_blocks(&b.list, &b.r, &b.m, 0.5f, &out)) << "normals follow the camera's matrix";
    EXPECT_NEAR(out.blocks[3], 450.0f, 1e-3); // halfway from where it stood a frame ago (500)
    EXPECT_EQ(out.normal[0][0], 1.0f);
    // Without a camera it stays where it is; the normals are then interpolated.
    b.list.camera = 0;
    // Now only the match at 0 is left to go by, and 400 is more than a world move may be, so the
    // matrix stays. The normals go halfway from 0 to 1.
    EXPECT_TRUE(between_blocks(&b.list, &b.r, &b.m, 0.5f, &out));
    EXPECT_NEAR(out.blocks[3], 400.0f, 1e-3);
    EXPECT_EQ(out.normal[0][0], 0.5f);
    // A view whose vertices move keeps its matrices.
    b.list.camera = 1;
    // The camera alone would give 450 again. With view set and earlier positions present the
    // motion is in the vertices, and moving the matrix as well would count it twice.
    b.r.view = 1;
    float pos[3] = {};
    b.r.prev_pos = pos;
    between_blocks(&b.list, &b.r, &b.m, 0.5f, &out);
    EXPECT_NEAR(out.blocks[3], 400.0f, 1e-3);
}

TEST(BetweenBlocks, TextureMatricesDualGroupsAndLights) {
    Blocks b(3, false);
    // Goes from 0.95 to 0.05, a texture coordinate that went round. Halfway between the numbers
    // would be 0.5 and send the texture backwards for one picture, so the current value is wanted.
    float scroll_cur[12] = {1, 0, 0, 0.05f, 0, 1, 0, 0, 0, 0, 1, 0}, scroll_prev[12] = {1, 0, 0, 0.95f, 0, 1, 0, 0, 0, 0, 1, 0};
    float slide_cur[12] = {1, 0, 0, 0.5f, 0, 1, 0, 0, 0, 0, 1, 0}, slide_prev[12] = {1, 0, 0, 0.3f, 0, 1, 0, 0, 0, 0, 1, 0};
    Blocks::put(b.cur, 30, scroll_cur); // wrapped: from 0.95 to 0.05
    Blocks::put(b.prev, 30, scroll_prev);
    Blocks::put(b.cur, 33, slide_cur);
    Blocks::put(b.prev, 33, slide_prev);
    // Three blocks have the rows 0 to 47, so a matrix at row 45 just fits and must still be
    // interpolated.
    Blocks::put(b.cur, 45, slide_cur); // rows 45 to 47: the last inside 3 blocks
    Blocks::put(b.prev, 45, slide_prev);
    // Dual groups: the fourth element tells whether a group is the same one.
    float dual_cur[8] = {2, 2, 2, 0.1f, 2, 2, 2, 0.9f}, dual_prev[8] = {0, 0, 0, 0.3f, 0, 0, 0, 0.2f};
    b.r.dual_blocks = b.m.dual_blocks = 1;
    b.r.dual_words = b.m.dual_words = 8;
    b.r.dual[0] = dual_cur;
    b.m.dual[0] = dual_prev;
    // Lights: bytes 48 to 79 of each 80-byte record, steps below 2000 only.
    std::vector<float> light_cur(160, 7.0f), light_prev(160, 3.0f);
    // A step from 0 to 2500, above the limit of 2000, on this one element. Its neighbour 13 goes
    // halfway from 3 to 7, so the limit works on single values and not on the whole record.
    light_cur[12] = 2500;
    light_prev[12] = 0;
    b.r.lights = b.m.lights = 1;
    b.r.light_words = b.m.light_words = 160;
    b.r.light = light_cur.data();
    b.m.light = light_prev.data();
    BetweenBlocks out;
    between_blocks(&b.list, &b.r, &b.m, 0.5f, &out);
    EXPECT_FLOAT_EQ(out.blocks[30 * 4 + 3], 0.05f) << "a wrapped scroll is not interpolated";
    EXPECT_FLOAT_EQ(out.blocks[33 * 4 + 3], 0.4f);
    EXPECT_FLOAT_EQ(out.blocks[45 * 4 + 3], 0.4f);
    EXPECT_FLOAT_EQ(out.dual[0][0], 1.0f);
    EXPECT_FLOAT_EQ(out.dual[0][3], 0.2f);
    EXPECT_FLOAT_EQ(out.dual[0][4], 2.0f) << "fourth elements 0.7 apart: another group";
    EXPECT_FLOAT_EQ(out.light[12], 2500.0f);
    EXPECT_FLOAT_EQ(out.light[13], 5.0f);
    EXPECT_FLOAT_EQ(out.light[20 + 19], 5.0f);
    EXPECT_FLOAT_EQ(out.light[11], 7.0f) << "bytes 44 to 47 are not a light's moving part";
    // Lights of another size are the current ones.
    b.m.light_words = 140;
    between_blocks(&b.list, &b.r, &b.m, 0.5f, &out);
    EXPECT_FLOAT_EQ(out.light[13], 7.0f);
    // Without a match nothing is interpolated.
    between_blocks(&b.list, &b.r, nullptr, 0.5f, &out);
    EXPECT_FLOAT_EQ(out.blocks[33 * 4 + 3], 0.5f);
    EXPECT_FLOAT_EQ(out.dual[0][0], 2.0f);
}

// ---- On the device -------------------------------------------------------------------------------------------

uint64_t ptr(const void *p) { return (uint64_t)(uintptr_t)p; }
// Takes the low 32 bits of x0 as a signed number, because Vulkan's error codes are negative.
int result(const GuestCpu &cpu) { return (int)(int32_t)cpu.x[0]; }
// Goes through the replaced function a guest call would reach and not straight to Vulkan. Objects
// the replay must look up later are made this way, so that they are known to it.
GuestCpu call(const char *symbol, std::initializer_list<uint64_t> args) { return call_replaced(symbol, args); }

// The square's corners in pixels; the transform block's first rows move them.
const char *kMovedByBlock = R"(#version 450
layout(set = 3, binding = 0) uniform T { vec4 rows[16]; } t;
const vec2 k[6] = vec2[](vec2(0, 0), vec2(1, 0), vec2(0, 1), vec2(1, 0), vec2(1, 1), vec2(0, 1));
void main() {
    vec4 p = vec4(k[gl_VertexIndex] * 8.0, 0.0, 1.0);
    gl_Position = vec4(dot(t.rows[0], p) / 32.0 - 1.0, dot(t.rows[1], p) / 8.0 - 1.0, 0.0, 1.0);
})";
const char *kMovedByVertices = R"(#version 450
layout(location = 0) in vec3 pos;
void main() { gl_Position = vec4(pos.x / 32.0 - 1.0, pos.y / 8.0 - 1.0, 0.0, 1.0); })";
const char *kRed = R"(#version 450
layout(location = 0) out vec4 o;
void main() { o = vec4(1.0, 0.0, 0.0, 1.0); })";

constexpr uint32_t W = 64, H = 16;
// A pixel read as a little-endian number: the bytes R, G, B, A of opaque red give 0xFF0000FF. Blue
// is the colour begin() clears to.
constexpr uint32_t RED = 0xFF0000FF, BLUE = 0xFFFF0000;

// The constructor of a global runs before main, so the variable is set before SetUpTestSuite makes
// the device.
struct Validation {
    Validation() { setenv("VXRECOMP_VK_VALIDATION", "1", 1); }
} g_validation_before_the_device;

class BetweenDraw : public testing::Test {
  protected:
    // The device objects are made once in the process and kept, so a second run of the suite finds
    // them ready.
    static inline bool made = false;
    static inline VkImageView view;
    static inline VkRenderPass pass;
    static inline VkFramebuffer fb;
    static inline VkDescriptorSetLayout empty, block_layout, input_layout;
    static inline VkPipelineLayout block_pl, vertex_pl;
    static inline VkPipeline block_pipe, vertex_pipe;
    static inline HostBuffer ubo, vertices, indices, readback;

    std::vector<TapeOp> ops;
    // Starts with 16 bytes in it, so no snapshot gets the offset 0 that a zeroed op holds.
    std::vector<uint8_t> blob = std::vector<uint8_t>(16, 0);
    FrameTape tape = {};
    std::vector<DrawRec> cur_draws, prev_draws;
    DrawList cur = {}, prev = {};
    // The draw records point at these arrays, and there is one of each kind: a second block square
    // in the same frame would overwrite the first one's matrices.
    float cur_m[64] = {}, prev_m[64] = {};
    float cur_pos[12] = {}, prev_pos[12] = {};

    static void SetUpTestSuite() {
        if (made) return;
        made = true;
        ASSERT_TRUE(vk_headless_init()) << "no Vulkan device (mesa-vulkan-drivers)";
        GuestPass target;
        guest_pass_make(&target, W, H, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
        view = target.view;
        pass = target.pass;
        fb = target.fb;

        VkDescriptorSetLayoutBinding block = {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT};
        VkDescriptorSetLayoutBinding input = {0, VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT, 1, VK_SHADER_STAGE_FRAGMENT_BIT};
        VkDescriptorSetLayoutCreateInfo li = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        ASSERT_EQ(vkCreateDescriptorSetLayout(g_vk.dev, &li, nullptr, &empty), VK_SUCCESS);
        li.bindingCount = 1;
        li.pBindings = &block;
        ASSERT_EQ(vkCreateDescriptorSetLayout(g_vk.dev, &li, nullptr, &block_layout), VK_SUCCESS);
        li.pBindings = &input;
        ASSERT_EQ(vkCreateDescriptorSetLayout(g_vk.dev, &li, nullptr, &input_layout), VK_SUCCESS);
        // The shader has its block at set 3, so sets 0 to 2 need some layout in front of it; the
        // empty one fills them.
        VkDescriptorSetLayout four[4] = {empty, empty, empty, block_layout};
        VkPipelineLayoutCreateInfo pli = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 4, four};
        ASSERT_EQ(result(call("vkCreatePipelineLayout", {ptr(g_vk.dev), ptr(&pli), 0, ptr(&block_pl)})), VK_SUCCESS);
        // The same structure with no sets: the vertex pipeline takes its positions from a buffer
        // and reads no descriptor.
        pli.setLayoutCount = 0;
        ASSERT_EQ(result(call("vkCreatePipelineLayout", {ptr(g_vk.dev), ptr(&pli), 0, ptr(&vertex_pl)})), VK_SUCCESS);
        block_pipe = pipeline(kMovedByBlock, block_pl, false);
        vertex_pipe = pipeline(kMovedByVertices, vertex_pl, true);

        vk_host_buffer(&ubo, 256, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, false);
        vk_host_buffer(&vertices, 4 * 12, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, false);
        vk_host_buffer(&indices, 6 * 2, VK_BUFFER_USAGE_INDEX_BUFFER_BIT, false);
        // Two triangles over corners in the order top left, top right, bottom left, bottom right,
        // the order in which vertex_square writes them.
        const uint16_t quad[6] = {0, 1, 2, 1, 3, 2};
        memcpy(indices.ptr, quad, sizeof quad);
        vk_host_buffer(&readback, W * H * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, false);
    }

    static VkPipeline pipeline(const char *vertex, VkPipelineLayout layout, bool with_positions) {
        VkShaderModule vs = vk_glsl(vertex, 0, "between.vert"), fs = vk_glsl(kRed, 1, "between.frag");
        VkScreenPipelineInfo info;
        vk_screen_pipeline_info(&info, layout, pass, vs, fs);
        VkVertexInputBindingDescription binding = {0, 12, VK_VERTEX_INPUT_RATE_VERTEX};
        VkVertexInputAttributeDescription attr = {0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0};
        if (with_positions) {
            // binding and attr are used by address, so they have to live until the pipeline is
            // made. That is why they are declared outside this branch.
            info.vi.vertexBindingDescriptionCount = info.vi.vertexAttributeDescriptionCount = 1;
            info.vi.pVertexBindingDescriptions = &binding;
            info.vi.pVertexAttributeDescriptions = &attr;
        }
        VkPipeline p = VK_NULL_HANDLE;
        EXPECT_EQ(result(call("vkCreateGraphicsPipelines", {ptr(g_vk.dev), 0, 1, ptr(&info.info), 0, ptr(&p)})),
                  VK_SUCCESS);
        // Vulkan needs a shader module only while the pipeline is being created, so both can go at
        // once.
        vkDestroyShaderModule(g_vk.dev, vs, nullptr);
        vkDestroyShaderModule(g_vk.dev, fs, nullptr);
        return p;
    }

    void SetUp() override {
        ASSERT_TRUE(g_vk.dev);
        // Takes back a whole-draw flag or a skip list that the test before may have set.
        between_draw_options(false, nullptr);
        // Keeps stderr from here to TearDown, which searches it for validation messages. A test
        // that takes the log out itself must start a new capture.
        testing::internal::CaptureStderr();
    }
    void TearDown() override {
        // The replay's work has to be over before the log is read, so that messages about it are
        // in there.
        between_draw_idle();
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.find("VUID"), std::string::npos) << log;
        EXPECT_EQ(log.find("Validation"), std::string::npos) << log;
    }

    // A whole-target draw whose fragment shader reads one descriptor of `type` at set 0,
    // binding 0, with the pipeline's record as the guest's call would make it.
    struct Composite {
        VkDescriptorSetLayout layout;
        VkPipelineLayout pl;
        VkPipeline pipe;
    };
    Composite composite(VkDescriptorType type, const char *fragment) {
        Composite c = {};
        VkDescriptorSetLayoutBinding b = {0, type, 1, VK_SHADER_STAGE_FRAGMENT_BIT};
        VkDescriptorSetLayoutCreateInfo li = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 1, &b};
        EXPECT_EQ(vkCreateDescriptorSetLayout(g_vk.dev, &li, nullptr, &c.layout), VK_SUCCESS);
        VkPipelineLayoutCreateInfo pli = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 1, &c.layout};
        EXPECT_EQ(vkCreatePipelineLayout(g_vk.dev, &pli, nullptr, &c.pl), VK_SUCCESS);
        VkShaderModule vs = vk_glsl(vk_screen_vertex_glsl(), 0, "composite.vert");
        VkShaderModule fs = vk_glsl(fragment, 1, "composite.frag");
        c.pipe = vk_screen_pipeline(c.pl, pass, vs, fs, VK_NULL_HANDLE);
        vkDestroyShaderModule(g_vk.dev, vs, nullptr);
        vkDestroyShaderModule(g_vk.dev, fs, nullptr);
        // The pipeline was made by the host's own helper and not by a guest call, so the record
        // with its layout and set count is written here by hand.
        auto *gp = static_cast<GuestPipeline *>(vk_guest_record_new(GUEST_KIND_PIPELINE, sizeof(GuestPipeline)));
        gp->layout = c.pl;
        gp->set_count = 1;
        vk_guest_put_record(ptr(c.pipe), gp);
        return c;
    }
    // Waits for the device first, since a replay may still use the pipeline. The record is
    // forgotten along with it: a driver may give the same handle value to a later pipeline.
    static void drop(Composite &c) {
        vk_idle();
        vkDestroyPipeline(g_vk.dev, c.pipe, nullptr);
        vk_guest_forget(ptr(c.pipe));
        vkDestroyPipelineLayout(g_vk.dev, c.pl, nullptr);
        vkDestroyDescriptorSetLayout(g_vk.dev, c.layout, nullptr);
    }

    // The reference is good only until the next op(): another op may move the vector's storage.
    // Fill in one op before asking for the next.
    TapeOp &op(uint32_t kind) {
        ops.emplace_back();
        // Clears the whole op, so what a test doesn't set is zero for each kind of op.
        memset(&ops.back(), 0, sizeof(TapeOp));
        ops.back().kind = kind;
        return ops.back();
    }
    // A snapshot of one entry (binding 0, element 0) of `type` in the blob.
    uint32_t snapshot(VkDescriptorSetLayout layout, uint8_t type, TapeDescriptor d) {
        // Returns a place in the blob and not a pointer, as the blob moves when it grows. The
        // entry lies directly behind the snapshot's header, where the replay reads it.
        uint32_t at = (uint32_t)blob.size();
        SetSnapshot s = {ptr(layout), 1, 0, {}};
        SetEntry e = {0, 0, type, {}, d};
        blob.resize(at + sizeof s + sizeof e);
        memcpy(blob.data() + at, &s, sizeof s);
        memcpy(blob.data() + at + sizeof s, &e, sizeof e);
        return at;
    }
    void begin(VkFramebuffer framebuffer) {
        TapeOp &b = op(TAPE_BEGIN_RENDER_PASS);
        b.pass.info = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, pass, framebuffer, {{0, 0}, {W, H}}, 1};
        // The clear colour is kept in the op itself. The begin info has a clear count of 1 but no
        // pointer to the value yet.
        b.pass.clear[0].color = {{0, 0, 1, 1}};
        op(TAPE_SET_VIEWPORT).viewport = {0, 0, W, H, 0, 1};
        op(TAPE_SET_SCISSOR).scissor = {{0, 0}, {W, H}};
    }
    // A square drawn at x by its transform block (the game's own at cur_x), moved from prev_x.
    void block_square(float prev_x, float cur_x, uint32_t set = 3, VkDescriptorSetLayout layout = VK_NULL_HANDLE,
                      uint8_t type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER) {
        // Element 3 is x and element 7 is y. With y at 4 the square covers rows 4 to 11, so row 8,
        // the one the tests read, goes through it.
        const float id_cur[12] = {1, 0, 0, cur_x, 0, 1, 0, 4, 0, 0, 1, 0}, id_prev[12] = {1, 0, 0, prev_x, 0, 1, 0, 4, 0, 0, 1, 0};
        memcpy(cur_m, id_cur, sizeof id_cur);
        memcpy(prev_m, id_prev, sizeof id_prev);
        // The game's buffer has the current place only. A replay that bound it unchanged would
        // show the square at cur_x, so a square elsewhere proves that a new block was used.
        memcpy(ubo.ptr, cur_m, 256);
        op(TAPE_BIND_PIPELINE).pipeline.pipeline = block_pipe;
        TapeDescriptor d = {};
        d.buffer = {ubo.buf, 0, 256};
        TapeOp &sets = op(TAPE_BIND_DESCRIPTOR_SETS);
        sets.sets.first = set;
        sets.sets.count = 1;
        sets.sets.snapshot[0] = snapshot(layout ? layout : block_layout, type, d);
        if (set != 3) { // the transform block is still wanted at 3
            TapeOp &more = op(TAPE_BIND_DESCRIPTOR_SETS);
            more.sets.first = 3;
            more.sets.count = 1;
            more.sets.snapshot[0] = snapshot(block_layout, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, d);
        }
        TapeOp &draw = op(TAPE_DRAW);
        draw.draw = {6, 1, 0, 0, 0};
        DrawRec r = {};
        // A record names its draw by the op's index, so this has to come right after the draw op
        // is added.
        r.op = (uint32_t)ops.size() - 1;
        r.blocks = 1;
        r.block[0] = cur_m;
        // The index the matching record will have: it is pushed to prev_draws a few lines below,
        // and the size before that push is its place.
        r.match = (int32_t)prev_draws.size();
        cur_draws.push_back(r);
        // The same record again for the last frame, with the old matrix and no match of its own.
        // push_back copies, so changing r doesn't touch the one already stored.
        r.block[0] = prev_m;
        r.match = -1;
        prev_draws.push_back(r);
    }
    // A square drawn by its four vertices (the game's own at cur_x), moved from prev_x.
    void vertex_square(float prev_x, float cur_x) {
        auto corners = [](float *p, float x) {
            // Four corners of an 8 by 8 square, 12 bytes each, with z at 0. Top and bottom are the
            // same as for the block square.
            const float c[12] = {x, 4, 0, x + 8, 4, 0, x, 12, 0, x + 8, 12, 0};
            memcpy(p, c, sizeof c);
        };
        corners(cur_pos, cur_x);
        corners(prev_pos, prev_x);
        memcpy(vertices.ptr, cur_pos, sizeof cur_pos);
        op(TAPE_BIND_PIPELINE).pipeline.pipeline = vertex_pipe;
        TapeOp &vb = op(TAPE_BIND_VERTEX_BUFFERS);
        vb.vertex.first = 0;
        vb.vertex.count = 1;
        vb.vertex.buffers[0] = vertices.buf;
        TapeOp &ib = op(TAPE_BIND_INDEX_BUFFER);
        ib.index = {indices.buf, 0, VK_INDEX_TYPE_UINT16};
        op(TAPE_DRAW_INDEXED).draw = {6, 1, 0, 0, 0};
        DrawRec r = {};
        r.op = (uint32_t)ops.size() - 1;
        // Names the buffer whose positions are to be replaced. The buffer itself has the current
        // corners, as the transform buffer does in block_square.
        r.pos_buffer = vertices.buf;
        r.vertex_count = 4;
        r.pos = cur_pos;
        r.prev_pos = prev_pos;
        r.match = (int32_t)prev_draws.size();
        cur_draws.push_back(r);
        r.pos = prev_pos;
        r.prev_pos = nullptr;
        r.match = -1;
        prev_draws.push_back(r);
    }
    void end() { op(TAPE_END_RENDER_PASS); }

    std::vector<int32_t> draw(std::vector<float> phases) {
        // Built only now, when the ops and the blob have stopped growing and their addresses stay
        // put.
        tape = {ops.data(), (uint32_t)ops.size(), (uint32_t)ops.size(), blob.data(), (uint32_t)blob.size(),
                (uint32_t)blob.size()};
        cur.draws = cur_draws.data();
        cur.count = cur.room = (uint32_t)cur_draws.size();
        prev.draws = prev_draws.data();
        prev.count = prev.room = (uint32_t)prev_draws.size();
        // 99 is neither a picture's index nor -1, so an output that was not written would show in
        // the checks.
        std::vector<int32_t> out(phases.size(), 99);
        between_draw(&tape, &cur, &prev, VK_FORMAT_R8G8B8A8_UNORM, phases.data(), (uint32_t)phases.size(), out.data(), 0);
        // Waits for the replay to end, so a test may read the pictures back as soon as draw
        // returns.
        between_draw_idle();
        return out;
    }

    // Row 8 of a picture.
    std::vector<uint32_t> row(int32_t index) {
        VkImage image = between_picture_image((uint32_t)index);
        EXPECT_NE(image, VK_NULL_HANDLE);
        if (!image) return {};
        VkCommandBuffer cb = vk_once_begin();
        VkBufferImageCopy region = {0, 0, 0, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {0, 0, 0}, {W, H, 1}};
        vkCmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_GENERAL, readback.buf, 1, &region);
        // Makes the copied pixels visible to the CPU, which reads the mapped buffer right after
        // this.
        vk_full_barrier(cb);
        vk_once_end(cb);
        const uint32_t *px = static_cast<const uint32_t *>(readback.ptr) + 8 * W;
        return std::vector<uint32_t>(px, px + W);
    }
    // The red pixels' first and last column on row 8 of a picture ({-1, -1}: none).
    std::pair<int, int> square(int32_t index) {
        std::vector<uint32_t> px = row(index);
        // {-2, -2} means that there was no picture to read, which is different from {-1, -1}, a
        // picture without any red.
        if (px.empty()) return {-2, -2};
        int first = -1, last = -1;
        for (int x = 0; x < (int)W; x++) {
            if (px[x] == RED) {
                if (first < 0) first = x;
                last = x;
            } else
                EXPECT_EQ(px[x], BLUE) << "column " << x;
        }
        return {first, last};
    }
};

using Span = std::pair<int, int>;

TEST_F(BetweenDraw, HalfwayPictureShowsTheSquareHalfway) {
    begin(fb);
    block_square(8, 40);
    end();
    uint32_t number = between_picture_number();
    std::vector<int32_t> out = draw({0.5f, 1.0f});
    ASSERT_GE(out[0], 0);
    EXPECT_LT(out[0], BETWEEN_PICTURES);
    // A phase of 1 is the current frame itself. Nothing is drawn for it, and -1 tells the caller
    // to show the game's picture.
    EXPECT_EQ(out[1], -1) << "the game's own picture";
    EXPECT_EQ(between_picture_number(), number + 1);
    // Halfway from 8 to 40 is 24, and the square is 8 wide, so it covers the columns 24 to 31.
    EXPECT_EQ(square(out[0]), Span(24, 31));
    EXPECT_NE(between_picture(out[0]), VK_NULL_HANDLE);
    // Three pictures of one frame at once, in three pictures of the ring.
    std::vector<int32_t> three = draw({0.25f, 0.5f, 0.75f, 1.0f});
    // A quarter of the way from 8 to 40 is 16; three quarters, for the third picture, is 32.
    EXPECT_EQ(square(three[0]), Span(16, 23));
    EXPECT_EQ(square(three[1]), Span(24, 31));
    EXPECT_EQ(square(three[2]), Span(32, 39));
    EXPECT_EQ(three[3], -1);
    // Pictures are handed out one after the other round the ring, hence the remainder.
    EXPECT_EQ((three[0] + 1) % BETWEEN_PICTURES, three[1]);
}

TEST_F(BetweenDraw, VerticesMoveHalfwayToo) {
    begin(fb);
    vertex_square(8, 40);
    end();
    std::vector<int32_t> out = draw({0.5f, 1.0f});
    ASSERT_GE(out[0], 0);
    EXPECT_EQ(square(out[0]), Span(24, 31));
}

TEST_F(BetweenDraw, WholeDrawsTheGamesOwnState) {
    between_draw_options(true, nullptr);
    begin(fb);
    block_square(8, 40);
    vertex_square(0, 16);
    end();
    std::vector<int32_t> out = draw({0.5f, 1.0f});
    ASSERT_GE(out[0], 0);
    std::vector<uint32_t> px = row(out[0]);
    ASSERT_EQ(px.size(), W);
    // The game's own places are 16 to 23 and 40 to 47. Interpolated squares would be at 8 and 24
    // instead, so this tells the two modes apart.
    for (int x = 0; x < (int)W; x++)
        EXPECT_EQ(px[x], (x >= 16 && x < 24) || (x >= 40 && x < 48) ? RED : BLUE) << x;
}

TEST_F(BetweenDraw, SkippedDrawsAreMissingFromThePictures) {
    // The 5 names a draw this frame doesn't have and must do no harm.
    between_draw_options(false, "1,5");
    begin(fb);
    block_square(8, 40);   // draw 0
    // Would cover columns 40 to 47 if it were drawn, and the span found below would then end at 47
    // and not at 31.
    vertex_square(40, 40); // draw 1: skipped
    end();
    std::vector<int32_t> out = draw({0.5f, 1.0f});
    ASSERT_GE(out[0], 0);
    EXPECT_EQ(square(out[0]), Span(24, 31));
}

TEST_F(BetweenDraw, FramesThatDrawNothingLeaveTheOutputs) {
    begin(fb);
    block_square(8, 40);
    end();
    struct Case {
        const char *what;
        std::vector<float> phases;
        bool cut, no_prev, no_cur;
    } cases[] = {
        {"a cut", {0.5f, 1.0f}, true, false, false},
        {"no last frame", {0.5f, 1.0f}, false, true, false},
        {"no draws now", {0.5f, 1.0f}, false, false, true},
        {"no phase below 0.999", {0.9995f, 1.0f}, false, false, false},
        {"no phases", {}, false, false, false},
    };
    for (const Case &c : cases) {
        uint32_t number = between_picture_number();
        // The tape is put together here and not by draw(), because the cases have to change the
        // counts and the cut in between.
        tape = {ops.data(), (uint32_t)ops.size(), (uint32_t)ops.size(), blob.data(), (uint32_t)blob.size(),
                (uint32_t)blob.size()};
        cur = {cur_draws.data(), c.no_cur ? 0u : (uint32_t)cur_draws.size(), 1};
        prev = {prev_draws.data(), c.no_prev ? 0u : (uint32_t)prev_draws.size(), 1};
        // Set after the assignment above, which starts each case with the other fields at zero.
        cur.cut = c.cut;
        std::vector<int32_t> out(c.phases.size(), 99);
        between_draw(&tape, &cur, &prev, VK_FORMAT_R8G8B8A8_UNORM, c.phases.data(), (uint32_t)c.phases.size(),
                     out.data(), 0);
        for (int32_t o : out) EXPECT_EQ(o, -1) << c.what;
        // The number counts pictures drawn, so it also shows that no work was started and then
        // thrown away.
        EXPECT_EQ(between_picture_number(), number) << c.what;
    }
}

TEST_F(BetweenDraw, UnknownTargetGivesNoPicture) {
    // A made-up handle with no record behind it: the replay can't tell which image it stands for,
    // so there is nothing to draw a shadow of.
    begin((VkFramebuffer)(uintptr_t)0xBAD0F000);
    block_square(8, 40);
    end();
    std::vector<int32_t> out = draw({0.5f, 1.0f});
    EXPECT_EQ(out[0], -1);
}

TEST_F(BetweenDraw, HeldPicturesAreNotDrawnOver) {
    begin(fb);
    block_square(8, 40);
    end();
    std::vector<int32_t> first = draw({0.5f, 1.0f});
    ASSERT_GE(first[0], 0);
    // Holds the whole ring, as if each picture were still waiting to be shown.
    for (uint32_t i = 0; i < BETWEEN_PICTURES; i++) between_picture_hold(i);
    EXPECT_EQ(draw({0.5f, 1.0f})[0], -1) << "every picture queued: the new one is dropped";
    between_picture_let_go((uint32_t)first[0]);
    EXPECT_EQ(draw({0.5f, 1.0f})[0], first[0]) << "the one let go is the only one free";
    // first[0] was let go once already, so this loop lets it go a second time. The count must stop
    // at zero, or a later hold on it would not count.
    for (uint32_t i = 0; i < BETWEEN_PICTURES; i++) between_picture_let_go(i);
    between_picture_let_go(0); // below zero stays zero
    EXPECT_GE(draw({0.5f, 1.0f})[0], 0);
}

// A layout of a kind the replay's pools don't carry: the draw is left out, once logged,
// and frames go on (no pool made for ever).
TEST_F(BetweenDraw, LayoutNoPoolHoldsLeavesTheDrawOut) {
    begin(fb);
    // Only set 0 is of the kind that can't be replayed. The transform block is bound at set 3 as
    // usual, so the draw is left out because of set 0 alone.
    block_square(8, 40, 0, input_layout, VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT);
    end();
    // Two frames, so that the message can be seen to come once and the second frame to be drawn
    // after the first one's failure.
    std::vector<int32_t> a = draw({0.5f, 1.0f}), b = draw({0.5f, 1.0f});
    ASSERT_GE(a[0], 0);
    ASSERT_GE(b[0], 0);
    // The pass itself was replayed: the picture is cleared to blue, with only the square left out.
    EXPECT_EQ(square(b[0]), Span(-1, -1));
    between_draw_idle();
    std::string log = testing::internal::GetCapturedStderr();
    // TearDown reads a capture too, so a new one must be open. It won't see what was taken out
    // here, which is why this test looks for VUID itself.
    testing::internal::CaptureStderr();
    size_t at = log.find("[between] a descriptor set layout the replay's pools can't hold");
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find("[between] a descriptor set layout", at + 1), std::string::npos) << "logged once";
    EXPECT_EQ(log.find("VUID"), std::string::npos) << log;
}

// Positions past what the ring holds in one frame: none of the frame's pictures is
// shown (their pieces would be written over), the frame after draws again.
TEST_F(BetweenDraw, FrameThatDoesNotFitTheRingShowsTheGamesPictures) {
    begin(fb);
    block_square(8, 40);
    vertex_square(8, 40);
    end();
    // A position takes 12 bytes, so this many are just over the size of the whole ring and can't
    // fit from any starting point.
    uint32_t huge = BETWEEN_RING_BYTES / 12 + 1;
    std::vector<float> now((size_t)huge * 3, 0.0f), then((size_t)huge * 3, 0.0f);
    // Only the record grows. The draw still uses the four vertices of the real buffer, so just the
    // copy into the ring is too big.
    cur_draws[1].pos = now.data();
    cur_draws[1].prev_pos = then.data();
    cur_draws[1].vertex_count = huge;
    std::vector<int32_t> out = draw({0.25f, 0.5f, 1.0f});
    // The failure counts for the whole frame: not even the first phase may be shown.
    EXPECT_EQ(out, (std::vector<int32_t>{-1, -1, -1}));
    std::string log = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    EXPECT_NE(log.find("[between] a frame's blocks and positions don't fit the ring: its pictures are skipped\n"),
              std::string::npos)
        << log;
    // Back to the small arrays before the next draw, which has to show the square again: the
    // refusal must not last beyond its frame.
    cur_draws[1].pos = cur_pos;
    cur_draws[1].prev_pos = prev_pos;
    cur_draws[1].vertex_count = 4;
    out = draw({0.5f, 1.0f});
    ASSERT_GE(out[0], 0);
    EXPECT_EQ(square(out[0]), Span(24, 31));
}

// A target drawn in one pass and sampled in the next: the picture's second pass reads
// the shadow the first one drew this picture, not the game's own image.
TEST_F(BetweenDraw, APassSamplesTheShadowDrawnBeforeIt) {
    VkDeviceMemory scene_mem = VK_NULL_HANDLE;
    VkImage scene = guest_pass_image(W, H, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, &scene_mem);
    VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = scene;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = VK_FORMAT_R8G8B8A8_UNORM;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView scene_view = VK_NULL_HANDLE;
    // The view and the framebuffer are made by guest calls so that the replay can trace both back
    // to the same image.
    ASSERT_EQ(result(call("vkCreateImageView", {ptr(g_vk.dev), ptr(&vi), 0, ptr(&scene_view)})), VK_SUCCESS);
    VkFramebufferCreateInfo fi = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, pass, 1, &scene_view, W, H, 1};
    VkFramebuffer scene_fb = VK_NULL_HANDLE;
    ASSERT_EQ(result(call("vkCreateFramebuffer", {ptr(g_vk.dev), ptr(&fi), 0, ptr(&scene_fb)})), VK_SUCCESS);

    // The composite: every pixel fetched from the scene.
    Composite c = composite(VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, R"(#version 450
layout(set = 0, binding = 0) uniform sampler2D scene;
layout(location = 0) out vec4 o;
void main() { o = texelFetch(scene, ivec2(gl_FragCoord.xy), 0); })");

    // The ops are only on the tape, so the game's own scene image is not drawn into. A red square
    // in the result can only come from the shadow.
    begin(scene_fb);
    block_square(8, 40);
    end();
    begin(fb);
    op(TAPE_BIND_PIPELINE).pipeline.pipeline = c.pipe;
    TapeDescriptor d = {};
    d.image = {vk_linear_sampler(), scene_view, VK_IMAGE_LAYOUT_GENERAL};
    TapeOp &sets = op(TAPE_BIND_DESCRIPTOR_SETS);
    sets.sets.first = 0;
    sets.sets.count = 1;
    sets.sets.snapshot[0] = snapshot(c.layout, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, d);
    op(TAPE_DRAW).draw = {3, 1, 0, 0, 0};
    // The composite has no partner in the last frame, so nothing of it is interpolated; the
    // movement comes with the picture it samples.
    cur_draws.push_back(DrawRec{});
    cur_draws.back().op = (uint32_t)ops.size() - 1;
    cur_draws.back().match = -1;
    end();
    std::vector<int32_t> out = draw({0.5f, 1.0f});
    ASSERT_GE(out[0], 0);
    EXPECT_EQ(square(out[0]), Span(24, 31));

    // The replay must be done with the view and the pipeline before drop() destroys what belongs
    // to the composite.
    between_draw_idle();
    drop(c);
}

// A texel-buffer descriptor is replayed as the buffer view it was written with: the
// composite reads its colour from one texel.
TEST_F(BetweenDraw, TexelBufferEntriesKeepTheirView) {
    HostBuffer texels;
    vk_host_buffer(&texels, 16, VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT, false);
    // Neither the square's red nor the clear's blue, so green can come only from the texel.
    const uint32_t green = 0xFF00FF00;
    memcpy(texels.ptr, &green, 4);
    VkBufferViewCreateInfo bvi = {VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO, nullptr, 0, texels.buf,
                                  VK_FORMAT_R8G8B8A8_UNORM, 0, 16};
    VkBufferView texel_view = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateBufferView(g_vk.dev, &bvi, nullptr, &texel_view), VK_SUCCESS);
    Composite c = composite(VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, R"(#version 450
layout(set = 0, binding = 0) uniform samplerBuffer colours;
layout(location = 0) out vec4 o;
void main() { o = texelFetch(colours, 0); })");

    begin(fb);
    block_square(8, 40); // so that the frame has a last frame to be drawn from
    op(TAPE_BIND_PIPELINE).pipeline.pipeline = c.pipe;
    TapeDescriptor d = {};
    d.texel = texel_view;
    TapeOp &sets = op(TAPE_BIND_DESCRIPTOR_SETS);
    sets.sets.first = 0;
    sets.sets.count = 1;
    sets.sets.snapshot[0] = snapshot(c.layout, VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, d);
    op(TAPE_DRAW).draw = {3, 1, 0, 0, 0};
    end();
    std::vector<int32_t> out = draw({0.5f, 1.0f});
    ASSERT_GE(out[0], 0);
    std::vector<uint32_t> px = row(out[0]);
    ASSERT_EQ(px.size(), W);
    // Every ninth column from 0 to 63. One of them, 27, lies where the square is halfway, so the
    // composite is seen to cover it.
    for (uint32_t x = 0; x < W; x += 9) EXPECT_EQ(px[x], green) << x;

    // drop() waits for the device, so it goes first: the view and its buffer may be freed only
    // after that.
    drop(c);
    vkDestroyBufferView(g_vk.dev, texel_view, nullptr);
    vk_host_buffer_free(&texels);
}

// The whole road from the guest's calls: two frames recorded, submitted and taped, each
// analysed, and the second's picture at phase 0.5 drawn from what the analysis made.
TEST_F(BetweenDraw, GuestFramesThroughTheTapeAndTheAnalysis) {
    // The higher frame rate turns the tape on; without it the guest's calls below would not be
    // recorded. It is set back to 60 at the end.
    g_settings.frame_rate = 120;
    ASSERT_TRUE(tape_on());
    VkDescriptorSetLayoutBinding b = {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo li = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 1, &b};
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    ASSERT_EQ(result(call("vkCreateDescriptorSetLayout", {ptr(g_vk.dev), ptr(&li), 0, ptr(&layout)})), VK_SUCCESS);
    VkDescriptorPoolSize size = {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1};
    VkDescriptorPoolCreateInfo pi = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr, 0, 1, 1, &size};
    VkDescriptorPool pool = VK_NULL_HANDLE;
    ASSERT_EQ(result(call("vkCreateDescriptorPool", {ptr(g_vk.dev), ptr(&pi), 0, ptr(&pool)})), VK_SUCCESS);
    VkDescriptorSetAllocateInfo ai = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr, pool, 1, &layout};
    VkDescriptorSet set = VK_NULL_HANDLE;
    ASSERT_EQ(result(call("vkAllocateDescriptorSets", {ptr(g_vk.dev), ptr(&ai), ptr(&set)})), VK_SUCCESS);
    VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, 256, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT};
    VkBuffer buffer = VK_NULL_HANDLE;
    ASSERT_EQ(result(call("vkCreateBuffer", {ptr(g_vk.dev), ptr(&bi), 0, ptr(&buffer)})), VK_SUCCESS);
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(g_vk.dev, buffer, &req);
    VkMemoryAllocateInfo mi = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size,
                               (uint32_t)vk_mem_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, 0)};
    VkDeviceMemory memory = VK_NULL_HANDLE;
    ASSERT_EQ(result(call("vkAllocateMemory", {ptr(g_vk.dev), ptr(&mi), 0, ptr(&memory)})), VK_SUCCESS);
    // Made, bound and mapped by guest calls, so that the analysis can find the block's bytes from
    // the descriptor.
    ASSERT_EQ(result(call("vkBindBufferMemory", {ptr(g_vk.dev), ptr(buffer), ptr(memory), 0})), VK_SUCCESS);
    void *mapped = nullptr;
    ASSERT_EQ(result(call("vkMapMemory", {ptr(g_vk.dev), ptr(memory), 0, VK_WHOLE_SIZE, 0, ptr(&mapped)})), VK_SUCCESS);
    VkDescriptorBufferInfo info = {buffer, 0, 256};
    VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, 0, 0, 1,
                              VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, nullptr, &info, nullptr};
    call("vkUpdateDescriptorSets", {ptr(g_vk.dev), 1, ptr(&w), 0, 0});
    VkCommandBufferAllocateInfo ci = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, g_vk.pool,
                                      VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_EQ(vkAllocateCommandBuffers(g_vk.dev, &ci, &cb), VK_SUCCESS);

    // Drops what earlier frames left behind, so the first frame here really has no last one.
    between_forget();
    std::vector<int32_t> out;
    for (float x : {8.0f, 40.0f}) {
        float block[64] = {1, 0, 0, x, 0, 1, 0, 4, 0, 0, 1, 0};
        // Both frames use the same memory. The wait after the submit lets the first frame finish
        // before its block is overwritten with the second place.
        memcpy(mapped, block, sizeof block);
        VkCommandBufferBeginInfo cbi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        ASSERT_EQ(result(call("vkBeginCommandBuffer", {ptr(cb), ptr(&cbi)})), VK_SUCCESS);
        VkClearValue clear = {};
        clear.color = {{0, 0, 1, 1}};
        VkRenderPassBeginInfo rb = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, pass, fb, {{0, 0}, {W, H}}, 1, &clear};
        call("vkCmdBeginRenderPass", {ptr(cb), ptr(&rb), VK_SUBPASS_CONTENTS_INLINE});
        VkViewport v = {0, 0, W, H, 0, 1};
        VkRect2D sc = {{0, 0}, {W, H}};
        call("vkCmdSetViewport", {ptr(cb), 0, 1, ptr(&v)});
        call("vkCmdSetScissor", {ptr(cb), 0, 1, ptr(&sc)});
        call("vkCmdBindPipeline", {ptr(cb), VK_PIPELINE_BIND_POINT_GRAPHICS, ptr(block_pipe)});
        call("vkCmdBindDescriptorSets", {ptr(cb), VK_PIPELINE_BIND_POINT_GRAPHICS, ptr(block_pl), 3, 1, ptr(&set), 0, 0});
        call("vkCmdDraw", {ptr(cb), 6, 1, 0, 0});
        call("vkCmdEndRenderPass", {ptr(cb)});
        ASSERT_EQ(vkEndCommandBuffer(cb), VK_SUCCESS);
        VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &cb};
        ASSERT_EQ(result(call("vkQueueSubmit", {ptr(g_vk.queue), 1, ptr(&si), 0})), VK_SUCCESS);
        vk_idle();
        // Asked for after the submit, and in use until tape_done. The analysis comes first in
        // between, as the replay draws from the two lists it makes.
        FrameTape *frame = tape_present();
        float phases[2] = {0.5f, 1.0f};
        out.assign(2, 99);
        uint64_t t0 = plat_now_ns();
        between_frame(frame, VK_FORMAT_R8G8B8A8_UNORM, phases, 2, out.data());
        between_draw(frame, between_current(), between_previous(), VK_FORMAT_R8G8B8A8_UNORM, phases, 2, out.data(), t0);
        tape_done();
        between_draw_idle();
        if (x == 8.0f) {
            EXPECT_EQ(out[0], -1) << "the first frame has no last frame";
        }
    }
    ASSERT_EQ(between_current()->count, 1u);
    // The second frame's draw was paired with draw 0 of the first. Without that pair the square
    // would stay at 40.
    EXPECT_EQ(between_current()->draws[0].match, 0);
    ASSERT_GE(out[0], 0);
    EXPECT_EQ(out[1], -1);
    EXPECT_EQ(square(out[0]), Span(24, 31));

    vk_idle();
    vkFreeCommandBuffers(g_vk.dev, g_vk.pool, 1, &cb);
    call("vkDestroyBuffer", {ptr(g_vk.dev), ptr(buffer), 0});
    call("vkFreeMemory", {ptr(g_vk.dev), ptr(memory), 0});
    call("vkDestroyDescriptorPool", {ptr(g_vk.dev), ptr(pool), 0});
    call("vkDestroyDescriptorSetLayout", {ptr(g_vk.dev), ptr(layout), 0});
    // Other tests count on frames not being taped, and the settings belong to the whole process.
    g_settings.frame_rate = 60;
}

} // namespace
