// Command recording: the edge rule, the hiding rule and the barrier split as tables;
// on the device, passes split around copies and begun again through their LOAD twin,
// and the rewrite's limits.
#include "vk/commands.h"
#include "vk/device.h"
#include "vk/guest_map.h"
#include "vk/present.h"

#include "dispatch.h"
#include "flat_colour.h"
#include "guest_pass.h"
#include "hle_call.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Drives the replaced Vulkan calls as a guest would, with arguments in a GuestCpu's registers and
// the result in x[0]. The rule tests compare plain functions with tables and need no device. The
// device tests share a fixture that makes a pass, a pipeline and a command buffer: a test begins
// the pass, draws, puts a copy or barrier between or after the draws and ends the pass, then
// finish() submits and returns pixels to compare. The limit tests try passes at the largest
// accepted size and just beyond it, where the process must die.
uint64_t ptr(const void *p) { return (uint64_t)(uintptr_t)p; }
// Only the low 32 bits of x0 count, read as signed, so a negative VkResult such as -4 (0xFFFFFFFC)
// comes through whatever the upper half holds.
int result(const GuestCpu &cpu) { return (int)(int32_t)cpu.x[0]; }
GuestCpu call(const char *symbol, std::initializer_list<uint64_t> args) { return call_replaced(symbol, args); }

// A call whose arguments past the eighth lie on the guest's stack.
void call_replaced_with_stack(const char *symbol, const uint64_t regs[8], uint64_t *stack) {
    GuestFn fn = hle_lookup_impl(symbol);
    // A failed assertion returns from this helper alone: the calling test goes on, without the
    // call having been made.
    ASSERT_NE(fn, nullptr) << symbol;
    GuestCpu cpu = {};
    for (int i = 0; i < 8; i++) cpu.x[i] = regs[i];
    // The callee finds stack[0], the ninth argument, at sp and stack[1], the tenth, at sp + 8. The
    // array is not copied, so it must outlive the call.
    cpu.sp = ptr(stack);
    fn(&cpu);
}

// ---- Rules ---------------------------------------------------------------------------------------

TEST(VkCommandRules, EdgeRuleScalesBothEdges) {
    // Both edges are scaled and rounded, and the extent is their difference. In the first row x
    // runs from 10 to 110, times 1.5 gives 15 to 165, so the width is 150; y runs from 20 to 70,
    // times 2 gives 40 to 140, so the height is 100.
    struct {
        VkRect2D in;
        float sx, sy;
        VkRect2D want;
    } cases[] = {
        {{{10, 20}, {100, 50}}, 1.5f, 2.0f, {{15, 40}, {150, 100}}},
        // Far edges 146.63 and 93.31 round to 147 and 93 (the extent alone: 133 and 67).
        {{{10, 20}, {100, 50}}, 1.333f, 1.333f, {{13, 27}, {134, 66}}},
        {{{10, 20}, {100, 50}}, 1.0f, 1.0f, {{10, 20}, {100, 50}}},
        {{{0, 0}, {1920, 1080}}, 0.5f, 0.5f, {{0, 0}, {960, 540}}},
        {{{1, 1}, {1, 1}}, 1.5f, 1.5f, {{2, 2}, {1, 1}}}, // 1.5 and 3: halves away from zero
    };
    for (auto &c : cases) {
        VkRect2D r = vk_scaled_rect(c.in, c.sx, c.sy);
        EXPECT_EQ(r.offset.x, c.want.offset.x) << c.sx;
        EXPECT_EQ(r.offset.y, c.want.offset.y) << c.sx;
        EXPECT_EQ(r.extent.width, c.want.extent.width) << c.sx;
        EXPECT_EQ(r.extent.height, c.want.extent.height) << c.sx;
    }
    // Rectangles that touch still touch at any factor.
    for (float f : {1.333f, 1.5f, 0.75f, 2.25f}) {
        // The shared edge is rounded from the same product in both calls. At 1.5, 37 becomes 55.5
        // and then 56, both as a's right edge and as b's left, so neither a gap nor an overlap
        // appears.
        VkRect2D a = vk_scaled_rect({{0, 0}, {37, 11}}, f, f), b = vk_scaled_rect({{37, 11}, {29, 5}}, f, f);
        EXPECT_EQ(a.offset.x + (int32_t)a.extent.width, b.offset.x) << f;
        EXPECT_EQ(a.offset.y + (int32_t)a.extent.height, b.offset.y) << f;
    }
}

