// The frame tape: descriptor shadows and snapshots, joining, buffer contents inside
// the mapping, movies and the dump, with a fixture that builds shadows and tapes from
// made-up handles; two guest threads submitting while the present takes the frame;
// and on the device, a recording through the guest's calls submitted twice and dumped.
#include "vk/tape.h"

#include "vk/device.h"
#include "vk/guest_map.h"
#include "vk/present.h"

#include "guest_pass.h"

#include "bytes.h"
#include "dispatch.h"
#include "hle_call.h"
#include "tape_dump.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Feeds the frame tape with descriptor sets and recorded commands, then checks what the present
// gets to read. TapeBuilder calls the tape_ functions directly with made-up handles, while
// TapeDevice goes through the guest's Vulkan calls on a real device. Both follow one path:
// tape_begin opens a recording, operations and set snapshots are added, a submission joins them to
// the frame, tape_present hands that frame out and tape_done ends the reading. The tape, the guest
// map and the VXRECOMP_TAPE_DUMP variable belong to the whole process and not to a single test.
template <typename H> H handle(uint64_t v) { return reinterpret_cast<H>(v); }
uint64_t ptr(const void *p) { return (uint64_t)(uintptr_t)p; }

// A bogus array pointer: reading through it faults, so a test fails loudly when the
// tape reads an array the descriptor type does not use.
template <typename T> const T *bogus() { return reinterpret_cast<const T *>(uintptr_t(8)); }

// Builds shadows, tapes and guest records from made-up handles.
struct TapeBuilder {
    // A new builder starts here again, so handles are distinct within one builder but repeat from
    // one builder to the next.
    uint64_t next = 0x51000;

    // The first handle is 0x51010. A fresh handle that is given to no tape or map function also
    // serves as one they do not know.
    uint64_t fresh() { return next += 0x10; }

    // The bindings are declared as uniform buffers whatever is written later. The type in a
    // snapshot comes from the write, as the test with an input attachment and a texel buffer
    // shows. The order of the list is passed on as given, sorted or not.
    VkDescriptorSetLayout layout(std::vector<std::pair<uint32_t, uint32_t>> bindings) {
        std::vector<VkDescriptorSetLayoutBinding> b;
        for (auto [binding, count] : bindings)
            b.push_back({binding, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, count, VK_SHADER_STAGE_ALL, nullptr});
        // The create info and the bindings it points to live until this function returns, so the
        // tape has to take what it needs during the call.
        VkDescriptorSetLayoutCreateInfo ci = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0,
                                              (uint32_t)b.size(), b.data()};
        auto l = handle<VkDescriptorSetLayout>(fresh());
        tape_layout_made(l, &ci);
        return l;
    }

    // The layout may be null, which gives a set that snapshots to nothing.
    VkDescriptorSet set(VkDescriptorSetLayout l) {
        auto s = handle<VkDescriptorSet>(fresh());
        tape_set_made(s, l);
        return s;
    }

    // Writes `count` buffer descriptors, buffers first, first + 1, ...
    void write_buffers(VkDescriptorSet s, uint32_t binding, uint32_t element, uint32_t count, uint64_t first) {
        std::vector<VkDescriptorBufferInfo> infos;
        // Each descriptor has its own handle and offset, so a shifted one shows: with first 100,
        // descriptor 2 is buffer 102 at offset 32 with a range of 64.
        for (uint32_t i = 0; i < count; i++) infos.push_back({handle<VkBuffer>(first + i), 16 * i, 64});
        VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, s, binding, element, count,
                                  VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, bogus<VkDescriptorImageInfo>(), infos.data(),
                                  bogus<VkBufferView>()};
        tape_set_write(&w);
    }

    // A mapped guest buffer: `mapped` bytes of `bytes` from `map_offset` of its memory,
    // the buffer bound at `bind`.
    VkBuffer buffer(uint8_t *bytes, uint64_t map_offset, uint64_t mapped, uint64_t bind) {
        // Byte k of the buffer lies at bytes + bind + k - map_offset, because ptr stands for byte
        // map_offset of the memory and not for its start. With map_offset 64 and bind 96, byte 0
        // of the buffer is bytes + 32. The records keep the pointer after the test has ended, so
        // callers pass static storage.
        auto mem = handle<VkDeviceMemory>(fresh());
        auto *m = static_cast<GuestMemory *>(vk_guest_record_new(GUEST_KIND_MEMORY, sizeof(GuestMemory)));
        m->ptr = bytes;
        m->offset = map_offset;
        m->size = mapped;
        // The made-up allocation ends exactly where the mapping does.
        m->alloc_size = map_offset + mapped;
        vk_guest_put_record((uint64_t)mem, m);
        auto buf = handle<VkBuffer>(fresh());
        auto *b = static_cast<GuestBuffer *>(vk_guest_record_new(GUEST_KIND_BUFFER, sizeof(GuestBuffer)));
        b->memory = mem;
        b->offset = bind;
        vk_guest_put_record((uint64_t)buf, b);
        return buf;
    }

    // An image view of an image of that format and size.
    VkImageView view(uint32_t format, uint32_t width, uint32_t height) {
        // The image's own handle is not returned, since the view reaches the image through
        // image_rec and not by a lookup.
        auto *img = static_cast<GuestImage *>(vk_guest_record_new(GUEST_KIND_IMAGE, sizeof(GuestImage)));
        img->format = format;
        img->width = width;
        img->height = height;
        vk_guest_put_record(fresh(), img);
        img->rec.refs++; // the view's hold
        auto *v = static_cast<GuestImageView *>(vk_guest_record_new(GUEST_KIND_VIEW, sizeof(GuestImageView)));
        v->image_rec = img;
        auto h = handle<VkImageView>(fresh());
        vk_guest_put_record((uint64_t)h, v);
        return h;
    }

    // The set as a bind would snapshot it now, through a tape, a submission and the
    // present.
    std::vector<SetEntry> snapshot(VkDescriptorSet s, bool *movie = nullptr) {
        // The frame must hold nothing submitted earlier, because the result is read from its first
        // operation. The present and the tape_done below use up the frame, so calls can follow one
        // another.
        auto cmd = handle<VkCommandBuffer>(fresh());
        tape_begin(cmd);
        uint32_t at = tape_set_copy(cmd, s);
        // One set bound from slot 0. Here the snapshot is named by its place in the command
        // buffer's recording.
        tape_op(cmd, TAPE_BIND_DESCRIPTOR_SETS)->sets = {0, 1, {at}};
        submit({cmd});
        const FrameTape *f = tape_present();
        std::vector<SetEntry> out;
        // In the frame the same field is an offset into the frame's blob. Zero means no snapshot;
        // the result is then empty and *movie keeps the value the caller gave it.
        uint32_t off = f->ops[0].sets.snapshot[0];
        if (off) {
            const SetSnapshot *head = reinterpret_cast<const SetSnapshot *>(f->blob + off);
            const SetEntry *e = reinterpret_cast<const SetEntry *>(head + 1);
            // The entries follow the header directly in the blob. They are copied out because the
            // frame may be read just until tape_done.
            out.assign(e, e + head->count);
            if (movie) *movie = head->movie;
        }
        tape_done();
        return out;
    }

    // Puts the command buffers into one submission, in the order given, without a device.
    static void submit(std::vector<VkCommandBuffer> cmds) {
        VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, (uint32_t)cmds.size(),
                           cmds.data()};
        tape_submit(1, &si);
    }
};

