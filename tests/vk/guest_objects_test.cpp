// The game's object calls, called as the game calls them (registers in, x0 out) on
// the host device without a window; and their choices as plain tables.
#include "vk/between.h"
#include "vk/device.h"
#include "vk/guest_map.h"
#include "vk/guest_objects.h"
#include "vk/present.h"

#include "hle_call.h"
#include "image_info.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <shaderc/shaderc.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Tests the choice functions against tables first, then drives the replaced Vulkan calls on a real
// device. A device test packs its arguments as 64-bit register values, reads the VkResult out of
// x0, and then looks at what the calls left behind: the record or value kept under a handle, the
// images waiting for a transition, the destructions still waiting. The device, the handle map,
// those waiting lists and the shader counter are shared by the whole process. So several tests
// compare with a count taken at their start, or sweep with a high present count to leave nothing
// behind.
uint64_t ptr(const void *p) { return (uint64_t)(uintptr_t)p; }
// Narrowed to 32 bits before the sign counts: a VkResult is an int with negative errors, so a low
// word of 0xFFFFFFFF must read as -1 whatever the upper half of x0 holds.
int result(const GuestCpu &cpu) { return (int)(int32_t)cpu.x[0]; }
GuestCpu call(const char *symbol, std::initializer_list<uint64_t> args) { return call_replaced(symbol, args); }

// ---- Choices -----------------------------------------------------------------------------------

TEST(VkObjectChoice, FlushRangesAndMappingStart) {
    // For a flush this size means up to the end of the mapping, for a map up to the end of the
    // memory.
    const uint64_t W = VK_WHOLE_SIZE;
    struct {
        // In the first row 100 is lowered to 64, and the end, 108, is no multiple of 64, so the
        // size becomes W. In the second row both 128 and 192 are multiples, so nothing moves.
        uint64_t offset, size, atom, want_offset, want_size;
    } cases[] = {
        {100, 8, 64, 64, W},   // lowered, to the end of the mapping
        {128, 64, 64, 128, 64}, // on the atom: unchanged
        {128, 10, 64, 128, W},  // the end off the atom
        {128, W, 64, 128, W},
        {100, 8, 1, 100, 8},    // a coherent-sized atom changes nothing
    };
    for (auto &c : cases) {
        uint64_t o = c.offset, s = c.size;
        // Works in place, so it gets copies and the row stays whole for the failure text.
        vk_flush_align(&o, &s, c.atom);
        EXPECT_EQ(o, c.want_offset) << c.offset << "+" << c.size;
        EXPECT_EQ(s, c.want_size) << c.offset << "+" << c.size;
    }
    // A mapping that starts at 100 really starts at 64, so a flush of its first bytes,
    // lowered to 64, still lies inside it; its end is raised to the atom, or reaches
    // the block's end.
    struct {
        // The size and start are the guest's, alloc is the whole block's size with 0 for unknown,
        // and the last two are what the driver should be asked to map.
        uint64_t offset, size, alloc, start, mapped;
    } spans[] = {
        {100, 200, 4096, 64, 256},  // 64 to 320
        {128, 64, 4096, 128, 64},
        {100, 3990, 4096, 64, W},   // the raised end passes the block's end
        {100, W, 4096, 64, W},
        {100, 200, 0, 64, W},       // a block of unknown size
    };
    for (auto &c : spans) {
        uint64_t start = 0, mapped = 0;
        // 100 + 200 ends at 300, raised to 320; from the lowered start of 64 that is 256 bytes.
        // 100 + 3990 ends at 4090, raised to 4096, the whole of the block, so the answer is W.
        vk_map_span(c.offset, c.size, c.alloc, 64, &start, &mapped);
        EXPECT_EQ(start, c.start) << c.offset << "+" << c.size;
        EXPECT_EQ(mapped, c.mapped) << c.offset << "+" << c.size;
        uint64_t o = c.offset, s = 8;
        vk_flush_align(&o, &s, 64);
        // With a guest offset of 100 both sides are 64. Were the mapping to start at 100 itself,
        // the lowered flush would begin 36 bytes before it, which Vulkan does not allow.
        EXPECT_GE(o, start);
    }
}

TEST(VkObjectChoice, CachedMemoryTypeOnlyWhereEveryProbeAllows) {
    const uint32_t DL = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, HV = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT,
                   HC = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, CA = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    VkPhysicalDeviceMemoryProperties mp = {};
    // The position in this array is the memory type's index. Types 3 and 5 are alike, so there is
    // a second twin to fall back on; type 4 is cached but not coherent, so it must not replace
    // type 1, whose user may never flush.
    uint32_t flags[] = {DL, HV | HC, DL | HV | HC, HV | HC | CA, HV | CA, HV | HC | CA};
    mp.memoryTypeCount = 6;
    for (uint32_t i = 0; i < 6; i++) mp.memoryTypes[i].propertyFlags = flags[i];
    struct {
        // allowed has bit i set when type i may be used. 0x37 clears only bit 3, so type 4 is
        // allowed as well but passed over, and 5 is the answer.
        uint32_t guest, allowed, want;
    } cases[] = {
        {1, 0x3F, 3},  // visible and coherent: its cached twin
        {1, 0x37, 5},  // the first twin not allowed by the image probe: the next
        {1, 0x07, 1},  // no allowed twin: the guest's own
        {2, 0x3F, 2},  // device-local and visible: as chosen
        {3, 0x3F, 3},  // already cached
        {0, 0x3F, 0},
        {9, 0x3F, 9},  // out of range: left for the driver to refuse
    };
    for (auto &c : cases) EXPECT_EQ(vk_cached_type_for(&mp, c.guest, c.allowed), c.want) << c.guest << " " << c.allowed;
}

