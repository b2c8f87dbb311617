// The handle map's growth and probing, the counted records, the new-image lists and
// the barrier split: plain tables, no device.
#include "vk/guest_map.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

class GuestMap : public testing::Test {
  protected:
    void SetUp() override { vk_guest_map_reset(); }
    void TearDown() override { vk_guest_map_reset(); }
};

uint32_t home(uint64_t key, uint32_t capacity) {
    return (uint32_t)((key * 0x9E3779B97F4A7C15ull) >> 32) & (capacity - 1);
}

TEST_F(GuestMap, GrowsAtHalfLoadToFourTimesTheLiveKeys) {
    EXPECT_EQ(vk_guest_get(0x1000), 0u);
    EXPECT_EQ(vk_guest_map_capacity(), 0u);
    vk_guest_put(0x1000, 7);
    EXPECT_EQ(vk_guest_map_capacity(), 4096u);
    for (uint64_t k = 1; k < 2048; k++) vk_guest_put(0x1000 + k * 0x40, k + 7);
    EXPECT_EQ(vk_guest_map_used(), 2048u);
    EXPECT_EQ(vk_guest_map_capacity(), 4096u);
    vk_guest_put(0x900000, 1); // twice 2048 is not below 4096
    EXPECT_EQ(vk_guest_map_capacity(), 8192u);
    EXPECT_EQ(vk_guest_map_used(), 2049u);
    for (uint64_t k = 0; k < 2048; k++) ASSERT_EQ(vk_guest_get(0x1000 + k * 0x40), k + 7) << k;
}

TEST_F(GuestMap, TableOfOnlyDeletedSlotsIsRebuiltSmall) {
    for (uint64_t k = 0; k < 2048; k++) vk_guest_put(0x10000 + k * 0x10, 5);
    for (uint64_t k = 0; k < 2048; k++) EXPECT_EQ(vk_guest_take(0x10000 + k * 0x10), 5u);
    EXPECT_EQ(vk_guest_map_used(), 2048u); // removal leaves markers
    vk_guest_put(0x77, 9);
    EXPECT_EQ(vk_guest_map_capacity(), 4096u);
    EXPECT_EQ(vk_guest_map_used(), 1u);
    EXPECT_EQ(vk_guest_get(0x77), 9u);
}

TEST_F(GuestMap, RemovedKeyGoneWhileItsCollidersStay) {
    // Three keys sharing one home slot, and a fourth that probes past them.
    std::vector<uint64_t> same;
    for (uint64_t k = 0x2000; same.size() < 4; k += 8)
        if (home(k, 4096) == home(0x2000, 4096)) same.push_back(k);
    for (int i = 0; i < 3; i++) vk_guest_put(same[i], 100 + i);
    EXPECT_EQ(vk_guest_take(same[1]), 101u);
    EXPECT_EQ(vk_guest_get(same[1]), 0u);
    EXPECT_EQ(vk_guest_take(same[1]), 0u);
    EXPECT_EQ(vk_guest_get(same[0]), 100u);
    EXPECT_EQ(vk_guest_get(same[2]), 102u);
    uint32_t used = vk_guest_map_used();
    vk_guest_put(same[3], 103); // takes the deleted slot
    EXPECT_EQ(vk_guest_map_used(), used);
    EXPECT_EQ(vk_guest_get(same[3]), 103u);
    EXPECT_EQ(vk_guest_get(same[2]), 102u);
    vk_guest_put(same[2], 202); // replaced, not added
    EXPECT_EQ(vk_guest_get(same[2]), 202u);
    EXPECT_EQ(vk_guest_map_used(), used);
}

TEST_F(GuestMap, StoredZeroAndReservedKeysReadAsAbsent) {
    vk_guest_put(0x5000, 0);
    EXPECT_EQ(vk_guest_get(0x5000), 0u);
    vk_guest_put(0, 3);
    vk_guest_put(1, 4);
    EXPECT_EQ(vk_guest_get(0), 0u);
    EXPECT_EQ(vk_guest_get(1), 0u);
}