// The written slots of a snapshot: (binding, element) -> buffer handle.
std::map<std::pair<int, int>, uint64_t> written(const std::vector<SetEntry> &entries) {
    // Entries listed but not written have a null buffer and are dropped here. Tests that care
    // about them compare the size of the snapshot as well.
    std::map<std::pair<int, int>, uint64_t> out;
    for (const SetEntry &e : entries)
        if (e.descriptor.buffer.buffer) out[{e.binding, e.element}] = (uint64_t)e.descriptor.buffer.buffer;
    return out;
}

// ---- Shadows and snapshots --------------------------------------------------------------------------

TEST(TapeShadows, WriteRunsOnAcrossBindings) {
    using Slots = std::map<std::pair<int, int>, uint64_t>;
    struct {
        std::vector<std::pair<uint32_t, uint32_t>> layout;
        uint32_t binding, element, count;
        Slots want;
        // A binding is listed up to its highest written element. In the first case that is 16 for
        // binding 0 and 2 for binding 1, so 18 entries for four writes; in the second nothing
        // lands in binding 0, which leaves 1.
        size_t entries;
    } cases[] = {
        {{{0, 16}, {1, 2}}, 0, 14, 4, {{{0, 14}, 100}, {{0, 15}, 101}, {{1, 0}, 102}, {{1, 1}, 103}}, 18},
        {{{0, 16}, {1, 2}}, 0, 16, 1, {{{1, 0}, 100}}, 1},          // starts in the next binding
        {{{0, 2}, {2, 1}}, 0, 1, 4, {{{0, 1}, 100}, {{2, 0}, 101}}, 3}, // binding 1 undeclared; stops past 3
        {{{0, 1}, {1, 1}, {2, 1}, {3, 1}}, 3, 0, 3, {{{3, 0}, 100}}, 1},
        // Binding 1 is not kept: its three land nowhere, not in binding 2.
        {{{0, 2}, {1, 17}, {2, 4}}, 0, 0, 5, {{{0, 0}, 100}, {{0, 1}, 101}}, 2},
    };
    TapeBuilder t;
    for (auto &c : cases) {
        // The last case declares 17 descriptors in one binding, which is logged. The capture keeps
        // that line out of the test's output.
        testing::internal::CaptureStderr();
        VkDescriptorSet s = t.set(t.layout(c.layout));
        testing::internal::GetCapturedStderr();
        t.write_buffers(s, c.binding, c.element, c.count, 100);
        std::vector<SetEntry> e = t.snapshot(s);
        EXPECT_EQ(written(e), c.want) << c.element;
        EXPECT_EQ(e.size(), c.entries) << c.element; // unwritten elements below the count listed as zeros
        // Entries come in rising order of binding, then element. The factor 16 is the largest
        // count kept for a binding, so element 15 of binding 0 gives 15 and element 0 of binding 1
        // gives 16.
        for (size_t i = 1; i < e.size(); i++)
            EXPECT_LT(e[i - 1].binding * 16 + e[i - 1].element, e[i].binding * 16 + e[i].element);
    }
}

TEST(TapeShadows, TheDescriptorTypeChoosesTheArray) {
    TapeBuilder t;
    // One binding for each of the four writes, so that a missing entry can be told by its place.
    VkDescriptorSet s = t.set(t.layout({{0, 1}, {1, 1}, {2, 1}, {3, 1}}));
    VkDescriptorImageInfo image = {handle<VkSampler>(0x77), handle<VkImageView>(0x78), VK_IMAGE_LAYOUT_GENERAL};
    VkDescriptorBufferInfo buffer = {handle<VkBuffer>(0x79), 32, 256};
    VkBufferView texel = handle<VkBufferView>(0x7A);
    struct {
        VkDescriptorType type;
        const VkDescriptorImageInfo *images;
        const VkDescriptorBufferInfo *buffers;
        const VkBufferView *texels;
    } writes[] = {
        {VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT, &image, bogus<VkDescriptorBufferInfo>(), bogus<VkBufferView>()},
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, bogus<VkDescriptorImageInfo>(), &buffer, bogus<VkBufferView>()},
        {VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, bogus<VkDescriptorImageInfo>(), bogus<VkDescriptorBufferInfo>(),
         &texel},
        // Counted in bytes, not descriptors: not shadowed at all.
        {VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK, bogus<VkDescriptorImageInfo>(), bogus<VkDescriptorBufferInfo>(),
         bogus<VkBufferView>()},
    };
    // The loop index is also the binding. A write carries a real pointer just for the array its
    // type uses, and reading one of the others would fault.
    for (uint32_t i = 0; i < 4; i++) {
        VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, s, i, 0, 1, writes[i].type,
                                  writes[i].images, writes[i].buffers, writes[i].texels};
        tape_set_write(&w);
    }
    std::vector<SetEntry> e = t.snapshot(s);
    // Three entries for four writes: the inline block left nothing in binding 3.
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].type, VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT);
    EXPECT_EQ(e[0].descriptor.image.imageView, image.imageView);
    EXPECT_EQ(e[0].descriptor.image.sampler, image.sampler);
    EXPECT_EQ(e[1].type, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
    EXPECT_EQ(e[1].descriptor.buffer.buffer, buffer.buffer);
    EXPECT_EQ(e[1].descriptor.buffer.range, 256u);
    EXPECT_EQ(e[2].type, VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER);
    EXPECT_EQ(e[2].descriptor.texel, texel);
}

TEST(TapeShadows, LayoutPastWhatIsKeptIsLoggedAndItsWritesChangeNothing) {
    TapeBuilder t;
    testing::internal::CaptureStderr();
    // Binding 4 is past the last one kept, and 17 descriptors are one more than a binding may
    // have. Binding 0 is fine and stays usable, although it shares the layout with the two that
    // are not.
    VkDescriptorSetLayout l = t.layout({{0, 2}, {4, 1}, {1, 17}});
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[tape] a descriptor set layout past what's kept (binding 4, 1 descriptors)\n"), std::string::npos);
    EXPECT_NE(log.find("[tape] a descriptor set layout past what's kept (binding 1, 17 descriptors)\n"),
              std::string::npos);
    VkDescriptorSet s = t.set(l);
    t.write_buffers(s, 1, 0, 3, 100);
    t.write_buffers(s, 4, 0, 1, 200);
    EXPECT_TRUE(t.snapshot(s).empty());
    // Written after the two lost writes, to show that they did not spoil the rest of the set.
    t.write_buffers(s, 0, 1, 1, 300);
    EXPECT_EQ(t.snapshot(s).size(), 2u); // elements 0 (unwritten) and 1
}

