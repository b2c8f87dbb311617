// The analysis of one game frame (reading its draws from guest data, matching them with
// the last frame's, the camera's votes, the cut, matching by cost, previous positions)
// at 500, 2,000 and 5,000 draws of a fixed synthetic scene. Target: below 2 ms at 5,000.
//
// The scene: textured quads (DrawIndexed, 6 indices, 1 instance) under a perspective
// projection, 8 pipelines, 500 distinct textures (so 500 or more distinct keys), each
// quad with its own 256-byte transform block (a texture's pipeline fixed, so the keys
// are the 500 textures) in a mapped uniform buffer; every tenth
// quad is a view-space particle whose 4 positions are written at a new offset of a
// streamed vertex buffer each frame. The camera turns 0.5 degrees and moves 2 units a
// frame, frames alternating between two camera places.
#include "vk/between.h"
#include "vk/guest_map.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kTextures = 500;
constexpr uint32_t kPipelines = 8;
constexpr uint64_t kUniform = 0x7100000, kVertices = 0x7200000, kIndices = 0x7300000;
constexpr uint64_t kPipeline = 0x7400000, kStatic = 0x7500000;

struct Mapped {
    std::vector<uint8_t> bytes;
    void make(uint64_t buffer, size_t size) {
        bytes.assign(size, 0);
        auto *m = static_cast<GuestMemory *>(vk_guest_record_new(GUEST_KIND_MEMORY, sizeof(GuestMemory)));
        m->ptr = bytes.data();
        m->size = size;
        vk_guest_put_record(buffer + 1, m);
        auto *b = static_cast<GuestBuffer *>(vk_guest_record_new(GUEST_KIND_BUFFER, sizeof(GuestBuffer)));
        b->memory = (VkDeviceMemory)(buffer + 1);
        vk_guest_put_record(buffer, b);
    }
};

struct Scene {
    uint32_t draws = 0;
    Mapped uniforms[2], vertices, indices;
    std::vector<uint8_t> blob;
    std::vector<uint32_t> set0, set3[2];
    float projection[16] = {};

    // One snapshot of one entry; returns its offset.
    uint32_t snapshot(uint8_t binding, uint8_t type, uint64_t a, uint64_t b, uint64_t c) {
        uint32_t at = (uint32_t)blob.size();
        blob.resize(at + 48);
        uint32_t one = 1;
        memcpy(&blob[at + 8], &one, 4);
        uint8_t *e = &blob[at + 16];
        e[0] = binding;
        e[2] = type;
        memcpy(e + 8, &a, 8);
        memcpy(e + 16, &b, 8);
        memcpy(e + 24, &c, 8);
        return at;
    }

    void make(uint32_t n) {
        draws = n;
        blob.assign(16, 0);
        for (int f = 0; f < 2; f++) uniforms[f].make(kUniform + f * 0x10000, (size_t)n * 256);
        vertices.make(kVertices, (size_t)n * 48 * 2);
        indices.make(kIndices, 12);
        const uint16_t quad[6] = {0, 1, 2, 0, 2, 3};
        memcpy(indices.bytes.data(), quad, sizeof quad);
        for (uint32_t p = 0; p < kPipelines; p++) {
            auto *g = static_cast<GuestPipeline *>(vk_guest_record_new(GUEST_KIND_PIPELINE, sizeof(GuestPipeline)));
            g->set_count = 4;
            g->attr_format = VK_FORMAT_R32G32B32_SFLOAT;
            g->attr_stride = 12;
            vk_guest_put_record(kPipeline + p, g);
        }
        projection[0] = projection[5] = 1;
        projection[10] = projection[14] = -1;
        projection[11] = -0.2f;
        for (uint32_t i = 0; i < n; i++) {
            set0.push_back(snapshot(0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, 0x9000 + i % kTextures, 1));
            for (int f = 0; f < 2; f++)
                set3[f].push_back(
                    snapshot(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, kUniform + f * 0x10000, (uint64_t)i * 256, 256));
        }
        for (int f = 0; f < 2; f++) {
            double a = f * 0.5 * M_PI / 180, c = cos(a), s = sin(a);
            for (uint32_t i = 0; i < n; i++) {
                float *m = reinterpret_cast<float *>(uniforms[f].bytes.data() + (size_t)i * 256);
                float x = (float)(i % 100) * 30 - 1500, z = -200 - (float)(i / 100) * 30;
                bool particle = i % 10 == 0;
                const float mv[12] = {(float)c, 0, (float)s, (float)(c * x + s * z) + f * 2, 0, 1, 0, 0,
                                      (float)-s, 0, (float)c, (float)(-s * x + c * z)};
                const float id[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
                memcpy(m, particle ? id : mv, sizeof mv);
                if (particle) {
                    float *v = reinterpret_cast<float *>(vertices.bytes.data() + ((size_t)i * 2 + f) * 48);
                    const float corner[4][2] = {{0, 0}, {4, 0}, {4, 4}, {0, 4}};
                    for (int k = 0; k < 4; k++) {
                        v[k * 3] = mv[3] + corner[k][0];
                        v[k * 3 + 1] = corner[k][1];
                        v[k * 3 + 2] = mv[11];
                    }
                }
            }
        }
    }

    void frame(int f) {
        DrawList *l = between_begin();
        between_read_pass(1920);
        between_read_index(kIndices, 0, VK_INDEX_TYPE_UINT16);
        between_read_push(48, 64, projection);
        for (uint32_t i = 0; i < draws; i++) {
            // The texture decides the pipeline too: 500 keys, one for each texture.
            uint64_t pipe = kPipeline + (i % kTextures) * kPipelines / kTextures;
            if (i == 0 || pipe != kPipeline + ((i - 1) % kTextures) * kPipelines / kTextures) between_read_pipeline(pipe);
            uint32_t sets[4] = {set0[i], 0, 0, set3[f][i]};
            between_read_sets(0, 4, sets, blob.data(), blob.size());
            bool particle = i % 10 == 0;
            uint64_t buffer = particle ? kVertices : kStatic, offset = particle ? ((uint64_t)i * 2 + f) * 48 : i * 48;
            between_read_vertex_buffers(0, 1, &buffer, &offset);
            BetweenDraw call = {1, 6, 1, 0, 0, 0};
            between_read_draw(l, i, &call);
        }
        between_finish(l);
    }
};

void BM_BetweenAnalysis(benchmark::State &state) {
    static Scene scenes[3];
    Scene &s = scenes[state.range(0) == 500 ? 0 : state.range(0) == 2000 ? 1 : 2];
    if (!s.draws) s.make((uint32_t)state.range(0));
    between_forget();
    for (int f = 0; f < 4; f++) s.frame(f & 1); // the streamed buffer is found, positions flow
    int f = 0;
    for (auto _ : state) {
        s.frame(f);
        f ^= 1;
    }
    const DrawList *l = between_current();
    uint32_t matched = 0, moving = 0;
    for (uint32_t i = 0; i < l->count; i++) {
        matched += l->draws[i].match >= 0;
        moving += l->draws[i].prev_pos != nullptr;
    }
    state.counters["matched"] = matched;
    state.counters["moving"] = moving;
    state.counters["camera"] = l->camera;
    state.counters["cut"] = l->cut;
}
BENCHMARK(BM_BetweenAnalysis)->Arg(500)->Arg(2000)->Arg(5000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
