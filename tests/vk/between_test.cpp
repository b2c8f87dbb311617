// Frame generation without a device: the rate, matching, the camera's votes, cuts,
// previous positions, the reader's limits over guest buffers made of host memory, the
// key table's bound, and the matrix interpolation.
#include "vk/between.h"
#include "vk/device.h"
#include "vk/guest_map.h"
#include "vk/present.h"

#include "image_info.h"
#include "log.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

namespace {

// ---- Lists built by hand ----------------------------------------------------------------------

// Owns the draws of one list and the blocks they point at.
struct Frame {
    std::vector<DrawRec> draws;
    std::deque<std::vector<float>> blocks; // stable addresses
    std::vector<uint32_t> words = std::vector<uint32_t>(1 << 16);
    DrawList list = {};

    const float *block(const float m[12]) {
        blocks.emplace_back(64, 0.0f);
        memcpy(blocks.back().data(), m, 12 * sizeof(float));
        return blocks.back().data();
    }
    DrawRec &add(uint64_t key, bool world = true) {
        DrawRec d = {};
        d.key = d.key2 = key;
        d.world = world;
        d.match = -1;
        draws.push_back(d);
        return draws.back();
    }
    DrawRec &add(uint64_t key, const float m[12], bool world = true) {
        DrawRec &d = add(key, world);
        d.blocks = 1;
        d.block[0] = block(m);
        return d;
    }
    DrawList *done() {
        list.draws = draws.data();
        list.count = list.room = (uint32_t)draws.size();
        list.words = words.data();
        list.words_room = words.size();
        return &list;
    }
};

void translation(float m[12], float x, float y, float z) {
    const float id[12] = {1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z};
    memcpy(m, id, sizeof id);
}

// A turn about the y axis by `degrees`, then a move.
void turn_y(float m[12], double degrees, float x = 0, float y = 0, float z = 0) {
    double a = degrees * M_PI / 180;
    const float r[12] = {(float)cos(a), 0, (float)sin(a), x, 0, 1, 0, y, -(float)sin(a), 0, (float)cos(a), z};
    memcpy(m, r, sizeof r);
}

// ---- Switch and rate --------------------------------------------------------------------------

TEST(BetweenRate, RulesOfTheRateAndTheSwitch) {
    struct {
        int64_t fps;
        int32_t frame_rate;
        unsigned speed;
        int32_t rate;
        bool on;
    } cases[] = {
        {0, 60, 1, 60, false},   {0, 61, 1, 61, true},    {1000, 60, 1, 480, true}, {30, 240, 1, 60, false},
        {0, 120, 2, 120, false}, {0, 120, 0, 120, false}, {-5, 144, 1, 144, true},  {0, 10, 1, 60, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.fps << " / " << c.frame_rate << " at speed " << c.speed);
        EXPECT_EQ(between_rate_of(c.fps, c.frame_rate), c.rate);
        EXPECT_EQ(between_on_of(c.fps, c.frame_rate, c.speed), c.on);
    }
}

TEST(BetweenRate, FpsVariableOverridesTheSetting) {
    setenv("VXRECOMP_FPS", "30", 1);
    g_settings.frame_rate = 240;
    EXPECT_EQ(between_rate(), 60);
    EXPECT_FALSE(between_on());
}

// ---- Matching ----------------------------------------------------------------------------------

TEST(BetweenMatch, KthDrawOfAKeyMeetsTheKth) {
    Frame prev, cur;
    for (uint64_t k : {0xA, 0xB, 0xA, 0xC}) prev.add(k << 40);
    for (uint64_t k : {0xA, 0xA, 0xB, 0xA, 0xD}) cur.add(k << 40);
    DrawList *p = prev.done(), *c = cur.done();
    between_match_order(c, p);
    int32_t want[] = {0, 2, 1, -1, -1}; // a third A finds the chain used up; D was never drawn
    for (uint32_t i = 0; i < 5; i++) EXPECT_EQ(c->draws[i].match, want[i]) << i;
}

// Two draws of one key that swapped places: by order they cross, by cost they don't;
// a candidate too far away is refused unless it is its key's only draw.
TEST(BetweenMatch, ByCostTheNearestWinsAndFarOnesAreRefused) {
    float at0[12], at100[12], at900[12];
    translation(at0, 0, 0, -50);
    translation(at100, 100, 0, -50);
    translation(at900, 900, 0, -50);
    Frame prev, cur;
    prev.add(1ull << 40, at0);
    prev.add(1ull << 40, at100);
    prev.add(2ull << 40, at0);
    prev.add(3ull << 40, at0);
    prev.add(3ull << 40, at0);
    cur.add(1ull << 40, at100);
    cur.add(1ull << 40, at0);
    cur.add(2ull << 40, at900); // alone in its key: taken whatever the cost
    cur.add(3ull << 40, at900); // 900 apart, 2 candidates: refused
    DrawList *p = prev.done(), *c = cur.done();
    between_match_cost(c, p);
    EXPECT_EQ(c->draws[0].match, 1);
    EXPECT_EQ(c->draws[1].match, 0);
    EXPECT_EQ(c->draws[2].match, 2);
    EXPECT_EQ(c->draws[3].match, -1);
}

// Keys beyond the table's 4,096 slots, all starting at one slot: the filling and the
// lookups end, the dropped draws go unmatched with a log line.
TEST(BetweenMatch, MoreKeysThanTheTableHoldsEnds) {
    constexpr uint32_t kDraws = 5000;
    Frame prev, cur;
    for (uint32_t i = 0; i < kDraws; i++) {
        prev.add((7ull << 40) | i);
        cur.add((7ull << 40) | i);
    }
    DrawList *p = prev.done(), *c = cur.done();
    testing::internal::CaptureStderr();
    between_match_order(c, p);
    EXPECT_EQ(between_keys_dropped(), kDraws - 4096);
    uint32_t matched = 0;
    for (uint32_t i = 0; i < kDraws; i++)
        if (c->draws[i].match >= 0) {
            matched++;
            EXPECT_EQ(c->draws[i].match, (int32_t)i);
        }
    EXPECT_EQ(matched, 4096u);
    between_match_cost(c, p);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[between] more than 4096 kinds of draw in a frame: 904 draws of the last frame go unmatched"),
              std::string::npos)
        << log;
}