TEST(VkObjectChoice, DepthFormatSubstitution) {
    // The second argument decides whether D24S8 is kept. Its replacement also has 8 stencil bits,
    // so passes that use the stencil still work, and a format such as D16 goes through even when
    // the argument is false.
    EXPECT_EQ(vk_guest_format_for(VK_FORMAT_D24_UNORM_S8_UINT, false), VK_FORMAT_D32_SFLOAT_S8_UINT);
    EXPECT_EQ(vk_guest_format_for(VK_FORMAT_D24_UNORM_S8_UINT, true), VK_FORMAT_D24_UNORM_S8_UINT);
    EXPECT_EQ(vk_guest_format_for(VK_FORMAT_D16_UNORM, false), VK_FORMAT_D16_UNORM);
}

TEST(VkObjectChoice, SlowBuildsLoggedSixtyTimes) {
    testing::internal::CaptureStderr();
    // The time is in nanoseconds: 150000000 is printed as 150 ms. Exactly 100 ms is not slow, and
    // it uses up none of the sixty lines, or the loop below would fail at its end.
    EXPECT_FALSE(vk_slow_build_note(100000000));
    for (int i = 0; i < 60; i++) EXPECT_TRUE(vk_slow_build_note(150000000)) << i;
    // The count is kept between calls, so the sixty-first slow build returns false and prints
    // nothing. It also means that this test needs a process in which no slow build was noted
    // earlier.
    EXPECT_FALSE(vk_slow_build_note(150000000));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(log, "[shader] slow pipeline build: 150 ms (pipeline "), 60) << log;
}

// ---- On the device --------------------------------------------------------------------------------

class GuestObjects : public testing::Test {
  protected:
    // A fatal failure here keeps the test's body from running, so the tests use g_vk without
    // checking it.
    void SetUp() override { ASSERT_TRUE(vk_headless_init()) << "no Vulkan device (mesa-vulkan-drivers)"; }

    // Picks a host-visible type out of the mask in bits, so the result can be mapped. The caller
    // frees it; on failure the test is marked as failed and the null handle is returned.
    VkDeviceMemory allocate(uint64_t size, uint32_t bits) {
        VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        ai.allocationSize = size;
        ai.memoryTypeIndex = (uint32_t)vk_mem_type(bits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, 0);
        VkDeviceMemory mem = VK_NULL_HANDLE;
        EXPECT_EQ(result(call("vkAllocateMemory", {ptr(g_vk.dev), ptr(&ai), 0, ptr(&mem)})), VK_SUCCESS);
        return mem;
    }

    // Makes a 16x16 image and binds it at offset 0 of memory of its own. The steps must keep their
    // order, since the size and the type mask are known only once the image exists. The caller
    // destroys the image and frees *mem, in the order its test is about.
    VkImage image(VkImageTiling tiling, VkImageUsageFlags usage, VkImageLayout layout, VkFormat format,
                  VkDeviceMemory *mem) {
        VkImageCreateInfo ci = image_info_2d(format, 16, 16, usage, tiling);
        // The layout matters to the tests: an image created as UNDEFINED is put on the list of
        // those waiting for a transition, while a PREINITIALIZED one is not.
        ci.initialLayout = layout;
        VkImage img = VK_NULL_HANDLE;
        EXPECT_EQ(result(call("vkCreateImage", {ptr(g_vk.dev), ptr(&ci), 0, ptr(&img)})), VK_SUCCESS);
        VkMemoryRequirements req;
        call("vkGetImageMemoryRequirements", {ptr(g_vk.dev), ptr(img), ptr(&req)});
        *mem = allocate(req.size, req.memoryTypeBits);
        EXPECT_EQ(result(call("vkBindImageMemory", {ptr(g_vk.dev), ptr(img), ptr(*mem), 0})), VK_SUCCESS);
        return img;
    }
};