TEST(TapeShadows, CopyWalksBothLayouts) {
    TapeBuilder t;
    VkDescriptorSet from = t.set(t.layout({{0, 4}, {1, 1}}));
    VkDescriptorSet to = t.set(t.layout({{0, 1}, {1, 8}}));
    // Elements 0 to 3 of the source hold buffers 100 to 103, so the copy from element 2 starts
    // with 102.
    t.write_buffers(from, 0, 0, 4, 100);
    // From element 2 of binding 0: 2, 3, then binding 1's element 0, never written.
    VkCopyDescriptorSet c = {VK_STRUCTURE_TYPE_COPY_DESCRIPTOR_SET, nullptr, from, 0, 2, to, 0, 0, 3};
    tape_set_copied(&c);
    using Slots = std::map<std::pair<int, int>, uint64_t>;
    // The target has room for one descriptor in binding 0, so the second one copied runs on into
    // binding 1. Source and target cross their bindings at different points of the same copy.
    EXPECT_EQ(written(t.snapshot(to)), (Slots{{{0, 0}, 102}, {{1, 0}, 103}}));
    EXPECT_EQ(t.snapshot(to).size(), 2u); // binding 1 counts up to element 0 only
}

TEST(TapeShadows, SetsWithoutAShadowOrLayoutSnapshotNothing) {
    TapeBuilder t;
    auto cmd = handle<VkCommandBuffer>(t.fresh());
    tape_begin(cmd);
    // Offset 0 is the answer for a null set, a set the tape has not seen and a set made without a
    // layout. The snapshot offset can thus be stored in the operation without a check at the call.
    EXPECT_EQ(tape_set_copy(cmd, VK_NULL_HANDLE), 0u);
    EXPECT_EQ(tape_set_copy(cmd, handle<VkDescriptorSet>(t.fresh())), 0u); // never allocated through the calls
    EXPECT_EQ(tape_set_copy(cmd, t.set(VK_NULL_HANDLE)), 0u);
    // A set given out again by the driver starts empty.
    VkDescriptorSetLayout l = t.layout({{0, 2}});
    VkDescriptorSet s = t.set(l);
    t.write_buffers(s, 0, 0, 2, 100);
    // The same handle is made a second time after both elements were written. The old contents
    // must not show through, since the driver may reuse a handle after a pool is reset.
    tape_set_made(s, l);
    EXPECT_TRUE(t.snapshot(s).empty());
}

TEST(TapeShadows, MoviePlanes) {
    // The first two rows pass and each other row breaks a single condition. For the shape, width
    // times 9 has to equal height times 16: 1920 and 1080 both give 17280, while 1088 gives 17408.
    // 1024 by 576 has the right shape, both sides being 9216, so its width alone rules it out.
    struct {
        uint32_t format, width, height;
        VkDescriptorType type;
        bool movie;
    } cases[] = {
        {VK_FORMAT_R8_UNORM, 1920, 1080, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, true},
        {VK_FORMAT_R8_UNORM, 1280, 720, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, true},
        {VK_FORMAT_R8_UNORM, 1024, 576, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, false}, // too narrow
        {VK_FORMAT_R8_UNORM, 1920, 1088, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, false}, // not 16:9
        {VK_FORMAT_R8G8B8A8_UNORM, 1920, 1080, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, false},
        {VK_FORMAT_R8_UNORM, 1920, 1080, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, false},
    };
    TapeBuilder t;
    for (auto &c : cases) {
        // Binding 0 is left unwritten and binding 1 is not declared, so the search has to get past
        // both to reach the plane.
        VkDescriptorSet s = t.set(t.layout({{0, 1}, {2, 3}}));
        // The plane sits at element 2 of binding 2, after a view the map does not know.
        VkDescriptorImageInfo images[3] = {{VK_NULL_HANDLE, handle<VkImageView>(t.fresh()), VK_IMAGE_LAYOUT_GENERAL},
                                           {},
                                           {VK_NULL_HANDLE, t.view(c.format, c.width, c.height), VK_IMAGE_LAYOUT_GENERAL}};
        VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, s, 2, 0, 3, c.type, images,
                                  bogus<VkDescriptorBufferInfo>(), bogus<VkBufferView>()};
        tape_set_write(&w);
        // Set beforehand because snapshot() leaves the flag alone when there is no snapshot.
        bool flag = false;
        t.snapshot(s, &flag);
        EXPECT_EQ(flag, c.movie) << c.width << "x" << c.height << " format " << c.format << " type " << c.type;
        // The same answer straight from the set, without a recording or a present.
        EXPECT_EQ(tape_set_movie_of(s), c.movie) << c.width;
    }
    EXPECT_FALSE(tape_set_movie_of(handle<VkDescriptorSet>(t.fresh())));
}

// ---- Joining ------------------------------------------------------------------------------------------

TEST(TapeFrame, SubmittedTwiceHasItsRecordsTwiceWithTheirOwnSnapshots) {
    TapeBuilder t;
    VkDescriptorSet s = t.set(t.layout({{0, 3}}));
    t.write_buffers(s, 0, 0, 3, 100);
    auto first = handle<VkCommandBuffer>(t.fresh()), second = handle<VkCommandBuffer>(t.fresh());
    // Each pass records a bind and a draw, then changes element 0 to 500. The first recording has
    // therefore seen buffer 100 there and the second one 500, though both bind the same set.
    for (auto cmd : {first, second}) {
        tape_begin(cmd);
        uint32_t at = tape_set_copy(cmd, s);
        tape_op(cmd, TAPE_BIND_DESCRIPTOR_SETS)->sets = {0, 1, {at}};
        tape_op(cmd, TAPE_DRAW)->draw = {3, 1, 0, 0, 0};
        t.write_buffers(s, 0, 0, 1, 500); // later writes do not reach the snapshot
    }
    TapeBuilder::submit({first, second});
    TapeBuilder::submit({first}); // not recorded again: its records come again
    const FrameTape *f = tape_present();
    // Three recordings of two operations: first, second, first again. The binds are at 0, 2 and 4.
    ASSERT_EQ(f->count, 6u);
    std::vector<uint32_t> offsets;
    for (uint32_t i = 0; i < f->count; i += 2) {
        ASSERT_EQ(f->ops[i].kind, (uint32_t)TAPE_BIND_DESCRIPTOR_SETS);
        EXPECT_EQ(f->ops[i + 1].kind, (uint32_t)TAPE_DRAW);
        uint32_t off = f->ops[i].sets.snapshot[0];
        // Checked with an ASSERT before the offset is used, since a wrong one would read outside
        // the blob. The snapshot also has to start on a multiple of 16.
        ASSERT_TRUE(bytes_fit(f->used, off, sizeof(SetSnapshot) + 3 * sizeof(SetEntry))) << off;
        EXPECT_EQ(off % 16, 0u);
        const SetSnapshot *head = reinterpret_cast<const SetSnapshot *>(f->blob + off);
        ASSERT_EQ(head->count, 3u);
        const SetEntry *e = reinterpret_cast<const SetEntry *>(head + 1);
        uint64_t want = i == 2 ? 500 : 100; // the second buffer was bound after the first's write
        EXPECT_EQ((uint64_t)e[0].descriptor.buffer.buffer, want) << i;
        EXPECT_EQ((uint64_t)e[2].descriptor.buffer.buffer, 102u) << i;
        offsets.push_back(off);
    }
    // The first and third offsets come from one recording, and still each submission has a
    // snapshot of its own.
    EXPECT_NE(offsets[0], offsets[1]);
    EXPECT_NE(offsets[0], offsets[2]);
    EXPECT_NE(offsets[1], offsets[2]);
    tape_done();
    // The frame that was read is gone after tape_done, and nothing was submitted since.
    EXPECT_EQ(tape_present()->count, 0u);
}