// A driver may give a destroyed object's handle value to an object of another kind:
// after the destroy's forget, the new kind's value is read, never the old record.
TEST_F(GuestMap, HandleReusedByAnotherKindAfterDestroy) {
    uint32_t alive = vk_guest_records_alive();
    const uint64_t handle = 0xABC000;
    auto *p = static_cast<GuestPipeline *>(vk_guest_record_new(GUEST_KIND_PIPELINE, sizeof(GuestPipeline)));
    vk_guest_put_record(handle, p);
    EXPECT_EQ(vk_guest_record(handle, GUEST_KIND_PIPELINE), p);
    EXPECT_EQ(vk_guest_record(handle, GUEST_KIND_IMAGE), nullptr);
    vk_guest_forget(handle); // vkDestroyPipeline
    EXPECT_EQ(vk_guest_records_alive(), alive);
    vk_guest_put(handle, 3); // now a pipeline layout with three set layouts
    EXPECT_EQ(vk_guest_record(handle, GUEST_KIND_PIPELINE), nullptr);
    EXPECT_EQ(vk_guest_hold(handle, GUEST_KIND_PIPELINE), nullptr);
    EXPECT_EQ(vk_guest_get(handle), 3u);
    vk_guest_forget(handle); // a plain value: only removed
    EXPECT_EQ(vk_guest_get(handle), 0u);
}

// An image destroyed before its views: the view's record keeps the image's alive.
TEST_F(GuestMap, ViewKeepsItsImageRecordAlive) {
    uint32_t alive = vk_guest_records_alive();
    auto *img = static_cast<GuestImage *>(vk_guest_record_new(GUEST_KIND_IMAGE, sizeof(GuestImage)));
    img->width = 640;
    vk_guest_put_record(0x100, img);
    auto *view = static_cast<GuestImageView *>(vk_guest_record_new(GUEST_KIND_VIEW, sizeof(GuestImageView)));
    view->image_rec = static_cast<GuestImage *>(vk_guest_hold(0x100, GUEST_KIND_IMAGE));
    vk_guest_put_record(0x200, view);
    auto *reader = static_cast<GuestImageView *>(vk_guest_hold(0x200, GUEST_KIND_VIEW)); // another thread
    vk_guest_forget(0x100);
    EXPECT_EQ(view->image_rec->width, 640u);
    vk_guest_forget(0x200);
    EXPECT_EQ(vk_guest_records_alive(), alive + 2);
    EXPECT_EQ(reader->image_rec->width, 640u);
    vk_guest_release(reader);
    EXPECT_EQ(vk_guest_records_alive(), alive);
}

TEST(GuestImages, ListsAspectsAndBarrierSplit) {
    struct {
        uint32_t format, aspect;
    } aspects[] = {{124, VK_IMAGE_ASPECT_DEPTH_BIT},
                   {126, VK_IMAGE_ASPECT_DEPTH_BIT},
                   {127, VK_IMAGE_ASPECT_STENCIL_BIT},
                   {129, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT},
                   {130, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT},
                   {37, VK_IMAGE_ASPECT_COLOR_BIT}};
    for (auto &a : aspects) EXPECT_EQ(vk_guest_aspect(a.format), a.aspect) << a.format;

    uint32_t sizes[4] = {};
    EXPECT_EQ(vk_guest_barrier_batches(70, sizes, 4), 2u);
    EXPECT_EQ(sizes[0], 64u);
    EXPECT_EQ(sizes[1], 6u);
    EXPECT_EQ(vk_guest_barrier_batches(64, sizes, 4), 1u);
    EXPECT_EQ(vk_guest_barrier_batches(0, sizes, 4), 0u);

    // Made, then bound: ready. Made and gone before memory: nothing left. Bound without
    // being made (a PREINITIALIZED image): nothing.
    VkImage a = (VkImage)0x1110, b = (VkImage)0x2220, c = (VkImage)0x3330;
    vk_guest_image_made(a, VK_FORMAT_R8G8B8A8_UNORM);
    vk_guest_image_made(b, VK_FORMAT_D32_SFLOAT);
    EXPECT_EQ(vk_guest_made_count(), 2u);
    vk_guest_image_gone(b);
    vk_guest_image_bound(a);
    vk_guest_image_bound(c);
    EXPECT_EQ(vk_guest_made_count(), 0u);
    EXPECT_EQ(vk_guest_ready_count(), 1u);
    vk_guest_image_gone(a);
    EXPECT_EQ(vk_guest_ready_count(), 0u);
    for (uint64_t i = 0; i < 300; i++) vk_guest_image_made((VkImage)(0x10000 + i * 16), VK_FORMAT_R8_UNORM);
    for (uint64_t i = 0; i < 300; i++) vk_guest_image_bound((VkImage)(0x10000 + i * 16));
    EXPECT_EQ(vk_guest_ready_count(), 300u);
    for (uint64_t i = 0; i < 300; i++) vk_guest_image_gone((VkImage)(0x10000 + i * 16));
    EXPECT_EQ(vk_guest_ready_count(), 0u);
}

} // namespace