TEST_F(GuestObjects, MappingAtAnOffsetAndItsFlushes) {
    // No object is bound here, so every type is acceptable and the mask is all ones.
    VkDeviceMemory mem = allocate(4096, ~0u);
    // The record belongs to the map and goes with vkFreeMemory, so after that call the handle is
    // looked up again and rec is not touched.
    auto *rec = static_cast<GuestMemory *>(vk_guest_record(ptr(mem), GUEST_KIND_MEMORY));
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->alloc_size, 4096u);
    uint8_t *p = nullptr;
    // Neither 100 nor 300 need be on the device's atom, so the real mapping may be wider. The
    // record must still hold the guest's own 100 and 200, and p must be the address of byte 100.
    ASSERT_EQ(result(call("vkMapMemory", {ptr(g_vk.dev), ptr(mem), 100, 200, 0, ptr(&p)})), VK_SUCCESS);
    EXPECT_EQ(rec->ptr, p);
    EXPECT_EQ(rec->offset, 100u);
    EXPECT_EQ(rec->size, 200u);
    p[0] = 0x5A;
    // The mapping's first bytes, and a range on the atom: both flush.
    VkMappedMemoryRange ranges[2] = {{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, mem, 100, 8},
                                     {VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, mem, 128, 64}};
    EXPECT_EQ(result(call("vkFlushMappedMemoryRanges", {ptr(g_vk.dev), 2, ptr(ranges)})), VK_SUCCESS);
    EXPECT_EQ(ranges[0].offset, 100u); // the guest's ranges are not changed
    // A count of zero comes with a null array, which must not be read.
    EXPECT_EQ(result(call("vkFlushMappedMemoryRanges", {ptr(g_vk.dev), 0, 0})), VK_SUCCESS);
    call("vkUnmapMemory", {ptr(g_vk.dev), ptr(mem)});
    EXPECT_EQ(rec->ptr, nullptr);
    ASSERT_EQ(result(call("vkMapMemory", {ptr(g_vk.dev), ptr(mem), 0, VK_WHOLE_SIZE, 0, ptr(&p)})), VK_SUCCESS);
    // This is the byte written as p[0] while the mapping began at 100. Had that call returned the
    // lowered start without adding the difference back, with an atom of 64 the byte would be at
    // 64.
    EXPECT_EQ(p[100], 0x5A);
    // VK_WHOLE_SIZE is resolved before it is recorded: 4096 from offset 0, not the all-ones value.
    EXPECT_EQ(rec->size, 4096u);
    call("vkUnmapMemory", {ptr(g_vk.dev), ptr(mem)});
    call("vkFreeMemory", {ptr(g_vk.dev), ptr(mem), 0});
    EXPECT_EQ(vk_guest_record(ptr(mem), GUEST_KIND_MEMORY), nullptr);
}

// A linear image nothing samples goes at once; an optimal one waits 8 presents, and
// the memory freed under it waits with it.
TEST_F(GuestObjects, DeferredDestruction) {
    // Destructions left waiting by an earlier test would count too, so the checks below are
    // relative.
    uint32_t before = between_late_count();
    VkDeviceMemory lin_mem, opt_mem;
    VkImage lin = image(VK_IMAGE_TILING_LINEAR, VK_IMAGE_USAGE_TRANSFER_SRC_BIT, VK_IMAGE_LAYOUT_PREINITIALIZED,
                        VK_FORMAT_R8G8B8A8_UNORM, &lin_mem);
    VkImage opt = image(VK_IMAGE_TILING_OPTIMAL, VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                        VK_FORMAT_R8G8B8A8_UNORM, &opt_mem);
    EXPECT_EQ(vk_guest_ready_count(), 1u); // only the UNDEFINED one waits for its transition
    call("vkDestroyImage", {ptr(g_vk.dev), ptr(lin), 0});
    call("vkFreeMemory", {ptr(g_vk.dev), ptr(lin_mem), 0});
    EXPECT_EQ(between_late_count(), before);
    // Destroying the image must also take it off the list of waiting transitions; otherwise the
    // next submission would record a barrier for an image the guest has given up.
    call("vkDestroyImage", {ptr(g_vk.dev), ptr(opt), 0});
    EXPECT_EQ(vk_guest_ready_count(), 0u);
    EXPECT_EQ(between_late_count(), before + 1);
    call("vkFreeMemory", {ptr(g_vk.dev), ptr(opt_mem), 0});
    EXPECT_EQ(between_late_count(), before + 2); // the memory waits for its image
    // The argument plays the count of presents. At 7 the wait is one short and both stay; at 8 the
    // image and its memory go together.
    between_sweep_at(7);
    EXPECT_EQ(between_late_count(), before + 2);
    between_sweep_at(8);
    EXPECT_EQ(between_late_count(), before);
}