TEST(TapeFrame, SubmissionsDuringThePresentGoToTheNextFrame) {
    TapeBuilder t;
    auto cmd = handle<VkCommandBuffer>(t.fresh());
    tape_begin(cmd);
    tape_op(cmd, TAPE_PIPELINE_BARRIER);
    TapeBuilder::submit({cmd});
    // From here until tape_done the frame belongs to the reader. Its count must stay at 1 although
    // two more copies of the recording arrive.
    FrameTape *f = tape_present();
    TapeBuilder::submit({cmd, cmd}); // another guest thread, while the present reads
    EXPECT_EQ(f->count, 1u);
    tape_done();
    // The recording holds one operation and was named twice in one submission, which gives 2.
    EXPECT_EQ(tape_present()->count, 2u);
    tape_done();
}

// ---- Buffer contents and movies ----------------------------------------------------------------------

TEST(TapeContents, BufferBytesOnlyInsideTheMapping) {
    TapeBuilder t;
    static uint8_t bytes[256];
    // 256 bytes mapped from byte 64 of the memory; the buffer bound at byte 96.
    VkBuffer b = t.buffer(bytes, 64, 256, 96);
    // The buffer starts at byte 96 and the mapping at 64, so offset 0 is bytes + 32 and 256 - 32 =
    // 224 bytes are left. Offset 224 is memory byte 320, where the mapping ends. With the last
    // offset the sum wraps round 64 bits: 96 + (2^64 - 51) comes out as 45, and the answer still
    // has to be null.
    struct {
        uint64_t offset;
        const void *want;
        uint64_t room;
    } cases[] = {
        {0, bytes + 32, 224},
        {200, bytes + 232, 24},
        {223, bytes + 255, 1},
        {224, nullptr, 0}, // the mapping's end
        {~0ull - 50, nullptr, 0},
    };
    for (auto &c : cases) {
        // Starts at a value that no case expects, so the zero for a refused offset must have been
        // written by the call.
        uint64_t room = 99;
        EXPECT_EQ(tape_ptr_room(b, c.offset, &room), c.want) << c.offset;
        EXPECT_EQ(room, c.room) << c.offset;
        EXPECT_EQ(tape_ptr(b, c.offset), c.want) << c.offset;
    }
    EXPECT_EQ(tape_ptr(t.buffer(bytes, 200, 56, 64), 0), nullptr); // bound before the mapping starts
    EXPECT_EQ(tape_ptr(t.buffer(nullptr, 0, 0, 0), 0), nullptr);   // not mapped
    EXPECT_EQ(tape_ptr(handle<VkBuffer>(t.fresh()), 0), nullptr);  // unknown
    EXPECT_EQ(tape_ptr(VK_NULL_HANDLE, 0), nullptr);
}

TEST(TapeContents, MovieBars) {
    // The bars fill what the inner viewport leaves of the outer one, left and right or top and
    // bottom. For the case with fractions the outer edges are 10.7, cut to 10, and 110.7, rounded
    // to 111; the inner ones are 20.4 and 100.6, rounded to 20 and 101. That gives two bars 10
    // wide, at 10 and at 101. The bottom, 50.9, rounds to 51.
    struct {
        VkViewport outer, inner;
        std::vector<std::array<int32_t, 4>> want;
    } cases[] = {
        {{0, 0, 1920, 1080, 0, 1}, {0, 0, 1920, 1080, 0, 1}, {}},
        {{0, 0, 1920, 1080, 0, 1}, {240, 0, 1440, 1080, 0, 1}, {{0, 0, 240, 1080}, {1680, 0, 240, 1080}}},
        {{0, 0, 1920, 1080, 0, 1}, {0, 135, 1920, 810, 0, 1}, {{0, 0, 1920, 135}, {0, 945, 1920, 135}}},
        // The outer left and top edges are truncated, every other edge rounded.
        {{10.7f, 0.9f, 100.0f, 50.0f, 0, 1}, {20.4f, 0.9f, 80.2f, 50.0f, 0, 1}, {{10, 0, 10, 51}, {101, 0, 10, 51}}},
        // The inner picture reaching one outer edge: no bars of no size.
        {{0, 0, 1920, 1080, 0, 1}, {0, 135, 1920, 945, 0, 1}, {}},
    };
    for (auto &c : cases) {
        VkClearRect rects[2];
        uint32_t n = tape_movie_bars(&c.outer, &c.inner, rects);
        // An ASSERT, because the loop below uses n to index the expected list as well as the
        // rectangles.
        ASSERT_EQ(n, c.want.size()) << c.inner.x << "," << c.inner.y;
        for (uint32_t i = 0; i < n; i++) {
            EXPECT_EQ(rects[i].rect.offset.x, c.want[i][0]);
            EXPECT_EQ(rects[i].rect.offset.y, c.want[i][1]);
            EXPECT_EQ((int32_t)rects[i].rect.extent.width, c.want[i][2]);
            EXPECT_EQ((int32_t)rects[i].rect.extent.height, c.want[i][3]);
            EXPECT_EQ(rects[i].baseArrayLayer, 0u);
            EXPECT_EQ(rects[i].layerCount, 1u);
        }
    }
    // The tests' picture keeps the console's shape: the movie's viewport is unchanged.
    VkViewport in = {3, 4, 1280, 720, 0.25f, 0.75f}, out;
    tape_movie_view(&out, &in);
    // Comparing bytes works here since a VkViewport is six floats without padding. It also covers
    // the depth range, 0.25 to 0.75.
    EXPECT_EQ(memcmp(&in, &out, sizeof in), 0);
}

// ---- Dump ----------------------------------------------------------------------------------------------

TEST(TapeDump, AFrameNumberAloneDumpsAndTapesNothing) {
    // A frame number with no colon and second number does not switch the dump on, and taping stays
    // off with it.
    setenv("VXRECOMP_TAPE_DUMP", "0", 1);
    InTempFolder here;
    EXPECT_FALSE(tape_on());
    tape_present();
    tape_done();
    EXPECT_EQ(read_file("build/tape_0.bin"), "");
    EXPECT_FALSE(tape_on());
}