TEST(VkCommandRules, HidingRule) {
    // Lists which of the first 24 draws of one frame are hidden. The text is parsed anew on each
    // call, so nothing carries over between frames, and a range without an end shows up as running
    // to draw 23.
    auto hidden = [](const char *text, uint64_t frame) {
        VkHideRule r = vk_hide_parse(text);
        std::vector<uint32_t> out;
        for (uint32_t k = 0; k < 24; k++)
            if (vk_hide_draw(&r, frame, k)) out.push_back(k);
        return out;
    };
    using V = std::vector<uint32_t>;
    // With a positive step the hidden window moves on by its own length each frame: n = frame -
    // 100 hides draws 5n to 5n + 4, so frame 102 hides 10 to 14. Before the start frame nothing is
    // hidden.
    EXPECT_EQ(hidden("100:5", 99), V{});
    EXPECT_EQ(hidden("100:5", 100), (V{0, 1, 2, 3, 4}));
    EXPECT_EQ(hidden("100:5", 101), (V{5, 6, 7, 8, 9}));
    EXPECT_EQ(hidden("100:5", 102), (V{10, 11, 12, 13, 14}));
    // A negative step hides everything from draw 5n on: all 24 in frame 100, 5 and up in frame
    // 101. A third number ends the range and is itself left out, so 12 stops it after draw 11.
    EXPECT_EQ(hidden("100:-5", 100).size(), 24u);
    EXPECT_EQ(hidden("100:-5", 101).front(), 5u);
    EXPECT_EQ(hidden("100:-5", 102).front(), 10u);
    EXPECT_EQ(hidden("100:-5:12", 101), (V{5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(hidden("100", 100), V{});   // the frame alone turns it off
    EXPECT_EQ(hidden("100:0", 100), V{}); // a step of 0 hides nothing
    EXPECT_EQ(hidden(nullptr, 100), V{});
    EXPECT_EQ(hidden("junk", 100), V{});
}

TEST(VkCommandRules, BarrierBatches) {
    uint32_t sizes[8];
    // A batch holds at most 32 image barriers and the last takes the rest: 70 = 32 + 32 + 6. An
    // exact 32 adds no empty batch after it.
    ASSERT_EQ(vk_barrier_batches(70, sizes, 8), 3u);
    EXPECT_EQ(sizes[0], 32u);
    EXPECT_EQ(sizes[1], 32u);
    EXPECT_EQ(sizes[2], 6u);
    EXPECT_EQ(vk_barrier_batches(32, sizes, 8), 1u);
    EXPECT_EQ(vk_barrier_batches(0, sizes, 8), 1u); // memory and buffer barriers alone
    EXPECT_EQ(sizes[0], 0u);
}

// ---- On the device ----------------------------------------------------------------------------------

constexpr uint32_t W = 8, H = 4;

class Commands : public testing::Test {
  protected:
    GuestPass guest;
    // target, and view, pass and fb below, are copies of handles held in guest and are released
    // with it. other and its memory are released separately.
    VkImage target = VK_NULL_HANDLE, other = VK_NULL_HANDLE;
    VkDeviceMemory other_mem = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkRenderPass pass = VK_NULL_HANDLE;
    VkFramebuffer fb = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipe = VK_NULL_HANDLE;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    HostBuffer readback = {};

    void SetUp() override {
        ASSERT_TRUE(vk_headless_init()) << "no Vulkan device (mesa-vulkan-drivers)";
        guest_pass_make(&guest, W, H, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
        target = guest.image;
        view = guest.view;
        pass = guest.pass;
        fb = guest.fb;
        other = guest_pass_image(W, H, VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, &other_mem);
        // A nonzero value under the pass's handle stands for its LOAD twin. Without one, a pass
        // split by a copy could not be begun again with its pixels kept.
        ASSERT_NE(vk_guest_get(ptr(pass)), 0u) << "no LOAD twin";
        flat_colour_pipeline(pass, &layout, &pipe);
        VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, g_vk.pool,
                                          VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        ASSERT_EQ(vkAllocateCommandBuffers(g_vk.dev, &ai, &cb), VK_SUCCESS);
        vk_host_buffer(&readback, W * H * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, false);
    }

    void TearDown() override {
        // TearDown runs even when SetUp stopped at a failed assertion, so there may be no device
        // to free anything on.
        if (!g_vk.dev) return;
        // Submitted work may still use the objects below, so the wait comes before the first of
        // them is freed.
        vk_idle();
        vk_host_buffer_free(&readback);
        if (cb) vkFreeCommandBuffers(g_vk.dev, g_vk.pool, 1, &cb);
        vkDestroyPipeline(g_vk.dev, pipe, nullptr);
        vkDestroyPipelineLayout(g_vk.dev, layout, nullptr);
        guest_pass_free(&guest);
        call("vkDestroyImage", {ptr(g_vk.dev), ptr(other), 0});
        call("vkFreeMemory", {ptr(g_vk.dev), ptr(other_mem), 0});
    }

    // Starts the command buffer and the pass, which clears to opaque blue, and sets the viewport
    // and pipeline. It must come before draw_half, which adds the scissor and colour that a draw
    // still needs.
    void begin_pass() {
        VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        ASSERT_EQ(result(call("vkBeginCommandBuffer", {ptr(cb), ptr(&bi)})), VK_SUCCESS);
        VkClearValue clear = {};
        clear.color = {{0, 0, 1, 1}};
        VkRenderPassBeginInfo rb = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, pass, fb, {{0, 0}, {W, H}}, 1,
                                    &clear};
        call("vkCmdBeginRenderPass", {ptr(cb), ptr(&rb), VK_SUBPASS_CONTENTS_INLINE});
        VkViewport v = {0, 0, W, H, 0, 1};
        call("vkCmdSetViewport", {ptr(cb), 1, 1, ptr(&v)}); // the first element is viewport 0 whatever `first` says
        call("vkCmdBindPipeline", {ptr(cb), VK_PIPELINE_BIND_POINT_GRAPHICS, ptr(pipe)});
    }

    // The three vertices cover the whole viewport and the scissor cuts them to W / 2 = 4 columns
    // starting at x. Blue is fixed at 0, so drawn pixels can't be mistaken for cleared ones.
    void draw_half(int32_t x, float r, float g) {
        VkRect2D s = {{x, 0}, {W / 2, H}};
        call("vkCmdSetScissor", {ptr(cb), 0, 1, ptr(&s)});
        float colour[4] = {r, g, 0, 1};
        call("vkCmdPushConstants", {ptr(cb), ptr(layout), VK_SHADER_STAGE_FRAGMENT_BIT, 0, 16, ptr(colour)});
        call("vkCmdDraw", {ptr(cb), 3, 1, 0, 0});
    }

    void barrier_then_draw_in_two_subpasses();

    // Vulkan allows no image copy inside a render pass, so recording this between begin and end
    // forces a split.
    void copy_inside() {
        VkImageCopy region = {{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {0, 0, 0}, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
                              {0, 0, 0}, {W, H, 1}};
        call("vkCmdCopyImage", {ptr(cb), ptr(target), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, ptr(other),
                                VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, ptr(&region)});
    }

    // Ends the buffer with a read-back of `image`, submits through the guest's call and
    // gives the pixels.
    std::vector<uint32_t> finish(VkImage image) {
        // A row length and image height of 0 mean tightly packed rows, so the copy fills 8 * 4 * 4
        // = 128 bytes, the exact size of readback.
        VkBufferImageCopy region = {0, 0, 0, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {0, 0, 0}, {W, H, 1}};
        call("vkCmdCopyImageToBuffer", {ptr(cb), ptr(image), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, ptr(readback.buf),
                                        1, ptr(&region)});
        // The copy's writes need a barrier before the host reads them; waiting for the queue does
        // not by itself make them visible. The wait is needed as well, so that memcpy does not run
        // before the copy.
        vk_full_barrier(cb);
        EXPECT_EQ(vkEndCommandBuffer(cb), VK_SUCCESS);
        VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &cb};
        EXPECT_EQ(result(call("vkQueueSubmit", {ptr(g_vk.queue), 1, ptr(&si), 0})), VK_SUCCESS);
        vk_idle();
        std::vector<uint32_t> px(W * H);
        memcpy(px.data(), readback.ptr, px.size() * 4);
        return px;
    }
};

constexpr uint32_t RED = 0xFF0000FF, GREEN = 0xFF00FF00, BLUE = 0xFFFF0000; // RGBA bytes, little-endian

TEST_F(Commands, CopyInsideAClearedPassKeepsWhatWasDrawn) {
    uint64_t passes0, splits0, passes1, splits1;
    // The counters are not reset for a test, so each test compares the values before and after its
    // own commands.
    vk_guest_cmd_stats(&passes0, &splits0);
    begin_pass();
    draw_half(0, 1, 0);
    copy_inside();
    draw_half(W / 2, 0, 1);
    call("vkCmdEndRenderPass", {ptr(cb)});
    std::vector<uint32_t> px = finish(target);
    vk_guest_cmd_stats(&passes1, &splits1);
    // The guest's one begin counts as one pass; beginning it again after the copy shows only in
    // the split count.
    EXPECT_EQ(passes1 - passes0, 1u);
    EXPECT_EQ(splits1 - splits0, 1u);
    // Red on the left is the point of the test: had the pass been begun again with its own clear,
    // that half would be blue.
    for (uint32_t y = 0; y < H; y++)
        for (uint32_t x = 0; x < W; x++) EXPECT_EQ(px[y * W + x], x < W / 2 ? RED : GREEN) << x << "," << y;
}

// The split ended the pass; the guest's end does not end it again, and nothing
// begins it again: the copy holds the cleared picture with the left half drawn.
TEST_F(Commands, CopyThenEndEndsThePassOnce) {
    uint64_t splits0, splits1;
    vk_guest_cmd_stats(nullptr, &splits0);
    begin_pass();
    draw_half(0, 1, 0);
    copy_inside();
    call("vkCmdEndRenderPass", {ptr(cb)});
    std::vector<uint32_t> px = finish(other);
    vk_guest_cmd_stats(nullptr, &splits1);
    EXPECT_EQ(splits1 - splits0, 1u);
    // Only the first row is compared, four red pixels and then four blue. The blue shows that the
    // clear had taken effect before the copy.
    for (uint32_t x = 0; x < W; x++) EXPECT_EQ(px[x], x < W / 2 ? RED : BLUE) << x;
}

// A barrier of 70 image barriers inside a pass: split, recorded outside, with the
// guest's arguments beyond the eighth on its stack.
TEST_F(Commands, BarrierOfSeventyImagesInsideAPass) {
    begin_pass();
    draw_half(0, 1, 0);
    std::vector<VkImageMemoryBarrier> barriers(70);
    for (auto &b : barriers)
        b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER, nullptr, VK_ACCESS_MEMORY_WRITE_BIT, VK_ACCESS_MEMORY_READ_BIT,
             VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0, 0, target,
             {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}};
    // The ninth and tenth arguments are the image barrier count and array. The zeros in regs leave
    // the memory and buffer barriers empty.
    uint64_t stack[2] = {70, ptr(barriers.data())};
    uint64_t regs[8] = {ptr(cb), VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                        0, 0, 0, 0, 0};
    call_replaced_with_stack("vkCmdPipelineBarrier", regs, stack);
    EXPECT_EQ(barriers[0].newLayout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL); // the guest's are not changed
    draw_half(W / 2, 0, 1);
    call("vkCmdEndRenderPass", {ptr(cb)});
    std::vector<uint32_t> px = finish(target);
    // Red was drawn before the barrier and green after it, so finding both shows that the pass was
    // resumed with its contents loaded.
    EXPECT_EQ(px[0], RED);
    EXPECT_EQ(px[W - 1], GREEN);
}

// ---- Limits ---------------------------------------------------------------------------------------------

struct PassShape {
    // References add up to subpasses * (1 + inputs_each), so {8, 4, 15} has 64 and {1, 4, 16} has
    // 68.
    uint32_t attachments, subpasses, inputs_each;
};

// Colour reference 0 in each subpass plus `inputs_each` unused input references.
int make_pass(PassShape shape, VkRenderPass *out) {
    std::vector<VkAttachmentDescription> atts(shape.attachments,
                                              {0, VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT,
                                               VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE,
                                               VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE,
                                               VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL});
    VkAttachmentReference colour = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    std::vector<VkAttachmentReference> inputs(shape.inputs_each, {VK_ATTACHMENT_UNUSED, VK_IMAGE_LAYOUT_GENERAL});
    // Every subpass points at the same colour reference and input array. These locals need to last
    // only until vkCreateRenderPass returns.
    std::vector<VkSubpassDescription> subs(shape.subpasses, {0, VK_PIPELINE_BIND_POINT_GRAPHICS, shape.inputs_each,
                                                             inputs.data(), 1, &colour});
    VkRenderPassCreateInfo rp = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO, nullptr, 0, shape.attachments,
                                 atts.data(), shape.subpasses, subs.data()};
    return result(call("vkCreateRenderPass", {ptr(g_vk.dev), ptr(&rp), 0, ptr(out)}));
}

// Meant as the body of a death test: the child process ends inside it, so the pass and framebuffer
// made here are never destroyed. It begins its own two-subpass pass instead of calling begin_pass,
// because the fixture's pass has a LOAD twin and would survive the split.
void Commands::barrier_then_draw_in_two_subpasses() {
    VkRenderPass two = VK_NULL_HANDLE;
    make_pass({1, 2, 0}, &two);
    VkFramebufferCreateInfo fi = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, two, 1, &view, W, H, 1};
    VkFramebuffer f = VK_NULL_HANDLE;
    call("vkCreateFramebuffer", {ptr(g_vk.dev), ptr(&fi), 0, ptr(&f)});
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    call("vkBeginCommandBuffer", {ptr(cb), ptr(&bi)});
    VkRenderPassBeginInfo rb = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, two, f, {{0, 0}, {W, H}}};
    call("vkCmdBeginRenderPass", {ptr(cb), ptr(&rb), VK_SUBPASS_CONTENTS_INLINE});
    uint64_t stack[2] = {0, 0};
    // The registers not listed are zero, so with the zeroed stack the call carries no barriers at
    // all. It is still a barrier command inside a pass.
    uint64_t regs[8] = {ptr(cb), VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT};
    call_replaced_with_stack("vkCmdPipelineBarrier", regs, stack);
    call("vkCmdDraw", {ptr(cb), 3, 1, 0, 0});
}