TEST_F(GuestObjects, RecordsOfViewsFramebuffersBuffersAndLayouts) {
    // Taken before the first object, so the check after the last destruction shows that no record
    // was leaked.
    uint32_t alive = vk_guest_records_alive();
    VkDeviceMemory mem;
    VkImage img = image(VK_IMAGE_TILING_OPTIMAL, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                        VK_FORMAT_R8G8B8A8_UNORM, &mem);
    auto *irec = static_cast<GuestImage *>(vk_guest_record(ptr(img), GUEST_KIND_IMAGE));
    ASSERT_NE(irec, nullptr);
    EXPECT_EQ(irec->memory, mem);
    EXPECT_EQ(irec->width, 16u);
    EXPECT_EQ(irec->linear, 0);
    VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = img;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = VK_FORMAT_R8G8B8A8_UNORM;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    ASSERT_EQ(result(call("vkCreateImageView", {ptr(g_vk.dev), ptr(&vi), 0, ptr(&view)})), VK_SUCCESS);
    auto *vrec = static_cast<GuestImageView *>(vk_guest_record(ptr(view), GUEST_KIND_VIEW));
    ASSERT_NE(vrec, nullptr);
    // The view's record points to the image's own record, not to a copy. The framebuffer's points
    // to the view's in the same way, which gives a chain from framebuffer to image.
    EXPECT_EQ(vrec->image_rec, irec);
    ColourPassInfo rp;
    colour_pass_info(&rp, VK_FORMAT_R8G8B8A8_UNORM, VK_ATTACHMENT_STORE_OP_STORE, VK_IMAGE_LAYOUT_UNDEFINED,
                     VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL);
    VkRenderPass pass = VK_NULL_HANDLE;
    ASSERT_EQ(result(call("vkCreateRenderPass", {ptr(g_vk.dev), ptr(&rp.info), 0, ptr(&pass)})), VK_SUCCESS);
    VkFramebufferCreateInfo fi = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, pass, 1, &view, 16, 16, 1};
    VkFramebuffer fb = VK_NULL_HANDLE;
    ASSERT_EQ(result(call("vkCreateFramebuffer", {ptr(g_vk.dev), ptr(&fi), 0, ptr(&fb)})), VK_SUCCESS);
    auto *frec = static_cast<GuestFramebuffer *>(vk_guest_record(ptr(fb), GUEST_KIND_FRAMEBUFFER));
    ASSERT_NE(frec, nullptr);
    EXPECT_EQ(frec->attachments[0], vrec);
    // A slot past the framebuffer's one attachment is null.
    EXPECT_EQ(frec->attachments[1], nullptr);
    // The image goes before its view and framebuffer (valid Vulkan): their records
    // still reach what they point to.
    call("vkDestroyImage", {ptr(g_vk.dev), ptr(img), 0});
    // This reads the record of an image already destroyed. It holds only because the view's record
    // keeps the image's alive, and the framebuffer's keeps the view's; if vkDestroyImage freed the
    // record at once, this would be a read of freed memory.
    EXPECT_EQ(frec->attachments[0]->image_rec->width, 16u);
    call("vkDestroyImageView", {ptr(g_vk.dev), ptr(view), 0});
    call("vkDestroyFramebuffer", {ptr(g_vk.dev), ptr(fb), 0});
    call("vkDestroyRenderPass", {ptr(g_vk.dev), ptr(pass), 0});
    call("vkFreeMemory", {ptr(g_vk.dev), ptr(mem), 0});
    // Checked before the sweep on purpose: records go when the last one pointing to them goes,
    // here with the framebuffer, and do not wait for the presents that the driver's objects wait
    // for.
    EXPECT_EQ(vk_guest_records_alive(), alive);
    // 1000 is far past the eight presents, so all that still waits is destroyed here.
    between_sweep_at(1000);

    // A buffer's record, a layout's set count, and both gone with their objects.
    VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = 256;
    bi.usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    VkBuffer buf = VK_NULL_HANDLE;
    // 0x1234 stands in the allocator's register and points to nothing usable. The call can succeed
    // only if the guest's allocator is not handed on to the driver.
    ASSERT_EQ(result(call("vkCreateBuffer", {ptr(g_vk.dev), ptr(&bi), 0x1234, ptr(&buf)})), VK_SUCCESS);
    VkMemoryRequirements req;
    call("vkGetBufferMemoryRequirements", {ptr(g_vk.dev), ptr(buf), ptr(&req)});
    // 256 bytes more than the buffer needs, so that it still fits when bound at offset 256. An
    // offset other than zero shows that the record takes it from the bind call.
    VkDeviceMemory bmem = allocate(req.size + 256, req.memoryTypeBits);
    ASSERT_EQ(result(call("vkBindBufferMemory", {ptr(g_vk.dev), ptr(buf), ptr(bmem), 256})), VK_SUCCESS);
    auto *brec = static_cast<GuestBuffer *>(vk_guest_record(ptr(buf), GUEST_KIND_BUFFER));
    ASSERT_NE(brec, nullptr);
    EXPECT_EQ(brec->memory, bmem);
    EXPECT_EQ(brec->offset, 256u);
    call("vkDestroyBuffer", {ptr(g_vk.dev), ptr(buf), 0});
    // vk_guest_get gives the plain value kept under a handle, and 0 when there is none.
    EXPECT_EQ(vk_guest_get(ptr(buf)), 0u);
    call("vkFreeMemory", {ptr(g_vk.dev), ptr(bmem), 0});

    VkDescriptorSetLayoutBinding b = {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT};
    VkDescriptorSetLayoutCreateInfo li = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 1, &b};
    VkDescriptorSetLayout sl = VK_NULL_HANDLE;
    ASSERT_EQ(result(call("vkCreateDescriptorSetLayout", {ptr(g_vk.dev), ptr(&li), 0, ptr(&sl)})), VK_SUCCESS);
    // The same layout twice: what is kept is the number of sets, not of different layouts, so 2 is
    // expected.
    VkDescriptorSetLayout two[2] = {sl, sl};
    VkPipelineLayoutCreateInfo pli = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 2, two};
    VkPipelineLayout pl = VK_NULL_HANDLE;
    ASSERT_EQ(result(call("vkCreatePipelineLayout", {ptr(g_vk.dev), ptr(&pli), 0, ptr(&pl)})), VK_SUCCESS);
    // For a pipeline layout the value in the map is the set count itself, not a pointer to a
    // record.
    EXPECT_EQ(vk_guest_get(ptr(pl)), 2u);
    call("vkDestroyPipelineLayout", {ptr(g_vk.dev), ptr(pl), 0});
    EXPECT_EQ(vk_guest_get(ptr(pl)), 0u);
    call("vkDestroyDescriptorSetLayout", {ptr(g_vk.dev), ptr(sl), 0});
}