// ---- Camera and cuts ----------------------------------------------------------------------------

// `agree` objects seen through one camera turn of 5 degrees, and `others` whose
// motions differ each from every other.
void camera_frames(Frame &prev, Frame &cur, uint32_t agree, uint32_t others) {
    float camera[12];
    turn_y(camera, 5, 3, 0, -4);
    for (uint32_t i = 0; i < agree + others; i++) {
        float was[12], now[12];
        translation(was, (float)i * 10, 0, -100);
        if (i < agree) between_affine_mul(camera, was, now);
        else translation(now, (float)i * 10, (float)i * 40 + 40, -100);
        prev.add((uint64_t)(i + 1) << 40, was);
        cur.add((uint64_t)(i + 1) << 40, now).match = (int32_t)i;
    }
}

TEST(BetweenCamera, VotesDecideWhetherTheCameraIsKnown) {
    struct {
        uint32_t agree, others;
        bool known;
    } cases[] = {{2, 0, false}, {3, 21, true}, {3, 22, false}, {40, 100, true}, {0, 0, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.agree << " of " << c.agree + c.others);
        Frame prev, cur;
        camera_frames(prev, cur, c.agree, c.others);
        DrawList *p = prev.done(), *l = cur.done();
        between_camera(l, p);
        EXPECT_EQ(l->camera, c.known);
        if (c.known) {
            float want[12];
            turn_y(want, 5, 3, 0, -4);
            for (int j = 0; j < 12; j++) EXPECT_NEAR(l->d[j], want[j], 1e-4) << j;
        }
    }
}

// Draws sharing one matrix give one sample; a singular matrix of the last frame none.
TEST(BetweenCamera, SharedAndSingularMatricesGiveNoSamples) {
    Frame prev, cur;
    float was[12], now[12], flat[12] = {};
    translation(was, 0, 0, -100);
    translation(now, 5, 0, -100);
    const float *shared = cur.block(now);
    for (int i = 0; i < 3; i++) {
        prev.add(1ull << 40, was);
        DrawRec &d = cur.add(1ull << 40, now);
        d.block[0] = shared;
        d.match = i;
    }
    for (int i = 0; i < 3; i++) {
        prev.add(2ull << 40, flat);
        cur.add(2ull << 40, now).match = 3 + i;
    }
    DrawList *p = prev.done(), *l = cur.done();
    between_camera(l, p);
    EXPECT_FALSE(l->camera);
}