TEST(TapeDump, DrawRecordsParse) {
    setenv("VXRECOMP_TAPE_DUMP", "0:2", 1); // no frame is presented here: every present is frame 0
    InTempFolder here;
    EXPECT_TRUE(tape_on());
    testing::internal::CaptureStderr();
    tape_present();
    tape_done();
    // An empty file and a missing one both read as an empty string, so this log line is what shows
    // that the frame was dumped.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[tape] frame 0: 0 operations -> build/tape_0.bin\n");
    EXPECT_EQ(read_file("build/tape_0.bin"), ""); // an empty frame gives an empty file

    TapeBuilder t;
    static uint8_t vertices[300], uniforms[5000];
    for (size_t i = 0; i < sizeof vertices; i++) vertices[i] = (uint8_t)i;
    // Multiplying by 7 gives a pattern that repeats after 256 bytes, so contents taken from a
    // wrong offset differ. Byte 8, for one, holds 56.
    for (size_t i = 0; i < sizeof uniforms; i++) uniforms[i] = (uint8_t)(i * 7);
    VkBuffer vb = t.buffer(vertices, 0, 100, 0);     // 100 bytes mapped: the rest is zeros
    VkBuffer ub = t.buffer(uniforms, 0, 5000, 0);    // a range of 8192 is cut to 4096
    VkBuffer small = t.buffer(uniforms, 0, 40, 0);   // a range past the mapping is cut to it
    // Binding 0 has two uniform buffers whose contents are dumped, and binding 1 an image, of
    // which the dump keeps the view's handle.
    VkDescriptorSet s = t.set(t.layout({{0, 2}, {1, 1}}));
    VkDescriptorBufferInfo infos[2] = {{ub, 0, 8192}, {small, 8, 64}};
    VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, s, 0, 0, 2,
                              VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, nullptr, infos, nullptr};
    tape_set_write(&w);
    VkImageView view = t.view(VK_FORMAT_R8G8B8A8_UNORM, 64, 64);
    VkDescriptorImageInfo image = {VK_NULL_HANDLE, view, VK_IMAGE_LAYOUT_GENERAL};
    VkWriteDescriptorSet wi = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, s, 1, 0, 1,
                               VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, &image, nullptr, nullptr};
    tape_set_write(&wi);

    auto cmd = handle<VkCommandBuffer>(t.fresh());
    tape_begin(cmd);
    // The pass info is zero apart from its type, so it names no framebuffer and the dumped target
    // is 0.
    tape_op(cmd, TAPE_BEGIN_RENDER_PASS)->pass.info = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    tape_op(cmd, TAPE_BIND_PIPELINE)->pipeline.pipeline = handle<VkPipeline>(0xABC);
    TapeOp *push = tape_op(cmd, TAPE_PUSH_CONSTANTS);
    // Four bytes at offset 16 of the push constants, found again below at the same place in the
    // dumped image.
    push->push = {VK_NULL_HANDLE, VK_SHADER_STAGE_VERTEX_BIT, 16, 4, {1, 2, 3, 4}};
    TapeOp *past = tape_op(cmd, TAPE_PUSH_CONSTANTS); // ends past the 256-byte image: not kept
    past->push = {VK_NULL_HANDLE, VK_SHADER_STAGE_VERTEX_BIT, 254, 4, {9, 9, 9, 9}};
    tape_op(cmd, TAPE_SET_VIEWPORT)->viewport = {1, 2, 640, 360, 0, 1};
    TapeOp *vertex = tape_op(cmd, TAPE_BIND_VERTEX_BUFFERS);
    vertex->vertex.first = 0;
    vertex->vertex.count = 2;
    vertex->vertex.buffers[0] = vb;
    vertex->vertex.offsets[0] = 0;
    // A buffer without a record. The dump has nothing to read for it and gives zeros, but the slot
    // is still listed.
    vertex->vertex.buffers[1] = handle<VkBuffer>(t.fresh());
    vertex->vertex.offsets[1] = 0;
    tape_op(cmd, TAPE_BIND_INDEX_BUFFER)->index = {handle<VkBuffer>(0xDEF), 48, VK_INDEX_TYPE_UINT16};
    uint32_t snap = tape_set_copy(cmd, s);
    // Bound at slot 1, which leaves slot 0 empty for the check below.
    tape_op(cmd, TAPE_BIND_DESCRIPTOR_SETS)->sets = {1, 1, {snap}};
    tape_op(cmd, TAPE_DRAW_INDEXED)->draw = {6, 1, 12, 0, -4};
    tape_op(cmd, TAPE_END_RENDER_PASS);
    tape_op(cmd, TAPE_COPY_IMAGE)->copy = {handle<VkImage>(0x111), handle<VkImage>(0x222), {}};
    tape_op(cmd, TAPE_BEGIN_RENDER_PASS)->pass.info = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    // The second pass binds nothing of its own, so what is dumped for this draw comes from the
    // state set up in the first one.
    tape_op(cmd, TAPE_DRAW)->draw = {3, 2, 0, 1, 0};
    TapeBuilder::submit({cmd});
    testing::internal::CaptureStderr();
    tape_present();
    tape_done();
    // Thirteen counts the operations on the tape, including the push that ends past the image. The
    // file itself has three records: the two draws and the copy between them.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[tape] frame 0: 13 operations -> build/tape_0.bin\n");

    DumpReader r{read_file("build/tape_0.bin")};
    // The records are read in sequence with no index, so a wrong tag or a draw that does not parse
    // leaves the reader at a meaningless place. Those checks are ASSERTs for that reason.
    ASSERT_EQ(r.tag(), "DRAW");
    DumpedDraw d;
    ASSERT_TRUE(read_draw(r, d));
    // Passes are numbered from 1, in the order they begin.
    EXPECT_EQ(d.pass, 1u);
    EXPECT_EQ(d.target, 0u); // a framebuffer the map does not know
    EXPECT_EQ(d.pipeline, 0xABCu);
    // The last number is signed on the tape and dumped as its 32-bit pattern, so -4 reads as
    // 0xFFFFFFFC.
    EXPECT_EQ(std::vector<uint32_t>(d.counts, d.counts + 5), (std::vector<uint32_t>{6, 1, 12, 0, (uint32_t)-4}));
    EXPECT_EQ(d.viewport[2], 640.0f);
    EXPECT_EQ(d.push.substr(16, 4), std::string("\1\2\3\4"));
    // The refused push would have covered bytes 254 to 257. The image ends at 256, and the two
    // bytes that would have fitted are left at zero as well.
    EXPECT_EQ(d.push.substr(250), std::string(6, '\0'));
    EXPECT_EQ(d.indexed, 1u);
    ASSERT_EQ(d.vertex.size(), 2u);
    // The dump takes 256 bytes for a vertex buffer. Of these 100 are mapped and the remaining 156
    // are zeros.
    EXPECT_EQ(d.vertex[0].second.substr(0, 100), std::string((const char *)vertices, 100));
    EXPECT_EQ(d.vertex[0].second.substr(100), std::string(156, '\0'));
    EXPECT_EQ(d.vertex[1].second, std::string(256, '\0'));
    EXPECT_EQ(d.index_buffer, 0xDEFu);
    EXPECT_EQ(d.index_offset, 48u);
    EXPECT_EQ(d.sets[0][0].type, 0u); // slot 0 empty
    const auto &uniform = d.sets[1][0];
    EXPECT_EQ(uniform.type, (uint32_t)VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER);
    ASSERT_EQ(uniform.contents.size(), 2u);
    EXPECT_EQ(uniform.contents[0], std::string((const char *)uniforms, 4096));
    // The mapping has 40 bytes and the descriptor starts at 8, so 32 of the 64 asked for are
    // there. Unlike vertex data, a uniform range is shortened and not filled up with zeros.
    EXPECT_EQ(uniform.contents[1], std::string((const char *)uniforms + 8, 32));
    ASSERT_EQ(d.sets[1][1].views.size(), 1u);
    EXPECT_EQ(d.sets[1][1].views[0], (uint64_t)view);

    ASSERT_EQ(r.tag(), "COPY");
    EXPECT_EQ(r.u64(), 0x111u);
    EXPECT_EQ(r.u64(), 0x222u);
    ASSERT_EQ(r.tag(), "DRAW");
    DumpedDraw d2;
    ASSERT_TRUE(read_draw(r, d2));
    EXPECT_EQ(d2.pass, 2u);
    EXPECT_EQ(d2.indexed, 0u);
    EXPECT_EQ(d2.counts[1], 2u);
    EXPECT_EQ(d2.sets[1][0].contents.size(), 2u); // the bound sets stay across passes
    // Nothing follows the second draw, so the records read above account for the whole file.
    EXPECT_FALSE(r.more());
}