// Descriptor sets and command buffers leave the map when freed, also with their pool.
TEST_F(GuestObjects, PoolsForgetTheirChildren) {
    VkDescriptorPoolSize size = {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 4};
    // Vulkan allows vkFreeDescriptorSets only on a pool created with the FREE_DESCRIPTOR_SET flag.
    // The pool has room for four sets of one uniform buffer each; two are taken.
    VkDescriptorPoolCreateInfo pi = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr,
                                     VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT, 4, 1, &size};
    VkDescriptorPool pool = VK_NULL_HANDLE;
    ASSERT_EQ(result(call("vkCreateDescriptorPool", {ptr(g_vk.dev), ptr(&pi), 0, ptr(&pool)})), VK_SUCCESS);
    VkDescriptorSetLayoutBinding b = {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT};
    VkDescriptorSetLayoutCreateInfo li = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 1, &b};
    VkDescriptorSetLayout sl = VK_NULL_HANDLE;
    call("vkCreateDescriptorSetLayout", {ptr(g_vk.dev), ptr(&li), 0, ptr(&sl)});
    VkDescriptorSetLayout layouts[2] = {sl, sl};
    VkDescriptorSetAllocateInfo ai = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr, pool, 2, layouts};
    VkDescriptorSet sets[2] = {};
    ASSERT_EQ(result(call("vkAllocateDescriptorSets", {ptr(g_vk.dev), ptr(&ai), ptr(sets)})), VK_SUCCESS);
    // Until the frame tape keeps its records here, made-up values stand for them.
    vk_guest_put(ptr(sets[0]), 11);
    vk_guest_put(ptr(sets[1]), 12);
    // Only the first set is freed, so the second can show that its neighbour's value is left alone
    // and that the pool's own destruction removes it later.
    call("vkFreeDescriptorSets", {ptr(g_vk.dev), ptr(pool), 1, ptr(&sets[0])});
    EXPECT_EQ(vk_guest_get(ptr(sets[0])), 0u);
    EXPECT_EQ(vk_guest_get(ptr(sets[1])), 12u);
    // The guest never names sets[1] again, so the calls must remember which pool it came from. A
    // value left behind would be found by a later set that the driver gives the same handle.
    call("vkDestroyDescriptorPool", {ptr(g_vk.dev), ptr(pool), 0});
    EXPECT_EQ(vk_guest_get(ptr(sets[1])), 0u);
    call("vkDestroyDescriptorSetLayout", {ptr(g_vk.dev), ptr(sl), 0});

    VkCommandPoolCreateInfo ci = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    VkCommandPool cpool = VK_NULL_HANDLE;
    ASSERT_EQ(result(call("vkCreateCommandPool", {ptr(g_vk.dev), ptr(&ci), 0, ptr(&cpool)})), VK_SUCCESS);
    VkCommandBufferAllocateInfo cai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, cpool,
                                       VK_COMMAND_BUFFER_LEVEL_PRIMARY, 2};
    VkCommandBuffer cbs[2] = {};
    ASSERT_EQ(result(call("vkAllocateCommandBuffers", {ptr(g_vk.dev), ptr(&cai), ptr(cbs)})), VK_SUCCESS);
    vk_guest_put(ptr(cbs[0]), 21);
    vk_guest_put(ptr(cbs[1]), 22);
    // The same two ways out as for the sets, here for command buffers: one freed by name, the
    // other only with its pool.
    call("vkFreeCommandBuffers", {ptr(g_vk.dev), ptr(cpool), 1, ptr(&cbs[0])});
    EXPECT_EQ(vk_guest_get(ptr(cbs[0])), 0u);
    EXPECT_EQ(vk_guest_get(ptr(cbs[1])), 22u);
    call("vkDestroyCommandPool", {ptr(g_vk.dev), ptr(cpool), 0});
    EXPECT_EQ(vk_guest_get(ptr(cbs[1])), 0u);
}

// Seventy new images, then one submission: their transitions go first, and the
// guest's fence is signalled.
TEST_F(GuestObjects, NewImagesTransitionedBeforeTheSubmission) {
    std::vector<VkImage> images(70);
    std::vector<VkDeviceMemory> mems(70);
    // Even images are colour and odd ones depth, 35 of each, so the transitions have to choose the
    // aspect by the format.
    for (int i = 0; i < 70; i++)
        images[i] = image(VK_IMAGE_TILING_OPTIMAL, VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                          i % 2 ? VK_FORMAT_D32_SFLOAT : VK_FORMAT_R8G8B8A8_UNORM, &mems[i]);
    // An exact number, so no image from an earlier test may still be waiting here.
    EXPECT_EQ(vk_guest_ready_count(), 70u);
    VkFenceCreateInfo fi = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    VkFence fence = VK_NULL_HANDLE;
    ASSERT_EQ(result(call("vkCreateFence", {ptr(g_vk.dev), ptr(&fi), 0x99, ptr(&fence)})), VK_SUCCESS);
    // The submission carries no command buffers. The transitions must still go out, and the fence
    // must still be signalled.
    VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
    // 0x1234 is no queue: the work goes to the host's one queue whatever the guest passes.
    ASSERT_EQ(result(call("vkQueueSubmit", {0x1234, 1, ptr(&si), ptr(fence)})), VK_SUCCESS);
    EXPECT_EQ(vk_guest_ready_count(), 0u);
    // The fence was created unsignalled, so the endless wait returns only if the submission really
    // carried it to the queue.
    EXPECT_EQ(result(call("vkWaitForFences", {ptr(g_vk.dev), 1, ptr(&fence), 1, UINT64_MAX})), VK_SUCCESS);
    EXPECT_EQ(result(call("vkGetFenceStatus", {ptr(g_vk.dev), ptr(fence)})), VK_SUCCESS);
    // The sweep at the end destroys the images for good, so the queue must be done with their
    // transitions first.
    vkQueueWaitIdle(g_vk.queue);
    call("vkDestroyFence", {ptr(g_vk.dev), ptr(fence), 0});
    for (int i = 0; i < 70; i++) {
        call("vkDestroyImage", {ptr(g_vk.dev), ptr(images[i]), 0});
        call("vkFreeMemory", {ptr(g_vk.dev), ptr(mems[i]), 0});
    }
    between_sweep_at(1000);
}

