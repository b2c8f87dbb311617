// Reading the frame tape's dump files (build/tape_N.bin) as their format says, and a
// folder of a test's own with build/ in it, where the dump writes.
#pragma once

#include "bytes.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

// Reads the dump's records as the format says.
struct DumpReader {
    std::string b;
    size_t at = 0;
    bool more() const { return at < b.size(); }
    bool fits(size_t n) const { return at + n <= b.size(); }
    std::string tag() { return fits(4) ? b.substr((at += 4) - 4, 4) : ""; }
    uint32_t u32() { return fits(4) ? rd_le32(b.data() + (at += 4) - 4) : 0; }
    uint64_t u64() { return fits(8) ? rd_le64(b.data() + (at += 8) - 8) : 0; }
    float f32() {
        uint32_t w = u32();
        float f;
        memcpy(&f, &w, 4);
        return f;
    }
    std::string bytes(size_t n) { return fits(n) ? b.substr((at += n) - n, n) : ""; }
};

struct DumpedDraw {
    uint32_t pass, counts[5], bindings, indexed;
    uint64_t target, pipeline, index_buffer, index_offset;
    float viewport[6];
    std::string push;
    std::vector<std::pair<uint64_t, std::string>> vertex; // buffer, 256 bytes
    // Per slot and binding: type and per entry a view, or a buffer's bytes.
    struct Binding {
        uint32_t type = 0;
        std::vector<uint64_t> views;
        std::vector<std::string> contents;
    } sets[4][4];
};

inline bool read_draw(DumpReader &r, DumpedDraw &d) {
    d.pass = r.u32();
    d.target = r.u64();
    d.pipeline = r.u64();
    for (uint32_t &c : d.counts) c = r.u32();
    for (float &v : d.viewport) v = r.f32();
    d.push = r.bytes(256);
    d.bindings = r.u32();
    d.indexed = r.u32();
    for (uint32_t i = 0; i < d.bindings && r.fits(272); i++) {
        uint64_t buffer = r.u64();
        r.u64();
        d.vertex.push_back({buffer, r.bytes(256)});
    }
    d.index_buffer = r.u64();
    d.index_offset = r.u64();
    for (auto &slot : d.sets)
        for (auto &binding : slot) {
            binding.type = r.u32();
            uint32_t n = r.u32();
            for (uint32_t e = 0; e < n && r.more(); e++) {
                if (binding.type <= 3 || binding.type == VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT) {
                    binding.views.push_back(r.u64());
                    continue;
                }
                r.u64();
                r.u64();
                binding.contents.push_back(r.bytes(r.u32()));
            }
        }
    return r.fits(0);
}

// In a folder of its own, with build/ in it: the dump writes to build/.
struct InTempFolder {
    TempDir dir;
    char old[4096] = {};
    InTempFolder() {
        write_file(dir / "build/.keep", "");
        EXPECT_NE(getcwd(old, sizeof old), nullptr);
        EXPECT_EQ(chdir(dir.path().c_str()), 0);
    }
    ~InTempFolder() { EXPECT_EQ(chdir(old), 0); }
};

