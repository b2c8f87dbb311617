// Which controllers' motion may be read directly, for each kind of controller in
// use, and the override's forms.
#include "input/motion_direct.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// The override lives in the process environment and motion_direct keeps state of its own, so both
// are cleared before and after each test. Without that, a value set by one test, or by the shell
// that runs it, would leak into the next.
class MotionDirect : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("VXRECOMP_DIRECT_GYRO");
        motion_direct_forget_env();
    }
    void TearDown() override {
        unsetenv("VXRECOMP_DIRECT_GYRO");
        motion_direct_forget_env();
    }
};

TEST_F(MotionDirect, ChoiceTable) {
    // allowed is a bit mask with one bit per row of the device table, and wanted is the vendor in
    // the upper 16 bits with the product in the lower. For 054C:0CE6, which is row 1, they are 1u
    // << 1 and 0x054C0CE6.
    struct Case {
        const char *what;
        bool pad;
        MotionDirectPad p;
        const char *override_value;
        uint32_t allowed, wanted;
        const char *log;
    };
    // A pad with a gyro of its own wins even over an override, so its mask stays 0. The mask 31
    // sets bits 0 to 4. An override adds to what the pad allows and does not replace it: 28DE:1205
    // is bit 0 beside the DualSense's bit 1, which gives 3, while wanted names the override alone.
    const Case cases[] = {
        {"no controller", false, {}, nullptr, 0, 0, nullptr},
        {"a pad with a gyro", true, {"Pro", 0x057E, 0x2009, true, true}, "054C:0CE6", 0, 0, nullptr},
        {"a pad without, not Steam's", true, {"Pad", 0x045E, 0x028E, false, false}, nullptr, 0, 0, nullptr},
        {"Steam's pad for a DualSense", true, {"Steam", 0x054C, 0x0CE6, false, true}, nullptr, 1u << 1,
         0x054C0CE6, "[input] Steam is Steam Input's virtual pad for 054c:0ce6\n"},
        {"Steam's own virtual pad", true, {"Virtual", 0x28DE, 0x11FF, false, false}, nullptr, 31, 0,
         "[input] Virtual is Steam Input's virtual pad for 28de:11ff (any controller with a gyro is looked for)\n"},
        {"Steam's pad for an unknown one", true, {"Odd", 0x1234, 0x5678, false, true}, nullptr, 0, 0,
         "[input] Odd is Steam Input's virtual pad for 1234:5678 (no gyro there)\n"},
        {"override, no controller", false, {}, "057E:2007", 1u << 3, 0x057E2007, nullptr},
        {"override with 0x", true, {"Pad", 0x045E, 0x028E, false, false}, "0x054C:0x0CE6", 1u << 1, 0x054C0CE6,
         nullptr},
        {"override of no known row", false, {}, "1234:5678", 0, 0, nullptr},
        {"override beside Steam's pad", true, {"Steam", 0x054C, 0x0CE6, false, true}, "28DE:1205",
         (1u << 1) | 1u, 0x28DE1205, "[input] Steam is Steam Input's virtual pad for 054c:0ce6\n"},
    };
    for (const Case &c : cases) {
        if (c.override_value) setenv("VXRECOMP_DIRECT_GYRO", c.override_value, 1);
        else unsetenv("VXRECOMP_DIRECT_GYRO");
        motion_direct_forget_env();
        // Taken before the choice, because the test needs the difference: each choice raises the
        // generation by exactly one, even one that allows nothing.
        uint32_t generation = motion_direct_generation();
        testing::internal::CaptureStderr();
        motion_direct_choose(c.pad ? &c.p : nullptr);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(motion_direct_allowed(), c.allowed) << c.what;
        EXPECT_EQ(motion_direct_wanted(), c.wanted) << c.what;
        EXPECT_EQ(motion_direct_generation(), generation + 1) << c.what;
        // A null log in the table means that nothing at all may be printed.
        EXPECT_EQ(log, c.log ? c.log : "") << c.what;
    }
}

TEST_F(MotionDirect, OverrideAndSwitchOffForms) {
    struct Case {
        const char *value;
        bool names_row;
        uint32_t id;
        bool off;
    };
    // The two answers are separate: a vendor and product pair names a row, a value made up of
    // zeros switches reading off, and forms such as "1", "054C:" or the empty string do neither.
    const Case cases[] = {
        {"054C:0CE6", true, 0x054C0CE6, false},
        {"0x054C:0x0CE6", true, 0x054C0CE6, false},  // once read as 0, which switched it off
        {"054c:0ce6", true, 0x054C0CE6, false},
        {"0", false, 0, true},
        {"00", false, 0, true},
        {"0x0", false, 0, true},
        {"1", false, 0, false},
        {"054C", false, 0, false},
        {"054C:", false, 0, false},
        {"1054C:0CE6", false, 0, false},
        {"", false, 0, false},
        {"yes", false, 0, false},
    };
    for (const Case &c : cases) {
        uint32_t id = 0;
        EXPECT_EQ(motion_direct_override(c.value, &id), c.names_row) << c.value;
        // The id is compared only when a pair was parsed; what a refused value leaves in it is not
        // part of the test.
        if (c.names_row) {
            EXPECT_EQ(id, c.id) << c.value;
        }
        EXPECT_EQ(motion_direct_value_off(c.value), c.off) << c.value;
    }
    uint32_t id = 0;
    EXPECT_FALSE(motion_direct_override(nullptr, &id));
    EXPECT_FALSE(motion_direct_value_off(nullptr));
}

}  // namespace
