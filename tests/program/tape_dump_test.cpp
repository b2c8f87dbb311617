// The demo title played with VXRECOMP_TAPE_DUMP: the frames in the range, and only
// those, are written to build/ in the data root, and their draw records parse into
// the demo's own frame (four quadrants, the thin quad and the square, which moves 8
// pixels a frame).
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
        ASSERT_EQ(draws.size(), 6u) << frame;
        for (size_t i = 0; i < draws.size(); i++) {
            const DumpedDraw &d = draws[i];
            EXPECT_EQ(d.pass, 1u);
            EXPECT_NE(d.target, 0u);
            EXPECT_NE(d.pipeline, 0u);
            EXPECT_EQ(d.counts[0], i == 4 ? 6u : 3u) << i; // the thin quad is two triangles
            EXPECT_EQ(d.viewport[2], 1920.0f);
            EXPECT_EQ(d.indexed, 0u);
        }
        // The square's place, in its push constants at bytes 16 on.
        float x;
        memcpy(&x, draws[5].push.data() + 16, 4);
        EXPECT_EQ(x, (float)(frame * 8)) << frame;
    }
    namespace fs = std::filesystem;
    EXPECT_FALSE(fs::exists(root / "build/tape_9.bin"));
    EXPECT_FALSE(fs::exists(root / "build/tape_12.bin"));
}

} // namespace