TEST_F(Commands, RewriteLimits) {
    // The threadsafe style starts a new process that runs the test again from SetUp. A plain fork
    // would copy only the calling thread, leaving out any threads the Vulkan driver had started.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    VkRenderPass p = VK_NULL_HANDLE;
    ASSERT_EQ(make_pass({8, 4, 15}, &p), VK_SUCCESS); // 8 attachments, 4 subpasses, 64 references
    EXPECT_EQ(vk_guest_get(ptr(p)), 0u) << "a pass of several subpasses has no LOAD twin";
    call("vkDestroyRenderPass", {ptr(g_vk.dev), ptr(p), 0});
    // Each shape goes past one limit while keeping within the others: 9 attachments against 8, 5
    // subpasses against 4, and 68 references against 64. The deaths happen in child processes, so
    // p is unchanged here.
    EXPECT_DEATH(make_pass({9, 1, 0}, &p), "FATAL: a render pass with 9 attachments, 1 subpasses");
    EXPECT_DEATH(make_pass({1, 5, 0}, &p), "FATAL: a render pass with 1 attachments, 5 subpasses");
    EXPECT_DEATH(make_pass({1, 4, 16}, &p), "FATAL: a render pass with too many attachment references");
}

TEST_F(Commands, BarrierThenDrawInATwoSubpassPassIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The expected text ties the death to the split, so a crash for some other reason fails the
    // test.
    EXPECT_DEATH(barrier_then_draw_in_two_subpasses(), "FATAL: a render pass with several subpasses was split");
}

} // namespace
