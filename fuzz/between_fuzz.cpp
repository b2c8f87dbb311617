// Frame generation's reading over any guest data: the input's first part is a tape of
// records (16 bytes each, kinds and arguments taken from the bytes, offsets unchecked),
// the rest is at once the tape's blob (snapshots with any counts and descriptors) and
// the contents of the one mapped guest buffer that every descriptor, vertex and index
// binding can name. Each input is analysed twice, so the second frame is matched.
#include "vk/between.h"
#include "vk/guest_map.h"

#include "bytes.h"
#include "log.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint64_t kBuffer = 0x4000, kMemory = 0x4001, kPipelines = 0x4100;
constexpr size_t kRecord = 16;

GuestMemory *g_memory;
std::vector<uint8_t> g_data;

void set_up() {
    log_quiet(true);
    g_memory = static_cast<GuestMemory *>(vk_guest_record_new(GUEST_KIND_MEMORY, sizeof(GuestMemory)));
    vk_guest_put_record(kMemory, g_memory);
    auto *b = static_cast<GuestBuffer *>(vk_guest_record_new(GUEST_KIND_BUFFER, sizeof(GuestBuffer)));
    b->memory = (VkDeviceMemory)kMemory;
    vk_guest_put_record(kBuffer, b);
    for (uint32_t p = 0; p < 2; p++) {
        auto *g = static_cast<GuestPipeline *>(vk_guest_record_new(GUEST_KIND_PIPELINE, sizeof(GuestPipeline)));
        g->set_count = 4;
        g->attr_format = VK_FORMAT_R32G32B32_SFLOAT;
        g->attr_stride = 12;
        g->attr_binding = p * 3;
        g->attr_offset = p * 4;
        vk_guest_put_record(kPipelines + p, g);
    }
    between_stream((VkBuffer)kBuffer);
}

TapeOp record(const uint8_t *b, const uint8_t *data, size_t data_size) {
    TapeOp op;
    memset(&op, 0, sizeof op);
    op.kind = b[0] % 13;
    switch (op.kind) {
    case TAPE_BEGIN_RENDER_PASS:
        op.pass.info.renderArea.extent.width = rd_le16(b + 1);
        break;
    case TAPE_BIND_PIPELINE:
        op.pipeline.pipeline = (VkPipeline)(kPipelines + b[1] % 3); // the third is unknown
        break;
    case TAPE_BIND_DESCRIPTOR_SETS:
        op.sets.first = b[1] % 6;
        op.sets.count = b[2] % 5;
        for (int j = 0; j < 4; j++) op.sets.snapshot[j] = b[3 + j] ? 16 + rd_le16(b + 3 + j * 2) % 4096 : 0;
        break;
    case TAPE_BIND_VERTEX_BUFFERS:
        op.vertex.first = b[1] % 20;
        op.vertex.count = b[2] % 9;
        for (int j = 0; j < 8; j++) {
            op.vertex.buffers[j] = (VkBuffer)kBuffer;
            op.vertex.offsets[j] = rd_le16(b + 3) + (uint64_t)j * b[5];
        }
        break;
    case TAPE_BIND_INDEX_BUFFER:
        op.index.buffer = (VkBuffer)kBuffer;
        op.index.offset = b[1] & 0x80 ? ~0ull - b[2] : rd_le16(b + 2);
        op.index.type = b[4] & 1 ? VK_INDEX_TYPE_UINT32 : VK_INDEX_TYPE_UINT16;
        break;
    case TAPE_PUSH_CONSTANTS:
        op.push.offset = b[1];
        op.push.size = b[2] % 129;
        if (data_size) memcpy(op.push.bytes, data, data_size < op.push.size ? data_size : op.push.size);
        break;
    case TAPE_DRAW:
    case TAPE_DRAW_INDEXED:
        op.draw.count = rd_le16(b + 1);
        op.draw.instances = b[3] % 3;
        op.draw.first = rd_le16(b + 4);
        op.draw.vertex_offset = b[6] % 2;
        break;
    default:
        break;
    }
    return op;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = (set_up(), true);
    (void)ready;
    if (size < 2) return 0;
    size_t records = data[0] % 64;
    size_t head = 1 + records * kRecord;
    if (head > size) return 0;
    const uint8_t *rest = data + head;
    size_t rest_size = size - head;
    // The blob's first 16 bytes are never a snapshot.
    g_data.assign(16, 0);
    g_data.insert(g_data.end(), rest, rest + rest_size);
    g_memory->ptr = g_data.data();
    g_memory->size = g_data.size();
    std::vector<TapeOp> ops;
    for (size_t i = 0; i < records; i++) ops.push_back(record(data + 1 + i * kRecord, rest, rest_size));
    FrameTape tape = {};
    tape.ops = ops.data();
    tape.count = tape.capacity = (uint32_t)ops.size();
    tape.blob = g_data.data();
    tape.used = tape.room = (uint32_t)g_data.size();
    // No phases: the analysis runs whole, and the drawing, which needs a device, returns
    // before it draws.
    between_forget();
    between_frame(&tape, VK_FORMAT_B8G8R8A8_UNORM, nullptr, 0, nullptr);
    between_frame(&tape, VK_FORMAT_B8G8R8A8_UNORM, nullptr, 0, nullptr);
    return 0;
}
