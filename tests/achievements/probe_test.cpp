// The achievement probe: nothing without its variable, roots checked, values and timers
// found in objects reached from the roots.
#include "achievements/ach_probe.h"
#include "achievements/achievements.h"
#include "kernel.h"
#include "layout.h"
#include "plat.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

namespace {

// A data region of 256 KB at a fixed guest address. Guest addresses are used directly as pointers
// here, so the region has to be mapped at exactly this place.
constexpr uint64_t k_data = 0x7300000000ull, k_size = 0x40000;

struct Probe : ::testing::Test {
    void SetUp() override {
        // A static local, so the window is reserved once per process, while the region is added
        // and zeroed again for each test to clear what the last one wrote.
        static bool reserved = plat_reserve_guest(GUEST_WINDOW_LO, GUEST_WINDOW_HI);
        ASSERT_TRUE(reserved);
        ASSERT_TRUE(kernel_add_region(k_data, k_size, KMEM_NORMAL, 3));
        memset(reinterpret_cast<void *>(k_data), 0, k_size);
    }
    uint64_t *at(uint64_t address) { return reinterpret_cast<uint64_t *>(address); }
    // Feeds frames from..to, both included, to the probe and returns its log. The callback runs
    // before the probe, so the probe sees that frame's values.
    std::string run(uint32_t from, uint32_t to, const uint64_t *roots, int count, void (*each)(uint32_t) = nullptr) {
        testing::internal::CaptureStderr();
        for (uint32_t f = from; f <= to; f++) {
            if (each) each(f);
            ach_probe(f, roots, count);
        }
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(Probe, NothingWithoutTheVariable) {
    unsetenv("VXRECOMP_ACH_PROBE");
    uint64_t roots[1] = {k_data};
    EXPECT_EQ(run(0, 300, roots, 1), "");
    EXPECT_FALSE(ach_probe_allocated());
}

TEST_F(Probe, RunThatNeverReachesTheFrame) {
    setenv("VXRECOMP_ACH_PROBE", "500", 1);
    uint64_t roots[1] = {k_data};
    // Stops one frame short of 500, so not even the probe's memory may have been set up.
    EXPECT_EQ(run(0, 499, roots, 1), "");
    EXPECT_FALSE(ach_probe_allocated());
}

TEST_F(Probe, BadRootsAreSkipped) {
    setenv("VXRECOMP_ACH_PROBE", "5", 1);
    // null, misaligned, outside every data region, the region's last bytes
    uint64_t roots[4] = {0, k_data + 4, 0x7600000000ull, k_data + k_size - 8};
    std::string log = run(0, 5, roots, 4);
    EXPECT_EQ(count_of(log, "[ach-probe] 0 objects from 4 roots at run frame 5\n"), 1) << log;
}

uint64_t s_timer;
// A timer running at 55 steps per 60 frames, in whole numbers: at frame 130 it is 1000 + 7150 / 60
// = 1119, the value the log must show.
void tick(uint32_t frame) { *reinterpret_cast<uint32_t *>(s_timer) = 1000 + frame * 55 / 60; }

TEST_F(Probe, TimerAndValuesFoundUnderTheRoots) {
    setenv("VXRECOMP_ACH_PROBE", "10", 1);
    // Values may be given in hex or decimal; the log prints them in decimal, so 0x5eed comes back
    // as 24301.
    setenv("VXRECOMP_ACH_PROBE_FIND", "0x5eed,77", 1);
    uint64_t root = k_data, child = k_data + 0x2000, grandchild = k_data + 0x8000;
    *at(root + 0x18) = child + 3;  // a pointer into an object, rounded down
    *at(child + 0x40) = grandchild;
    s_timer = grandchild + 0x80;
    // Fifty matches, ten more than the probe reports for one value.
    for (int i = 0; i < 50; i++) reinterpret_cast<uint32_t *>(child + 0x200)[i] = 0x5eed;
    *reinterpret_cast<uint32_t *>(grandchild + 0x10) = 77;
    // The null root is counted among the 2 roots but adds no object; the 3 objects are the root,
    // its child and its grandchild.
    uint64_t roots[2] = {root, 0};
    std::string log = run(0, 130, roots, 2, tick);
    EXPECT_EQ(count_of(log, "[ach-probe] 3 objects from 2 roots at run frame 10\n"), 1) << log;
    EXPECT_EQ(count_of(log, "[ach-probe] 24301 at "), 40) << "40 hits at most";
    EXPECT_EQ(count_of(log, "[ach-probe] 77 at root0/18/40 +0x10 (0x7300008010)\n"), 1) << log;
    EXPECT_EQ(count_of(log, "[ach-probe] a timer: root0/18/40 +0x80 (0x7300008080) = 1119\n"), 1) << log;
    EXPECT_EQ(count_of(log, " [0000045f 00000000"), 1) << "the words around it, the timer marked";
    EXPECT_EQ(count_of(log, "[ach-probe] done: 1 timers\n"), 1) << log;
    char path[256];
    ach_probe_path(2, path);
    // Object 2 is the grandchild. Its path lists the pointer offsets in hex: +0x18 in the root,
    // then +0x40 in the child.
    EXPECT_STREQ(path, "root0/18/40");
}

}  // namespace