TEST(BetweenCut, MatchedShareAndCameraLimits) {
    struct {
        uint32_t world, matched;
        double degrees;
        float moved;
        bool cut;
    } cases[] = {
        {12, 0, 0, 0, false},   {13, 4, 0, 0, true},     {13, 5, 0, 0, false},   {1, 1, 19, 0, false},
        {1, 1, 20, 0, true},    {1, 1, 0, 2500, false},  {1, 1, 0, 2501, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.world << " draws, " << c.matched << " matched, turned " << c.degrees
                                        << ", moved " << c.moved);
        Frame cur;
        for (uint32_t i = 0; i < c.world; i++) cur.add(1).match = i < c.matched ? (int32_t)i : -1;
        cur.add(2, false); // a 2D draw counts for neither
        DrawList *l = cur.done();
        l->camera = c.degrees != 0 || c.moved != 0;
        turn_y(l->d, c.degrees, c.moved);
        between_cut(l);
        EXPECT_EQ(l->cut, c.cut);
    }
}

// A buffer is streamed when a matched draw finds its positions at a new offset of
// the same buffer; the list holds 8.
TEST(BetweenStreamed, NewOffsetsOfOneBufferAreStreamed) {
    Frame prev, cur;
    for (uint32_t i = 0; i < 12; i++) {
        DrawRec &p = prev.add(1);
        p.pos_buffer = (VkBuffer)(uintptr_t)(0x100 + i);
        p.pos_offset = 0;
        DrawRec &c = cur.add(1);
        c.pos_buffer = i == 1 ? (VkBuffer)0x999 : p.pos_buffer; // draw 1: another buffer
        c.pos_offset = i == 2 ? 0 : 48;                         // draw 2: the same place
        c.match = i == 3 ? -1 : (int32_t)i;                     // draw 3: unmatched
    }
    VkBuffer list[8] = {(VkBuffer)0x104};
    uint32_t count = 1;
    between_note_streamed(cur.done(), prev.done(), list, &count);
    ASSERT_EQ(count, 8u);
    uint64_t want[8] = {0x104, 0x100, 0x105, 0x106, 0x107, 0x108, 0x109, 0x10A};
    for (uint32_t i = 0; i < 8; i++) EXPECT_EQ((uint64_t)(uintptr_t)list[i], want[i]) << i;
}

// ---- Previous positions ------------------------------------------------------------------------

// A 2D draw's vertices a frame ago are its match's when none moved too far and the
// size held.
TEST(BetweenPositions, TwoDimensionalDrawsTakeTheirMatchsVertices) {
    struct {
        float shift, grow;
        bool taken;
    } cases[] = {{10, 1, true}, {59, 1, true}, {61, 1, false}, {0, 1.3f, true}, {0, 2, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "moved " << c.shift << ", grown " << c.grow);
        float was[12] = {0, 0, 0, 40, 0, 0, 40, 40, 0, 0, 40, 0}, now[12];
        for (int j = 0; j < 12; j++) now[j] = was[j] * c.grow + (j % 3 == 0 ? c.shift : 0);
        float id[12];
        translation(id, 0, 0, 0);
        Frame prev, cur;
        DrawRec &p = prev.add(1ull << 40, id, false);
        p.pos = was;
        p.vertex_count = 4;
        DrawRec &d = cur.add(1ull << 40, id, false);
        d.pos = now;
        d.vertex_count = 4;
        d.match = 0;
        DrawList *pl = prev.done(), *l = cur.done();
        between_prev_positions(l, pl);
        EXPECT_EQ(l->draws[0].prev_pos, c.taken ? was : nullptr);
    }
}