// ---- Shaders and pipelines -------------------------------------------------------------------------

std::vector<uint32_t> glsl(const char *source, shaderc_shader_kind kind) {
    shaderc_compiler_t c = shaderc_compiler_initialize();
    shaderc_compilation_result_t r = shaderc_compile_into_spv(c, source, strlen(source), kind, "test", "main", nullptr);
    std::vector<uint32_t> words;
    if (shaderc_result_get_compilation_status(r) == shaderc_compilation_status_success) {
        const uint32_t *w = reinterpret_cast<const uint32_t *>(shaderc_result_get_bytes(r));
        // The length is in bytes, and a word is 4 of them. The words are copied because the bytes
        // belong to the result released below.
        words.assign(w, w + shaderc_result_get_length(r) / 4);
    } else {
        ADD_FAILURE() << shaderc_result_get_error_message(r);
    }
    shaderc_result_release(r);
    shaderc_compiler_release(c);
    return words;
}

// One triangle that covers the whole target, made from the vertex index alone: 0, 1 and 2 give
// (-1, -1), (3, -1) and (-1, 3). No vertex buffer is needed.
const char *kFullscreen = R"(#version 450
void main() { gl_Position = vec4(vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2) * 2.0 - 1.0, 0.0, 1.0); })";
// Two outputs: the second is the blend's second source once the fixes have moved it.
const char *kTwoOutputs = R"(#version 450
layout(location = 0) out vec4 c0;
layout(location = 1) out vec4 c1;
void main() { c0 = vec4(0.5, 0.25, 1.0, 1.0); c1 = vec4(0.5, 1.0, 0.25, 1.0); })";

// Makes the module through the guest's call, with codeSize in bytes as Vulkan wants it. The caller
// destroys it.
VkShaderModule module(const std::vector<uint32_t> &words) {
    VkShaderModuleCreateInfo ci = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, words.size() * 4,
                                   words.data()};
    VkShaderModule m = VK_NULL_HANDLE;
    EXPECT_EQ(result(call("vkCreateShaderModule", {ptr(g_vk.dev), ptr(&ci), 0, ptr(&m)})), VK_SUCCESS);
    return m;
}

// What pipeline() makes and destroy() gives back. The handles start as null, so a failed creation
// can be told by the caller.
struct Pipeline {
    VkRenderPass pass = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
};