// ---- Threads ---------------------------------------------------------------------------------------------

// Two guest threads record and submit while a third updates the set they bind and the
// present takes frame after frame: nothing is lost, nothing torn.
TEST(TapeThreads, TwoGuestsSubmitWhilePresenting) {
    TapeBuilder t;
    VkDescriptorSetLayout l = t.layout({{0, 4}});
    VkDescriptorSet s = t.set(l);
    t.write_buffers(s, 0, 0, 4, 100);
    // A submission has kOps operations, four binds and a draw. The frames together must come to 2
    // * 3000 * 5 = 30000.
    constexpr uint32_t kRounds = 3000, kOps = 5;
    // running counts the guests still at work and ends the main loop; writing stops the third
    // thread after both guests have been joined.
    std::atomic<uint32_t> running{2};
    std::atomic<bool> writing{true};
    // Each guest has its own base, so the two never record into the same command buffer. A handle
    // comes round again after 50 rounds, when its earlier recording has long been submitted.
    auto guest = [&](uint64_t base) {
        for (uint32_t i = 0; i < kRounds; i++) {
            // New command buffers now and then, so the table grows under the other thread.
            auto cmd = handle<VkCommandBuffer>(base + (i % 50) * 0x10);
            tape_begin(cmd);
            for (uint32_t k = 0; k < kOps - 1; k++) {
                uint32_t at = tape_set_copy(cmd, s);
                tape_op(cmd, TAPE_BIND_DESCRIPTOR_SETS)->sets = {0, 1, {at}};
            }
            tape_op(cmd, TAPE_DRAW)->draw = {3, 1, 0, 0, 0};
            TapeBuilder::submit({cmd});
        }
        running--;
    };
    std::thread a(guest, 0x900000), b(guest, 0xA00000);
    std::thread writer([&] {
        // Element j is rewritten with the value it already has, 100 + j. A snapshot taken at
        // whatever moment must therefore show the same four buffers, and a different value would
        // mean a half-written entry.
        for (uint64_t i = 0; writing; i++) t.write_buffers(s, 0, (uint32_t)(i % 4), 1, 100 + i % 4);
    });
    uint64_t seen = 0;
    auto take = [&] {
        const FrameTape *f = tape_present();
        // A submission joins the frame as a whole, so the count is a multiple of five however the
        // threads interleave.
        EXPECT_EQ(f->count % kOps, 0u);
        for (uint32_t i = 0; i < f->count; i++) {
            if (f->ops[i].kind != TAPE_BIND_DESCRIPTOR_SETS) continue;
            uint32_t off = f->ops[i].sets.snapshot[0];
            ASSERT_TRUE(bytes_fit(f->used, off, sizeof(SetSnapshot) + 4 * sizeof(SetEntry)));
            const SetSnapshot *head = reinterpret_cast<const SetSnapshot *>(f->blob + off);
            EXPECT_EQ(head->layout, (uint64_t)l);
            EXPECT_EQ(head->count, 4u);
            const SetEntry *e = reinterpret_cast<const SetEntry *>(head + 1);
            for (uint32_t j = 0; j < 4; j++) EXPECT_EQ((uint64_t)e[j].descriptor.buffer.buffer, 100u + j);
        }
        seen += f->count;
        tape_done();
    };
    while (running) take();
    // The guests go first, because the writer has to keep disturbing the set for as long as they
    // take snapshots. The last take() comes after the joins and collects what was submitted after
    // the loop's final present; without it the total could fall short.
    a.join();
    b.join();
    writing = false;
    writer.join();
    take();
    EXPECT_EQ(seen, 2ull * kRounds * kOps);
}

// ---- On the device ----------------------------------------------------------------------------------------

const char *kFrag = R"(#version 450
layout(set = 0, binding = 0) uniform U { vec4 colour; } u;
layout(push_constant) uniform P { vec4 tint; } p;
layout(location = 0) out vec4 o;
void main() { o = u.colour * p.tint; })";

constexpr uint32_t W = 8, H = 4;

// A guest call leaves its result in register x0. VkResult has 32 bits and its errors are negative,
// so the low half is read as a signed number.
int result(const GuestCpu &cpu) { return (int)(int32_t)cpu.x[0]; }
// Arguments travel as 64-bit registers, which is why handles and pointers alike go through ptr().
GuestCpu call(const char *symbol, std::initializer_list<uint64_t> args) { return call_replaced(symbol, args); }

// A guest's frame through its own calls: a pass into an image, a uniform buffer in a
// descriptor set, push constants and one draw, taped because a dump is asked for.
class TapeDevice : public testing::Test {
  protected:
    // On the heap because the folder is entered in SetUp, after the variable is set, and left at
    // the end of TearDown.
    InTempFolder *here = nullptr;
    GuestPass target;
    VkDeviceMemory uniform_mem = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkBuffer uniform = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipe = VK_NULL_HANDLE;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    const float colour[4] = {0.25f, 0.5f, 0.75f, 1.0f};

    void SetUp() override {
        // Asking for a dump is what turns taping on, and it has to be on before the commands are
        // recorded.
        setenv("VXRECOMP_TAPE_DUMP", "0:1", 1);
        here = new InTempFolder;
        ASSERT_TRUE(vk_headless_init()) << "no Vulkan device (mesa-vulkan-drivers)";
        ASSERT_TRUE(tape_on());
        guest_pass_make(&target, W, H, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
        VkMemoryRequirements req;
        VkDescriptorSetLayoutBinding b = {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
        VkDescriptorSetLayoutCreateInfo li = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 1, &b};
        // The layout, pool, set, buffer and memory are made through the guest's calls, so that the
        // tape and the guest map learn of them. Objects known to the tape by handle alone, such as
        // the pipeline, are made directly further down.
        ASSERT_EQ(result(call("vkCreateDescriptorSetLayout", {ptr(g_vk.dev), ptr(&li), 0, ptr(&set_layout)})),
                  VK_SUCCESS);
        VkDescriptorPoolSize size = {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1};
        VkDescriptorPoolCreateInfo pi = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr, 0, 1, 1, &size};
        ASSERT_EQ(result(call("vkCreateDescriptorPool", {ptr(g_vk.dev), ptr(&pi), 0, ptr(&pool)})), VK_SUCCESS);
        VkDescriptorSetAllocateInfo ai = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr, pool, 1, &set_layout};
        ASSERT_EQ(result(call("vkAllocateDescriptorSets", {ptr(g_vk.dev), ptr(&ai), ptr(&set)})), VK_SUCCESS);

        VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, 256, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT};
        ASSERT_EQ(result(call("vkCreateBuffer", {ptr(g_vk.dev), ptr(&bi), 0, ptr(&uniform)})), VK_SUCCESS);
        vkGetBufferMemoryRequirements(g_vk.dev, uniform, &req);
        // Coherent memory needs no flush after the memcpy below. The mapping is left in place,
        // since the dump reads the uniform's bytes through it.
        uniform_mem = memory(req, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        ASSERT_EQ(result(call("vkBindBufferMemory", {ptr(g_vk.dev), ptr(uniform), ptr(uniform_mem), 0})), VK_SUCCESS);
        void *mapped = nullptr;
        ASSERT_EQ(result(call("vkMapMemory", {ptr(g_vk.dev), ptr(uniform_mem), 0, VK_WHOLE_SIZE, 0, ptr(&mapped)})),
                  VK_SUCCESS);
        memcpy(mapped, colour, sizeof colour);
        VkDescriptorBufferInfo info = {uniform, 0, sizeof colour};
        VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, 0, 0, 1,
                                  VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, nullptr, &info, nullptr};
        call("vkUpdateDescriptorSets", {ptr(g_vk.dev), 1, ptr(&w), 0, 0});

        VkPushConstantRange range = {VK_SHADER_STAGE_FRAGMENT_BIT, 0, 16};
        VkPipelineLayoutCreateInfo pl = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 1, &set_layout, 1,
                                         &range};
        ASSERT_EQ(vkCreatePipelineLayout(g_vk.dev, &pl, nullptr, &layout), VK_SUCCESS);
        VkShaderModule vs = vk_glsl(vk_screen_vertex_glsl(), 0, "tape.vert"), fs = vk_glsl(kFrag, 1, "tape.frag");
        pipe = vk_screen_pipeline(layout, target.pass, vs, fs, VK_NULL_HANDLE);
        // A pipeline no longer needs its shader modules once it has been created.
        vkDestroyShaderModule(g_vk.dev, vs, nullptr);
        vkDestroyShaderModule(g_vk.dev, fs, nullptr);
        VkCommandBufferAllocateInfo ci2 = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, g_vk.pool,
                                           VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        ASSERT_EQ(vkAllocateCommandBuffers(g_vk.dev, &ci2, &cb), VK_SUCCESS);
    }

    void TearDown() override {
        // TearDown runs even when SetUp stopped at a failed ASSERT. Without a device there is
        // nothing to destroy, and with one the handles not yet made are null, which the destroy
        // calls accept.
        if (g_vk.dev) {
            vk_idle();
            if (cb) vkFreeCommandBuffers(g_vk.dev, g_vk.pool, 1, &cb);
            vkDestroyPipeline(g_vk.dev, pipe, nullptr);
            vkDestroyPipelineLayout(g_vk.dev, layout, nullptr);
            // The buffer goes before the memory it is bound to, and the set is freed together with
            // its pool.
            call("vkDestroyBuffer", {ptr(g_vk.dev), ptr(uniform), 0});
            call("vkFreeMemory", {ptr(g_vk.dev), ptr(uniform_mem), 0});
            call("vkDestroyDescriptorPool", {ptr(g_vk.dev), ptr(pool), 0});
            call("vkDestroyDescriptorSetLayout", {ptr(g_vk.dev), ptr(set_layout), 0});
            guest_pass_free(&target);
        }
        delete here;
    }

    // Allocates through the guest's call so that the guest map gets a record of the memory. A
    // failure is reported with EXPECT, since the function returns a value, and the handle is then
    // null.
    VkDeviceMemory memory(const VkMemoryRequirements &req, VkMemoryPropertyFlags want) {
        VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size,
                                   (uint32_t)vk_mem_type(req.memoryTypeBits, want, 0)};
        VkDeviceMemory mem = VK_NULL_HANDLE;
        EXPECT_EQ(result(call("vkAllocateMemory", {ptr(g_vk.dev), ptr(&ai), 0, ptr(&mem)})), VK_SUCCESS);
        return mem;
    }

    // Seven commands, seven records.
    void record() {
        VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        ASSERT_EQ(result(call("vkBeginCommandBuffer", {ptr(cb), ptr(&bi)})), VK_SUCCESS);
        VkClearValue clear = {};
        VkRenderPassBeginInfo rb = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, target.pass, target.fb, {{0, 0}, {W, H}}, 1,
                                    &clear};
        call("vkCmdBeginRenderPass", {ptr(cb), ptr(&rb), VK_SUBPASS_CONTENTS_INLINE});
        VkViewport v = {0, 0, W, H, 0, 1};
        call("vkCmdSetViewport", {ptr(cb), 0, 1, ptr(&v)});
        call("vkCmdBindPipeline", {ptr(cb), VK_PIPELINE_BIND_POINT_GRAPHICS, ptr(pipe)});
        call("vkCmdBindDescriptorSets", {ptr(cb), VK_PIPELINE_BIND_POINT_GRAPHICS, ptr(layout), 0, 1, ptr(&set), 0, 0});
        float tint[4] = {1, 1, 1, 1};
        call("vkCmdPushConstants", {ptr(cb), ptr(layout), VK_SHADER_STAGE_FRAGMENT_BIT, 0, 16, ptr(tint)});
        call("vkCmdDraw", {ptr(cb), 3, 1, 0, 0});
        call("vkCmdEndRenderPass", {ptr(cb)});
        // The begin goes through the guest's call because it opens the recording on the tape. The
        // end is made directly and adds no record.
        ASSERT_EQ(vkEndCommandBuffer(cb), VK_SUCCESS);
    }

    void submit() {
        VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &cb};
        EXPECT_EQ(result(call("vkQueueSubmit", {ptr(g_vk.queue), 1, ptr(&si), 0})), VK_SUCCESS);
        // Waits because a command buffer must not be submitted or recorded again while it is still
        // pending.
        vk_idle();
    }
};

