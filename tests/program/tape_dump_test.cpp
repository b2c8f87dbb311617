// The demo title played with VXRECOMP_TAPE_DUMP: the frames in the range, and only
// those, are written to build/ in the data root, and their draw records parse into
// the demo's own frame (four quadrants, the thin quad, the square, which moves 8
// pixels a frame, and the world's square: indexed, under a perspective projection, its
// transform block at set 3 moving it 100 pixels a frame).
#include "demo_root.h"
#include "tape_dump.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace {

TEST(TapeDumpOfTheDemo, FramesInTheRangeAreWrittenAndParse) {
    TempDir root;
    ProgramRun run = run_on_demo(root, {"--play"}, {"VXRECOMP_TAPE_DUMP=10:2"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::string log = session_logs(root);
    for (int frame : {10, 11}) {
        std::string line = "[tape] frame " + std::to_string(frame) + ": ";
        EXPECT_NE(log.find(line), std::string::npos) << line;
        DumpReader r{read_file(root / ("build/tape_" + std::to_string(frame) + ".bin"))};
        std::vector<DumpedDraw> draws;
        while (r.more()) {
            ASSERT_EQ(r.tag(), "DRAW") << frame;
            DumpedDraw d;
            ASSERT_TRUE(read_draw(r, d)) << frame;
            draws.push_back(std::move(d));
        }
        ASSERT_EQ(draws.size(), 7u) << frame;
        for (size_t i = 0; i < draws.size(); i++) {
            const DumpedDraw &d = draws[i];
            EXPECT_EQ(d.pass, 1u);
            EXPECT_NE(d.target, 0u);
            EXPECT_NE(d.pipeline, 0u);
            // The thin quad is two triangles, the world's square two by six indices.
            EXPECT_EQ(d.counts[0], i == 4 || i == 6 ? 6u : 3u) << i;
            EXPECT_EQ(d.viewport[2], 1920.0f);
            EXPECT_EQ(d.indexed, i == 6 ? 1u : 0u) << i;
        }
        // The square's place, in its push constants at bytes 16 on.
        float x;
        memcpy(&x, draws[5].push.data() + 16, 4);
        EXPECT_EQ(x, (float)(frame * 8)) << frame;
        // The world's square: a perspective projection at bytes 48 to 111 (element 15 is
        // 0, element 11 is not), and its place in the first row of its transform block.
        const DumpedDraw &world = draws[6];
        float projection[16];
        memcpy(projection, world.push.data() + 48, sizeof projection);
        EXPECT_EQ(projection[15], 0.0f);
        EXPECT_EQ(projection[11], -1.0f);
        ASSERT_EQ(world.sets[3][0].type, (uint32_t)VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER);
        ASSERT_EQ(world.sets[3][0].contents.size(), 1u);
        ASSERT_EQ(world.sets[3][0].contents[0].size(), 256u);
        float row0[4];
        memcpy(row0, world.sets[3][0].contents[0].data(), sizeof row0);
        EXPECT_EQ(row0[0], 1.0f);
        EXPECT_EQ(row0[3], (float)(frame * 100)) << frame;
        ASSERT_EQ(world.vertex.size(), 1u);
        float corner3[3];
        memcpy(corner3, world.vertex[0].second.data() + 3 * 12, sizeof corner3); // stride 12
        EXPECT_EQ(corner3[0], 64.0f);
        EXPECT_EQ(corner3[1], 64.0f);
    }
    namespace fs = std::filesystem;
    EXPECT_FALSE(fs::exists(root / "build/tape_9.bin"));
    EXPECT_FALSE(fs::exists(root / "build/tape_12.bin"));
}

} // namespace