// One colour attachment; blending source times the second output, plus the destination.
Pipeline pipeline(VkShaderModule vs, VkShaderModule fs) {
    Pipeline p;
    ColourPassInfo rp;
    // The pass leaves the image in TRANSFER_SRC_OPTIMAL, the layout that the copy to the buffer
    // names later.
    colour_pass_info(&rp, VK_FORMAT_R8G8B8A8_UNORM, VK_ATTACHMENT_STORE_OP_STORE, VK_IMAGE_LAYOUT_UNDEFINED,
                     VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    call("vkCreateRenderPass", {ptr(g_vk.dev), ptr(&rp.info), 0, ptr(&p.pass)});
    VkPipelineLayoutCreateInfo li = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    call("vkCreatePipelineLayout", {ptr(g_vk.dev), ptr(&li), 0, ptr(&p.layout)});
    // The screen pipeline with a fixed 4x4 viewport in place of the dynamic one.
    VkScreenPipelineInfo gi;
    vk_screen_pipeline_info(&gi, p.layout, p.pass, vs, fs);
    VkViewport viewport = {0, 0, 4, 4, 0, 1};
    VkRect2D scissor = {{0, 0}, {4, 4}};
    // gi only points to these two locals, so the pipeline must be created before this function
    // returns.
    gi.vp.pViewports = &viewport;
    gi.vp.pScissors = &scissor;
    // With no dynamic state the viewport and scissor above are part of the pipeline, and a draw
    // needs no vkCmdSetViewport or vkCmdSetScissor.
    gi.info.pDynamicState = nullptr;
    // Colour is source times second source plus destination. Alpha is the source's alone, and all
    // four channels are written.
    gi.blend = {VK_TRUE,
                VK_BLEND_FACTOR_SRC1_COLOR,
                VK_BLEND_FACTOR_ONE,
                VK_BLEND_OP_ADD,
                VK_BLEND_FACTOR_ONE,
                VK_BLEND_FACTOR_ZERO,
                VK_BLEND_OP_ADD,
                0xF};
    // 0x5555 stands where the guest's pipeline cache goes and is no real one, so it must not reach
    // the driver.
    EXPECT_EQ(result(call("vkCreateGraphicsPipelines", {ptr(g_vk.dev), 0x5555, 1, ptr(&gi.info), 0, ptr(&p.pipeline)})),
              VK_SUCCESS);
    return p;
}

// Leaves the handles in p as they were, so a test can look them up afterwards and find their
// records gone.
void destroy(const Pipeline &p) {
    call("vkDestroyPipeline", {ptr(g_vk.dev), ptr(p.pipeline), 0});
    call("vkDestroyPipelineLayout", {ptr(g_vk.dev), ptr(p.layout), 0});
    call("vkDestroyRenderPass", {ptr(g_vk.dev), ptr(p.pass), 0});
}

// The fragment shader's second output, moved to Location 0 Index 1, is the second
// blend source: the pixel is source times it plus the cleared destination.
TEST_F(GuestObjects, SecondOutputBlendsAsTheSecondSource) {
    // The SRC1 blend factors are valid only with this feature enabled, so without it the test is
    // skipped, not failed.
    if (!g_vk.features.dualSrcBlend) GTEST_SKIP() << "no dual-source blending";
    VkShaderModule vs = module(glsl(kFullscreen, shaderc_vertex_shader));
    VkShaderModule fs = module(glsl(kTwoOutputs, shaderc_fragment_shader));
    Pipeline p = pipeline(vs, fs);
    ASSERT_NE(p.pipeline, VK_NULL_HANDLE);
    auto *rec = static_cast<GuestPipeline *>(vk_guest_record(ptr(p.pipeline), GUEST_KIND_PIPELINE));
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->layout, p.layout);
    // The layout was created without descriptor sets.
    EXPECT_EQ(rec->set_count, 0u);

    VkImageCreateInfo ci =
        image_info_2d(VK_FORMAT_R8G8B8A8_UNORM, 4, 4, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    VkImage img;
    // The target is made with the host's functions directly, so it gets no record and joins no
    // waiting list; only the shaders, the pass, the layout and the pipeline go through the guest's
    // calls.
    vkCreateImage(g_vk.dev, &ci, nullptr, &img);
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(g_vk.dev, img, &req);
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size,
                               (uint32_t)vk_mem_type(req.memoryTypeBits, 0, 0)};
    VkDeviceMemory mem;
    vkAllocateMemory(g_vk.dev, &ai, nullptr, &mem);
    vkBindImageMemory(g_vk.dev, img, mem, 0);
    VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO, nullptr, 0, img, VK_IMAGE_VIEW_TYPE_2D,
                                VK_FORMAT_R8G8B8A8_UNORM};
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view;
    vkCreateImageView(g_vk.dev, &vi, nullptr, &view);
    VkFramebufferCreateInfo fi = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, p.pass, 1, &view, 4, 4, 1};
    VkFramebuffer fb;
    vkCreateFramebuffer(g_vk.dev, &fi, nullptr, &fb);
    HostBuffer out;
    // 4 x 4 pixels of 4 bytes.
    vk_host_buffer(&out, 64, VK_BUFFER_USAGE_TRANSFER_DST_BIT, false);

    const float dst[4] = {0.1f, 0.2f, 0.3f, 1.0f};
    VkClearValue clear;
    memcpy(clear.color.float32, dst, sizeof dst);
    VkCommandBuffer cb = vk_once_begin();
    VkRenderPassBeginInfo bi = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, p.pass, fb, {{0, 0}, {4, 4}}, 1,
                                &clear};
    vkCmdBeginRenderPass(cb, &bi, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p.pipeline);
    vkCmdDraw(cb, 3, 1, 0, 0);
    vkCmdEndRenderPass(cb);
    // A row length and image height of 0 mean tightly packed, so pixel (x, y) is at byte (y * 4 +
    // x) * 4.
    VkBufferImageCopy copy = {0, 0, 0, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {0, 0, 0}, {4, 4, 1}};
    vkCmdCopyImageToBuffer(cb, img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, out.buf, 1, &copy);
    // The buffer is read straight after this, so it must not return before the GPU has finished.
    vk_once_end(cb);

    const float c0[4] = {0.5f, 0.25f, 1.0f, 1.0f}, c1[4] = {0.5f, 1.0f, 0.25f, 1.0f};
    // Pixel (1, 1), at byte 20.
    const uint8_t *px = static_cast<const uint8_t *>(out.ptr) + (1 * 4 + 1) * 4;
    for (int c = 0; c < 3; c++) {
        // The target holds 8 bits a channel, so the clear colour is rounded before it is blended.
        // For red, 0.1 is stored as 26; 0.5 * 0.5 adds 63.75, and 89.75 rounds to 90. Without the
        // second source it would be about 154, far outside the tolerance of 1 left for the
        // driver's rounding.
        float d = std::round(dst[c] * 255.0f) / 255.0f;
        int want = (int)std::lround(std::min(1.0f, c0[c] * c1[c] + d) * 255.0f);
        EXPECT_NEAR(px[c], want, 1) << "channel " << c;
    }
    EXPECT_EQ(px[3], 255);

    vk_host_buffer_free(&out);
    vkDestroyFramebuffer(g_vk.dev, fb, nullptr);
    vkDestroyImageView(g_vk.dev, view, nullptr);
    vkDestroyImage(g_vk.dev, img, nullptr);
    vkFreeMemory(g_vk.dev, mem, nullptr);
    destroy(p);
    EXPECT_EQ(vk_guest_record(ptr(p.pipeline), GUEST_KIND_PIPELINE), nullptr);
    call("vkDestroyShaderModule", {ptr(g_vk.dev), ptr(vs), 0});
    call("vkDestroyShaderModule", {ptr(g_vk.dev), ptr(fs), 0});
}