// Quads in view space meet the nearest old quad of their size; one with none near
// stands still in the world, its vertices taken back through the camera's motion.
TEST(BetweenPositions, ViewQuadsFindTheirOldQuads) {
    auto quad = [](float *v, float x, float size) {
        const float c[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
        for (int k = 0; k < 4; k++) {
            v[k * 3] = x + c[k][0] * size;
            v[k * 3 + 1] = c[k][1] * size;
            v[k * 3 + 2] = -100;
        }
    };
    float was[24], now[24], id[12];
    quad(was, 0, 20);
    quad(was + 12, 300, 20);
    quad(now, 500, 20);    // nothing within reach: stands still
    quad(now + 12, 310, 20); // the second old quad, 10 over
    translation(id, 0, 0, 0);
    Frame prev, cur;
    for (Frame *f : {&prev, &cur}) {
        DrawRec &d = f->add(1ull << 40, id);
        d.pos = f == &prev ? was : now;
        d.vertex_count = 8;
        d.quads = d.view = 1;
    }
    cur.draws[0].match = 0;
    DrawList *pl = prev.done(), *l = cur.done();
    l->camera = 1;
    translation(l->d, 2, 0, 0);
    translation(l->d_inv, -2, 0, 0);
    between_prev_positions(l, pl);
    const float *out = l->draws[0].prev_pos;
    ASSERT_NE(out, nullptr);
    EXPECT_FLOAT_EQ(out[0], 498); // 500 mapped back by the camera's 2
    EXPECT_FLOAT_EQ(out[12], 300);
    EXPECT_FLOAT_EQ(out[15], 320);
}

// ---- Reading guest data -------------------------------------------------------------------------

// Guest objects made of host memory: a buffer bound at `bind` into a memory mapped at
// `map` for `size` bytes.
struct GuestData {
    std::vector<uint8_t> bytes;
    uint64_t buffer, memory;

    GuestData(uint64_t handle, size_t size, uint64_t bind = 0, uint64_t map = 0) : bytes(size) {
        buffer = handle;
        memory = handle + 1;
        auto *m = static_cast<GuestMemory *>(vk_guest_record_new(GUEST_KIND_MEMORY, sizeof(GuestMemory)));
        m->ptr = bytes.data();
        m->offset = map;
        m->size = size;
        vk_guest_put_record(memory, m);
        auto *b = static_cast<GuestBuffer *>(vk_guest_record_new(GUEST_KIND_BUFFER, sizeof(GuestBuffer)));
        b->memory = (VkDeviceMemory)memory;
        b->offset = bind;
        vk_guest_put_record(buffer, b);
    }
    template <typename T> T *at(size_t offset) { return reinterpret_cast<T *>(bytes.data() + offset); }
};

void pipeline(uint64_t handle, uint32_t sets, uint32_t format = VK_FORMAT_R32G32B32_SFLOAT, uint32_t stride = 12) {
    auto *p = static_cast<GuestPipeline *>(vk_guest_record_new(GUEST_KIND_PIPELINE, sizeof(GuestPipeline)));
    p->set_count = sets;
    p->attr_format = format;
    p->attr_stride = stride;
    vk_guest_put_record(handle, p);
}

// A snapshot of one set in a blob: entries {binding, element, type, descriptor words}.
struct Entry {
    uint8_t binding, element, type;
    uint64_t a, b, c;
};
std::vector<uint8_t> blob_of(std::initializer_list<Entry> entries) {
    std::vector<uint8_t> blob(32 + 32 * entries.size());
    uint32_t n = (uint32_t)entries.size();
    memcpy(&blob[24], &n, 4);
    uint8_t *e = &blob[32];
    for (const Entry &x : entries) {
        e[0] = x.binding;
        e[1] = x.element;
        e[2] = x.type;
        memcpy(e + 8, &x.a, 8);
        memcpy(e + 16, &x.b, 8);
        memcpy(e + 24, &x.c, 8);
        e += 32;
    }
    return blob;
}

TEST(BetweenRead, PositionLimits) {
    GuestData idx(0x1000, 4 * 12001), pos(0x2000, 12 * 12001);
    pipeline(0x3000, 1);
    between_stream((VkBuffer)pos.buffer);
    struct {
        uint32_t count, instances, top;
        bool has;
    } cases[] = {
        {12000, 1, 11999, true}, {12001, 1, 100, false}, {6, 2, 3, false}, {6, 1, 12000, false}, {6, 1, 3, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " indices, " << c.instances << " instances, largest " << c.top);
        for (uint32_t i = 0; i < c.count; i++) idx.at<uint32_t>(0)[i] = i % 4;
        idx.at<uint32_t>(0)[c.count - 1] = c.top;
        DrawList *l = between_begin();
        between_read_pipeline(0x3000);
        uint64_t buffers[1] = {pos.buffer}, offsets[1] = {0};
        between_read_vertex_buffers(0, 1, buffers, offsets);
        between_read_index(idx.buffer, 0, VK_INDEX_TYPE_UINT32);
        BetweenDraw call = {1, c.count, c.instances, 0, 0, 0};
        between_read_draw(l, 0, &call);
        between_read_end(l);
        EXPECT_EQ(l->draws[0].pos != nullptr, c.has);
        if (c.has) {
            EXPECT_EQ(l->draws[0].vertex_count, c.top + 1);
            EXPECT_EQ(l->draws[0].quads, c.count == 6 && c.top == 3);
        }
    }
}

// Reads stop at the end of what the guest mapped, and at offsets below the mapping.
TEST(BetweenRead, GuestReadsStayInsideTheMapping) {
    GuestData idx(0x1100, 12), pos(0x1200, 4 * 12 - 4, 0, 0), ubo(0x1300, 512 + 256, 256, 512);
    pipeline(0x3100, 4);
    between_stream((VkBuffer)pos.buffer);
    uint16_t *ix = idx.at<uint16_t>(0);
    const uint16_t six[6] = {0, 1, 2, 0, 2, 3};
    memcpy(ix, six, sizeof six);
    // Binding 0 with 1024 bytes from buffer offset 256 (memory 512, where the mapping
    // starts): 768 are mapped. Binding 1 from buffer offset 0 lies before it.
    std::vector<uint8_t> blob = blob_of({{0, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, ubo.buffer, 256, 1024},
                                         {1, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, ubo.buffer, 0, 64},
                                         {2, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, ubo.buffer, 256, 64}});
    DrawList *l = between_begin();
    between_read_pipeline(0x3100);
    uint64_t buffers[1] = {pos.buffer}, offsets[1] = {0};
    between_read_vertex_buffers(0, 1, buffers, offsets);
    between_read_index(idx.buffer, 0, VK_INDEX_TYPE_UINT16);
    uint32_t set3[1] = {16};
    between_read_sets(3, 1, set3, blob.data(), blob.size());
    BetweenDraw call = {1, 6, 1, 0, 0, 0};
    between_read_draw(l, 0, &call);
    // A snapshot offset past the blob's end is no snapshot.
    uint32_t bad[1] = {(uint32_t)blob.size() - 8};
    between_read_sets(3, 1, bad, blob.data(), blob.size());
    between_read_draw(l, 1, &call);
    between_read_end(l);
    const DrawRec &d = l->draws[0];
    EXPECT_EQ(d.pos, nullptr); // 4 vertices need 48 bytes, 44 are mapped
    EXPECT_EQ(d.blocks, 0);
    EXPECT_EQ(d.normal_blocks, 0);
    EXPECT_EQ(d.dual_blocks, 1);
    EXPECT_EQ(d.dual_words, 16u);
    EXPECT_EQ(l->draws[1].dual_blocks, 0);
}

// Keys: the same pipeline, pass and textures give the same key in every frame; shared
// uniform bytes are copied once; the projection decides world and view.
TEST(BetweenRead, KeysCopiesAndTheProjection) {
    GuestData ubo(0x1400, 1024);
    float *m = ubo.at<float>(0);
    const float id[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    memcpy(m, id, sizeof id);
    pipeline(0x3200, 4, 0, 0);
    std::vector<uint8_t> blob = blob_of({{0, 0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 9, 0x5000, 0},
                                         {0, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, ubo.buffer, 0, 256}});
    std::vector<uint8_t> other = blob_of({{0, 0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 9, 0x5001, 0}});
    float perspective[16] = {};
    perspective[11] = -1;
    uint64_t keys[2][3];
    const float *blocks[3];
    uint8_t world[3], view[3];
    for (int frame = 0; frame < 2; frame++) {
        DrawList *l = between_begin();
        between_read_pass(1280);
        between_read_pipeline(0x3200);
        uint32_t sets[4] = {16, 0, 0, 16};
        between_read_sets(0, 4, sets, blob.data(), blob.size());
        between_read_push(48, 64, perspective);
        BetweenDraw call = {0, 6, 1, 0, 0, 0};
        between_read_draw(l, 0, &call);
        between_read_push(48 + 60, 4, &perspective[11]); // element 15 set: 2D
        between_read_draw(l, 1, &call);
        uint32_t others[1] = {16};
        between_read_sets(0, 1, others, other.data(), other.size());
        between_read_draw(l, 2, &call);
        between_read_end(l);
        for (int i = 0; i < 3; i++) {
            keys[frame][i] = l->draws[i].key;
            blocks[i] = l->draws[i].block[0];
            world[i] = l->draws[i].world;
            view[i] = l->draws[i].view;
        }
    }
    EXPECT_EQ(keys[0][0], keys[1][0]);
    EXPECT_EQ(keys[0][0], keys[0][1]);
    EXPECT_NE(keys[0][0], keys[0][2]);
    ASSERT_NE(blocks[0], nullptr);
    EXPECT_EQ(blocks[0], blocks[1]);
    EXPECT_EQ(world[0], 1);
    EXPECT_EQ(view[0], 1);
    EXPECT_EQ(world[1], 0);
    EXPECT_EQ(view[1], 0);
}

// ---- The tape's walk ----------------------------------------------------------------------------

// A frame's tape built by hand: a pass, a pipeline, set 3 with a transform block, a
// perspective projection, two indexed draws and one plain one among records that
// change nothing.
struct TapeFrame {
    std::vector<TapeOp> ops;
    std::vector<uint8_t> blob = std::vector<uint8_t>(16);
    FrameTape tape = {};

    TapeOp &op(uint32_t kind) {
        ops.emplace_back();
        memset(&ops.back(), 0, sizeof(TapeOp));
        ops.back().kind = kind;
        return ops.back();
    }
    uint32_t snapshot(std::initializer_list<SetEntry> entries) {
        uint32_t at = (uint32_t)blob.size();
        SetSnapshot head = {};
        head.count = (uint32_t)entries.size();
        blob.resize(at + sizeof head + entries.size() * sizeof(SetEntry));
        memcpy(&blob[at], &head, sizeof head);
        memcpy(&blob[at + sizeof head], entries.begin(), entries.size() * sizeof(SetEntry));
        return at;
    }
    const FrameTape *done() {
        tape.ops = ops.data();
        tape.count = tape.capacity = (uint32_t)ops.size();
        tape.blob = blob.data();
        tape.used = tape.room = (uint32_t)blob.size();
        return &tape;
    }
};

TEST(BetweenFrame, TheTapesDrawsAreReadAndMatched) {
    GuestData ubo(0x1500, 512);
    const float mv[12] = {1, 0, 0, 5, 0, 1, 0, 0, 0, 0, 1, -40};
    memcpy(ubo.at<float>(0), mv, sizeof mv);
    pipeline(0x3400, 4);
    TapeFrame t;
    SetEntry block = {};
    block.type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    block.descriptor.buffer = {(VkBuffer)ubo.buffer, 0, 256};
    uint32_t set3 = t.snapshot({block});
    t.op(TAPE_BEGIN_RENDER_PASS).pass.info.renderArea.extent.width = 1280;
    t.op(TAPE_BIND_PIPELINE).pipeline.pipeline = (VkPipeline)0x3400;
    TapeOp &sets = t.op(TAPE_BIND_DESCRIPTOR_SETS);
    sets.sets = {3, 1, {set3}};
    TapeOp &push = t.op(TAPE_PUSH_CONSTANTS);
    float perspective[16] = {};
    perspective[11] = -1;
    push.push.offset = 48;
    push.push.size = 64;
    memcpy(push.push.bytes, perspective, 64);
    t.op(TAPE_SET_VIEWPORT).viewport = {0, 0, 1280, 720, 0, 1};
    for (uint32_t kind : {TAPE_DRAW_INDEXED, TAPE_DRAW_INDEXED, TAPE_DRAW}) {
        TapeOp &d = t.op(kind);
        d.draw.count = 6;
        d.draw.instances = 1;
    }
    // A snapshot offset past the blob binds no set.
    TapeOp &bad = t.op(TAPE_BIND_DESCRIPTOR_SETS);
    bad.sets = {3, 1, {(uint32_t)t.blob.size()}};
    TapeOp &last = t.op(TAPE_DRAW);
    last.draw.count = 3;
    last.draw.instances = 1;
    const FrameTape *tape = t.done();
    // No phases: the analysis runs whole, and the drawing (its own tests, on the device)
    // draws nothing.
    for (int frame = 0; frame < 2; frame++) between_frame(tape, VK_FORMAT_B8G8R8A8_UNORM, nullptr, 0, nullptr);
    const DrawList *l = between_current();
    ASSERT_EQ(l->count, 4u);
    uint32_t want_ops[4] = {5, 6, 7, 9};
    for (uint32_t i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(l->draws[i].op, want_ops[i]);
        EXPECT_EQ(l->draws[i].match, (int32_t)i);
        EXPECT_TRUE(l->draws[i].world);
        EXPECT_EQ(l->draws[i].blocks, i < 3 ? 1 : 0);
    }
    EXPECT_EQ(l->draws[0].key, l->draws[1].key);
    EXPECT_NE(l->draws[0].key, l->draws[2].key); // another kind
    EXPECT_EQ(l->draws[0].key2, l->draws[2].key2);
    EXPECT_FLOAT_EQ(l->draws[0].block[0][11], -40);
    EXPECT_TRUE(between_drawable());
}

// ---- Forgetting --------------------------------------------------------------------------------

TEST(BetweenFrame, AfterForgettingTheNextFrameHasNoPictures) {
    pipeline(0x3300, 1);
    auto frame = [] {
        DrawList *l = between_begin();
        between_read_pipeline(0x3300);
        BetweenDraw call = {0, 3, 1, 0, 0, 0};
        between_read_draw(l, 0, &call);
        between_finish(l);
        return between_drawable();
    };
    EXPECT_FALSE(frame()); // the first frame has no last one
    EXPECT_TRUE(frame());
    between_forget();
    EXPECT_FALSE(frame());
    EXPECT_TRUE(frame());
}

// ---- Logs ------------------------------------------------------------------------------------------

// Frame 1 (the first present): a cut of 13 unmatched draws in the world, the draw
// lines of the logged frame, and the details of its 2D draw.
TEST(BetweenLog, CutsAndDrawDetails) {
    setenv("VXRECOMP_LOG_BETWEEN", "1", 1);
    setenv("VXRECOMP_LOG_BETWEEN_N", "1", 1);
    GuestData ubo(0x1600, 256);
    const float mv[12] = {2, 0, 0, 7, 0, 2, 0, 8, 0, 0, 2, 9};
    memcpy(ubo.at<float>(0), mv, sizeof mv);
    pipeline(0x3500, 4);
    std::vector<uint8_t> blob = blob_of({{0, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, ubo.buffer, 0, 256}});
    float perspective[16] = {};
    perspective[11] = -1;
    testing::internal::CaptureStderr();
    DrawList *l = between_begin();
    between_read_pipeline(0x3500);
    between_read_push(48, 64, perspective);
    BetweenDraw call = {0, 6, 1, 0, 0, 0};
    for (uint32_t i = 0; i < 13; i++) between_read_draw(l, i, &call);
    perspective[15] = 1;
    between_read_push(48, 64, perspective);
    uint32_t sets[4] = {0, 0, 0, 16};
    between_read_sets(0, 4, sets, blob.data(), blob.size());
    between_read_draw(l, 13, &call);
    between_finish(l);
    std::string log = testing::internal::GetCapturedStderr();
    for (const char *line : {
             "[between] frame 1: a cut (14 draws, camera 0: turned 1.000, moved 0)\n",
             "[between] 0: no matrices, 6 vertices\n",
             "[between] 13 <- -1: 6 vertices, 2D, np 1, key ",
             ", -1.0 apart; at 7.0 8.0 9.0 size 2.00, was 0.0 0.0 0.0 size 0.00; light 0 nrm 0 dtx 0\n",
             "[between] 1 #13 <- -1: m0 2.000 0.000 0.000 7.0 / 0.000 2.000 0.000 8.0; was 0.000 0.000 0.000 / ",
         })
        EXPECT_NE(log.find(line), std::string::npos) << line << "\nin\n" << log;
}

// ---- Late list ----------------------------------------------------------------------------------

// The shadows of a destroyed image, view and framebuffer wait 7 presents and go at
// the 8th; the records no longer name them.
TEST(BetweenLate, ShadowsGoAtTheEighthPresent) {
    ASSERT_TRUE(vk_headless_init()) << "no Vulkan device (mesa-vulkan-drivers)";
    VkImageCreateInfo ci = image_info_2d(VK_FORMAT_R8G8B8A8_UNORM, 16, 16, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    VkImage shadow;
    ASSERT_EQ(vkCreateImage(g_vk.dev, &ci, nullptr, &shadow), VK_SUCCESS);
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(g_vk.dev, shadow, &req);
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size,
                               (uint32_t)vk_mem_type(req.memoryTypeBits, 0, 0)};
    VkDeviceMemory mem;
    ASSERT_EQ(vkAllocateMemory(g_vk.dev, &ai, nullptr, &mem), VK_SUCCESS);
    ASSERT_EQ(vkBindImageMemory(g_vk.dev, shadow, mem, 0), VK_SUCCESS);
    VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = shadow;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = ci.format;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view;
    ASSERT_EQ(vkCreateImageView(g_vk.dev, &vi, nullptr, &view), VK_SUCCESS);
    GuestImage image = {};
    image.shadow = shadow;
    image.shadow_mem = mem;
    GuestImageView v = {};
    v.shadow = view;
    GuestFramebuffer fb = {}; // no shadow: nothing to add
    uint32_t before = between_late_count();
    between_view_gone(&v);
    between_image_gone(&image);
    between_framebuffer_gone(&fb);
    EXPECT_EQ(between_late_count(), before + 2);
    EXPECT_EQ(image.shadow, VK_NULL_HANDLE);
    EXPECT_EQ(image.shadow_mem, VK_NULL_HANDLE);
    EXPECT_EQ(v.shadow, VK_NULL_HANDLE);
    uint64_t at = renderer_present_count();
    between_sweep_at(at + 7);
    EXPECT_EQ(between_late_count(), before + 2);
    between_sweep_at(at + 8);
    EXPECT_EQ(between_late_count(), before);
}

// ---- Interpolation --------------------------------------------------------------------------------

// A matrix turned by 60 degrees about z: halfway each column is as long as the lerp
// of the lengths, where a straight lerp would shrink it to 0.866 of that.
TEST(BetweenLerp, ColumnsKeepTheirLength) {
    double a = 60 * M_PI / 180;
    for (float grow : {1.0f, 2.0f}) {
        float b[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
        float c[12] = {grow * (float)cos(a), -grow * (float)sin(a), 0, 10, grow * (float)sin(a), grow * (float)cos(a),
                       0, 0, 0, 0, grow, 0};
        float out[12];
        between_lerp_matrix(c, b, 0.5f, out);
        for (int col = 0; col < 3; col++) {
            float len = std::sqrt(out[col] * out[col] + out[4 + col] * out[4 + col] + out[8 + col] * out[8 + col]);
            EXPECT_NEAR(len, (1 + grow) / 2, 1e-5) << "column " << col << " grown " << grow;
        }
        if (grow == 1) {
            EXPECT_NEAR(std::atan2(out[4], out[0]) * 180 / M_PI, 30, 1e-3);
        }
        EXPECT_FLOAT_EQ(out[3], 5);
    }
}

TEST(BetweenLerp, QuarterTurnKeepsItsRotation) {
    float b[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    float c[12] = {0, -1, 0, 40, 1, 0, 0, 20, 0, 0, 1, 0};
    float out[12];
    between_lerp_matrix(c, b, 0.5f, out);
    for (int j : {0, 1, 2, 4, 5, 6, 8, 9, 10}) EXPECT_FLOAT_EQ(out[j], c[j]) << j;
    EXPECT_FLOAT_EQ(out[3], 20);
    EXPECT_FLOAT_EQ(out[7], 10);
}

TEST(BetweenLerp, WrappedTextureScrollIsNotInterpolated) {
    struct {
        float was, now;
        bool lerped;
    } cases[] = {{0.95f, 0.05f, false}, {0.5f, 0.55f, true}, {10, 11.9f, true}, {10, 13.5f, false}};
    for (const auto &c : cases) {
        float prev[12] = {1, 0, 0, c.was, 0, 1, 0, 0, 0, 0, 1, 0}, cur[12] = {1, 0, 0, c.now, 0, 1, 0, 0, 0, 0, 1, 0};
        float out[12];
        EXPECT_EQ(between_lerp_texture(cur, prev, 0.5f, out), c.lerped) << c.was << " to " << c.now;
        EXPECT_FLOAT_EQ(out[3], c.lerped ? (c.was + c.now) / 2 : c.now);
    }
}

TEST(BetweenLerp, AffineInverse) {
    float m[12], inv[12], both[12];
    turn_y(m, 33, 4, -7, 12);
    m[5] = 3; // not a pure rotation
    ASSERT_TRUE(between_affine_inverse(m, inv));
    between_affine_mul(m, inv, both);
    const float id[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    for (int j = 0; j < 12; j++) EXPECT_NEAR(both[j], id[j], 1e-5) << j;
    float flat[12] = {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(between_affine_inverse(flat, inv));
}

} // namespace