TEST_F(TapeDevice, RecordedOnceSubmittedTwiceAndDumped) {
    record();
    submit();
    submit();
    testing::internal::CaptureStderr();
    const FrameTape *f = tape_present();
    std::string log = testing::internal::GetCapturedStderr();
    // The line is already there when tape_present returns, so the dump is written by the present
    // and not by tape_done. Two submissions of seven operations make 14.
    EXPECT_NE(log.find("[tape] frame 0: 14 operations -> build/tape_0.bin\n"), std::string::npos) << log;
    ASSERT_EQ(f->count, 14u);
    const uint32_t kinds[7] = {TAPE_BEGIN_RENDER_PASS, TAPE_SET_VIEWPORT,  TAPE_BIND_PIPELINE, TAPE_BIND_DESCRIPTOR_SETS,
                               TAPE_PUSH_CONSTANTS,    TAPE_DRAW,          TAPE_END_RENDER_PASS};
    uint32_t offsets[2];
    for (uint32_t copy = 0; copy < 2; copy++) {
        const TapeOp *ops = f->ops + 7 * copy;
        for (uint32_t i = 0; i < 7; i++) EXPECT_EQ(ops[i].kind, kinds[i]) << copy << ":" << i;
        EXPECT_EQ(ops[0].pass.info.framebuffer, target.fb);
        // The clear values were a local of record() and are gone by now, so the taped pass info
        // must not keep a pointer to them.
        EXPECT_EQ(ops[0].pass.info.pClearValues, nullptr);
        EXPECT_EQ(ops[2].pipeline.pipeline, pipe);
        EXPECT_EQ(ops[4].push.size, 16u);
        EXPECT_EQ(ops[5].draw.count, 3u);
        offsets[copy] = ops[3].sets.snapshot[0];
        ASSERT_TRUE(bytes_fit(f->used, offsets[copy], sizeof(SetSnapshot) + sizeof(SetEntry)));
        const SetSnapshot *head = reinterpret_cast<const SetSnapshot *>(f->blob + offsets[copy]);
        EXPECT_EQ(head->layout, (uint64_t)set_layout);
        ASSERT_EQ(head->count, 1u);
        EXPECT_EQ(reinterpret_cast<const SetEntry *>(head + 1)->descriptor.buffer.buffer, uniform);
    }
    // One recording submitted twice, and still the two copies each carry their own snapshot.
    EXPECT_NE(offsets[0], offsets[1]);
    tape_done();

    DumpReader r{read_file("build/tape_0.bin")};
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(r.tag(), "DRAW") << i;
        DumpedDraw d;
        ASSERT_TRUE(read_draw(r, d));
        // The pass number runs on through the frame, so the second copy of the recording is pass
        // 2.
        EXPECT_EQ(d.pass, (uint32_t)i + 1);
        // The guest map knows this framebuffer, so the dump can name the image behind it.
        EXPECT_EQ(d.target, (uint64_t)target.image);
        EXPECT_EQ(d.pipeline, (uint64_t)pipe);
        EXPECT_EQ(d.viewport[2], (float)W);
        ASSERT_EQ(d.sets[0][0].contents.size(), 1u);
        EXPECT_EQ(d.sets[0][0].contents[0], std::string((const char *)colour, sizeof colour));
    }
    EXPECT_FALSE(r.more());
}

// A command buffer is taped whole or not at all, and one recorded again untaped never
// hands its older recording to a later submission.
TEST_F(TapeDevice, TapingIsDecidedAtTheBeginOfARecording) {
    record();
    // 0 forces taping off and 1 forces it on. -1 gives the decision back to the environment
    // variable, which asks for a dump here.
    tape_override(0);
    record(); // begun untaped: the earlier tape is emptied all the same
    tape_override(1);
    submit();
    // Taping is on again at the submission, but the latest recording was begun untaped. Had the
    // first one been left on the tape, seven operations would show up here.
    EXPECT_EQ(tape_present()->count, 0u);
    tape_done();
    // Taping turned on in the middle of a recording tapes none of it.
    tape_override(0);
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    ASSERT_EQ(result(call("vkBeginCommandBuffer", {ptr(cb), ptr(&bi)})), VK_SUCCESS);
    tape_override(1);
    // A command that would be taped in a recording begun with taping on.
    call("vkCmdBindPipeline", {ptr(cb), VK_PIPELINE_BIND_POINT_GRAPHICS, ptr(pipe)});
    ASSERT_EQ(vkEndCommandBuffer(cb), VK_SUCCESS);
    submit();
    EXPECT_EQ(tape_present()->count, 0u);
    tape_done();
    tape_override(-1);
    record();
    submit();
    // With the override lifted the same calls tape all seven operations, so the zeros above came
    // from the moment of the begin and not from the command buffer.
    EXPECT_EQ(tape_present()->count, 7u);
    tape_done();
}

// While taping, what a record cannot hold is fatal; the same calls pass untaped (the
// recording tests, which tape nothing, bind them freely).
TEST_F(TapeDevice, WhatARecordCannotHoldIsFatal) {
    // In this style the child process starts the test program afresh instead of carrying on from a
    // fork, which matters when the driver may have threads running. SetUp and the begin below
    // therefore run again in each child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    ASSERT_EQ(result(call("vkBeginCommandBuffer", {ptr(cb), ptr(&bi)})), VK_SUCCESS);
    VkDescriptorSet sets[5] = {set, set, set, set, set};
    uint32_t offsets[1] = {0};
    VkBuffer buffers[9] = {};
    VkDeviceSize starts[9] = {};
    uint8_t bytes[132] = {};
    struct {
        // A callable for each case, so that the call happens inside EXPECT_DEATH. The text is
        // matched as a pattern against what the child writes to stderr.
        std::function<void()> run;
        const char *line;
    } cases[] = {
        {[&] { call("vkCmdBindDescriptorSets", {ptr(cb), 0, ptr(layout), 0, 5, ptr(sets), 0, 0}); },
         "FATAL: 5 descriptor sets bound at once, 0 offsets"},
        {[&] { call("vkCmdBindDescriptorSets", {ptr(cb), 0, ptr(layout), 0, 1, ptr(sets), 1, ptr(offsets)}); },
         "FATAL: 1 descriptor sets bound at once, 1 offsets"},
        {[&] { call("vkCmdBindVertexBuffers", {ptr(cb), 0, 9, ptr(buffers), ptr(starts)}); },
         "FATAL: 9 vertex buffers bound at once"},
        {[&] { call("vkCmdPushConstants", {ptr(cb), ptr(layout), VK_SHADER_STAGE_FRAGMENT_BIT, 0, 132, ptr(bytes)}); },
         "FATAL: 132 bytes of push constants"},
    };
    // The process that dies is the child, so the loop goes on to the next case with its own
    // command buffer untouched.
    for (auto &c : cases) EXPECT_DEATH(c.run(), c.line);
}

// Objects the guest destroys while taping outlive the frames that may replay them.
TEST_F(TapeDevice, DestroyedObjectsWaitEightPresents) {
    VkBuffer b = VK_NULL_HANDLE;
    VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, 64, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT};
    ASSERT_EQ(result(call("vkCreateBuffer", {ptr(g_vk.dev), ptr(&bi), 0, ptr(&b)})), VK_SUCCESS);
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(g_vk.dev, b, &req);
    VkDeviceMemory mem = memory(req, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
    ASSERT_EQ(result(call("vkBindBufferMemory", {ptr(g_vk.dev), ptr(b), ptr(mem), 0})), VK_SUCCESS);
    // Taken first because objects from earlier may still be waiting. The buffer and its memory add
    // two.
    uint32_t before = tape_kept_count();
    call("vkDestroyBuffer", {ptr(g_vk.dev), ptr(b), 0});
    call("vkFreeMemory", {ptr(g_vk.dev), ptr(mem), 0});
    EXPECT_EQ(tape_kept_count(), before + 2);
    EXPECT_EQ(tape_ptr(b, 0), nullptr); // the guest's records go at once
    // Seven presents later both are still kept, and at eight they are released. The present number
    // is passed in, so no real frames are needed.
    tape_keep_sweep_at(renderer_present_count() + 7);
    EXPECT_EQ(tape_kept_count(), before + 2);
    tape_keep_sweep_at(renderer_present_count() + 8);
    // Zero and not the earlier count, since whatever was waiting before is at least as old and
    // goes in the same sweep.
    EXPECT_EQ(tape_kept_count(), 0u);
    EXPECT_FALSE(tape_keep(VK_OBJECT_TYPE_IMAGE, 0x1234)); // images wait on the late list
    // A null handle is turned down as well, as there is no object to hold back.
    EXPECT_FALSE(tape_keep(VK_OBJECT_TYPE_BUFFER, 0));
}

} // namespace