// With VXRECOMP_VK_DUMP_SPIRV the third module lands in build/spirv/00002.spv, byte for
// byte as the guest gave it, and the pipeline's line names it.
TEST_F(GuestObjects, DumpedModulesAreNamedByThePipeline) {
    TempDir dir;
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    // The dump's path is relative to the working directory, so the test moves into its temporary
    // one first.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // Set before the first module is created, so that all three are dumped.
    setenv("VXRECOMP_VK_DUMP_SPIRV", "1", 1);
    uint32_t first = vk_shader_count;
    std::vector<uint32_t> vs_words = glsl(kFullscreen, shaderc_vertex_shader);
    std::vector<uint32_t> fs_words = glsl(kTwoOutputs, shaderc_fragment_shader);
    // The modules get their numbers in this order: a is 00000, b 00001 and fs 00002. a and b have
    // the same words, so a pipeline built from b that names 00001 shows that the number follows
    // the handle, not the contents.
    VkShaderModule a = module(vs_words), b = module(vs_words), fs = module(fs_words);
    ASSERT_EQ(first, 0u) << "this test counts modules from the first";
    testing::internal::CaptureStderr();
    Pipeline p = pipeline(b, fs);
    std::string log = testing::internal::GetCapturedStderr();
    char line[128];
    // The line holds the pipeline's handle in hex, so it can be put together only after the
    // creation.
    snprintf(line, sizeof line, "[shader] pipeline %llx: fragment 00002.spv\n", (unsigned long long)ptr(p.pipeline));
    EXPECT_EQ(count_of(log, line), 1) << log;
    snprintf(line, sizeof line, "[shader] pipeline %llx: vertex 00001.spv\n", (unsigned long long)ptr(p.pipeline));
    EXPECT_EQ(count_of(log, line), 1) << log;
    std::string dumped = read_file(dir / "build/spirv/00002.spv");
    // Compared with the words handed in. This shader's second output is moved by the fixes, so a
    // dump taken after them would differ.
    EXPECT_EQ(dumped, std::string(reinterpret_cast<const char *>(fs_words.data()), fs_words.size() * 4));
    destroy(p);
    for (VkShaderModule m : {a, b, fs}) call("vkDestroyShaderModule", {ptr(g_vk.dev), ptr(m), 0});
    EXPECT_EQ(vk_guest_get(ptr(fs)), 0u);
    // Back before dir goes out of scope, so the process is not left in a directory that is being
    // removed.
    ASSERT_EQ(chdir(here), 0);
}

// Two guest threads making and destroying objects at once, while a third looks their
// records up (what ThreadSanitizer runs).
TEST_F(GuestObjects, TwoThreadsMakeAndDestroy) {
    std::atomic<bool> done{false};
    // Each hold is released in the same expression, so the reader keeps no record past its look
    // and cannot upset the count at the end.
    std::thread reader([&] {
        while (!done.load()) vk_guest_release(vk_guest_hold(0x1000, GUEST_KIND_IMAGE));
    });
    auto work = [this] {
        for (int i = 0; i < 40; i++) {
            VkDeviceMemory mem;
            VkImage img = image(VK_IMAGE_TILING_OPTIMAL, VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                                VK_FORMAT_R8G8B8A8_UNORM, &mem);
            VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO, nullptr, 0, img,
                                        VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM};
            vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            VkImageView view;
            call("vkCreateImageView", {ptr(g_vk.dev), ptr(&vi), 0, ptr(&view)});
            VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
            // No queue, no fence and no command buffers, just the transitions, which may include
            // the other thread's image. Vulkan wants the use of a queue serialised by its caller,
            // so the replaced call has to do that for both threads.
            call("vkQueueSubmit", {0, 1, ptr(&si), 0});
            // The image goes right after the submission, perhaps while its transition is still
            // running, and before its view. The late destruction covers the first, the view's hold
            // on the image's record the second.
            call("vkDestroyImage", {ptr(g_vk.dev), ptr(img), 0});
            call("vkDestroyImageView", {ptr(g_vk.dev), ptr(view), 0});
            call("vkFreeMemory", {ptr(g_vk.dev), ptr(mem), 0});
        }
    };
    uint32_t alive = vk_guest_records_alive();
    std::thread a(work), b(work);
    a.join();
    b.join();
    // Set only after both workers have joined, so the reader looks things up during all of their
    // work.
    done = true;
    reader.join();
    // The sweep below really destroys what is waiting, so the queue has to be idle first.
    vkQueueWaitIdle(g_vk.queue);
    EXPECT_EQ(vk_guest_records_alive(), alive);
    between_sweep_at(1000);
    EXPECT_EQ(between_late_count(), 0u);
}

} // namespace
