// The Wii Remote's reports and pointer: fields per report kind, short reports dropped,
// the memory read's reply copied no further than asked, and the pointer from its dots.
#include "input/wiimote_report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Times handed to the parser and the pointer are in nanoseconds, so 5 * kMs stands for 5 ms.
constexpr uint64_t kMs = 1000000;

// IR bytes for two dots of a group: x, y low bytes and the shared high bits.
void put_dots(std::vector<uint8_t> &r, int group, int x0, int y0, int x1, int y1) {
    // Group 0 fills bytes 6 to 10 and group 1 bytes 11 to 15; the Nunchuk's bytes follow from 16.
    uint8_t *g = r.data() + 6 + 5 * group;
    g[0] = (uint8_t)x0, g[1] = (uint8_t)y0, g[3] = (uint8_t)x1, g[4] = (uint8_t)y1;
    // Coordinates have 10 bits, and this byte keeps the top two of all four. Dots (300, 400) and
    // (700, 400) have high parts 1, 1, 2 and 1, giving 0x10 | 0x40 | 0x02 | 0x04 = 0x56.
    g[2] = (uint8_t)(((x0 >> 8) & 3) << 4 | ((y0 >> 8) & 3) << 6 | ((x1 >> 8) & 3) | ((y1 >> 8) & 3) << 2);
}

// A dot passed as 1023, 1023 counts as not seen, which is how the one-dot case is made and why the
// second group stays invisible.
std::vector<uint8_t> report37(int x0, int y0, int x1, int y1) {
    std::vector<uint8_t> r(22, 0);
    r[0] = 0x37, r[1] = 0x1F, r[2] = 0x9F;  // every button bit
    // These are the upper eight of ten bits: 154 * 4 = 616. With the default calibration 512 reads
    // as 0 and 616 as 1.
    r[3] = 128, r[4] = 154, r[5] = 128;     // x, y, z raw 512, 616, 512
    put_dots(r, 0, x0, y0, x1, y1);
    put_dots(r, 1, 1023, 1023, 1023, 1023);
    // The two button bits are 0 while held, so 0x02 means Z down and C up.
    r[16] = 228, r[17] = 28, r[21] = 0x02;  // stick right and down; Z held, C not
    return r;
}

// The calibration is more than constants: it also carries extension_state, the last dot pair and
// raw_pointer from one call to the next, so both objects start afresh for each test.
class Wiimote : public ::testing::Test {
  protected:
    void SetUp() override {
        state = WiimoteState{};
        wiimote_calibration_defaults(&cal);
    }
    WiimoteState state;
    WiimoteCalibration cal;
};

TEST_F(Wiimote, ReportFieldsAndTheNunchuk) {
    std::vector<uint8_t> status = {0x20, 0x00, 0x00, 0x02, 0, 0, 150};
    EXPECT_EQ(wiimote_parse_report(&state, &cal, status.data(), (int)status.size(), 0), 0x20);
    EXPECT_EQ(state.extension_present, 1);
    // The battery byte is halved to a percentage: 150 gives 75.
    EXPECT_FLOAT_EQ(state.battery, 75);

    std::vector<uint8_t> r = report37(300, 400, 700, 400);
    EXPECT_EQ(wiimote_parse_report(&state, &cal, r.data(), (int)r.size(), 5 * kMs), 0x37);
    EXPECT_EQ(state.buttons, 0x9F1F);
    EXPECT_FLOAT_EQ(state.accel[0], 0);
    EXPECT_FLOAT_EQ(state.accel[1], 1);
    EXPECT_EQ(state.dots[0].x, 300);
    EXPECT_EQ(state.dots[1].x, 700);
    EXPECT_EQ(state.dots[1].y, 400);
    EXPECT_TRUE(state.dots[0].visible && state.dots[1].visible);
    EXPECT_FALSE(state.dots[2].visible || state.dots[3].visible);
    EXPECT_EQ(state.ir_ns, 5 * kMs);
    EXPECT_EQ(state.stick[0], 0.0f) << "no Nunchuk set up: its bytes are not read";

    // In state 2 the parser reads the stick and buttons from byte 16 on, so the very same report
    // now gives other results.
    cal.extension_state = 2;
    wiimote_parse_report(&state, &cal, r.data(), (int)r.size(), 5 * kMs);
    EXPECT_FLOAT_EQ(state.stick[0], 1);
    EXPECT_FLOAT_EQ(state.stick[1], -1);
    EXPECT_EQ(state.c_button, 0);
    EXPECT_EQ(state.z_button, 1);
}

TEST_F(Wiimote, ShortReportsAreDroppedAndNoLengthReadsPast) {
    struct Case {
        uint8_t id;
        int shortest;
    };
    cal.extension_state = 2;
    // Each kind with the fewest bytes it is accepted at: 3 cover the id and buttons, 6 add the
    // acceleration, and 0x37 needs all 22.
    const Case cases[] = {{0x20, 7}, {0x21, 22}, {0x22, 3}, {0x30, 3}, {0x31, 6}, {0x33, 6}, {0x37, 22}};
    for (const Case &c : cases) {
        for (int n = 0; n <= 32; n++) {
            // The block is exactly n bytes long, so a memory checker can catch a read past it.
            // Length 0 still gets one byte because the id is stored below.
            std::unique_ptr<uint8_t[]> b(new uint8_t[n ? n : 1]);
            // 0x50 sets button bits, so a dropped report that was partly read would show. Its low
            // four bits are zero, so byte 3 of a 0x21 reply reports no error.
            std::memset(b.get(), 0x50, n ? n : 1);
            b[0] = c.id;
            state = WiimoteState{};
            int got = wiimote_parse_report(&state, &cal, b.get(), n, 1);
            EXPECT_EQ(got, n >= c.shortest ? c.id : 0) << std::hex << (int)c.id << " of " << std::dec << n;
            if (n < c.shortest) {
                EXPECT_EQ(state.buttons, 0) << "a dropped report changes nothing";
            }
            uint8_t out[16];
            EXPECT_EQ(wiimote_read_reply(b.get(), n, out, 16), c.id == 0x21 && n >= 22);
        }
    }
}

TEST_F(Wiimote, MemoryReplyCopiesNoMoreThanAsked) {
    std::vector<uint8_t> r(22, 0);
    r[0] = 0x21;
    for (int i = 0; i < 16; i++) r[6 + i] = (uint8_t)(0xA0 + i);
    uint8_t out[16];
    // The marker differs from the data, which runs from 0xA0 to 0xAF, so a byte written past the
    // sixth is noticed.
    std::memset(out, 0xEE, sizeof out);
    ASSERT_TRUE(wiimote_read_reply(r.data(), 22, out, 6));
    EXPECT_EQ(out[5], 0xA5);
    EXPECT_EQ(out[6], 0xEE) << "a 6-byte read wrote past its 6 bytes";
    r[3] = 0x07;  // an error in the reply
    EXPECT_FALSE(wiimote_read_reply(r.data(), 22, out, 6));
}

TEST_F(Wiimote, PointerFromTheDots) {
    const float mid[2] = {0, 0};
    state.connected = 1;
    std::vector<uint8_t> pair = report37(300, 400, 700, 400);
    wiimote_parse_report(&state, &cal, pair.data(), 22, 100 * kMs);
    // The pointer works on a copy, leaving the parsed state as it was, while cal is shared by all
    // the calls and remembers the pair for the one-dot step.
    WiimoteState copy = state;
    wiimote_pointer(&copy, &cal, 100 * kMs, mid, 0.05f);  // an area below 0.1 counts as 0.5
    ASSERT_TRUE(copy.pointer_valid);
    // The middle of the dots is (500, 400), which is (-12, 16) from the centre (512, 384). Divided
    // by -512 and -384 that gives 0.0234 and -0.0417.
    EXPECT_NEAR(cal.raw_pointer[0], 0.0234f, 1e-4);
    EXPECT_NEAR(cal.raw_pointer[1], -0.0417f, 1e-4);
    EXPECT_NEAR(copy.pointer[0], 0.0234f / 0.5f, 2e-4);
    EXPECT_NEAR(copy.pointer[1], -0.0417f / 0.5f, 2e-4);

    std::vector<uint8_t> one = report37(700, 400, 1023, 1023);  // one dot: the middle stays
    // The lone dot is the right one of the remembered pair, 400 apart: 700 - 200 puts the middle
    // at 500 again.
    wiimote_parse_report(&state, &cal, one.data(), 22, 110 * kMs);
    copy = state;
    wiimote_pointer(&copy, &cal, 110 * kMs, mid, 1);
    ASSERT_TRUE(copy.pointer_valid);
    EXPECT_NEAR(cal.raw_pointer[0], 0.0234f, 1e-4);
    EXPECT_NEAR(cal.raw_pointer[1], -0.0417f, 1e-4);

    // Rolled 90 degrees: the dots stand above each other, and the middle is turned back.
    std::vector<uint8_t> rolled = report37(500, 200, 500, 600);
    wiimote_parse_report(&state, &cal, rolled.data(), 22, 120 * kMs);
    copy = state;
    wiimote_pointer(&copy, &cal, 120 * kMs, mid, 1);
    ASSERT_TRUE(copy.pointer_valid);
    EXPECT_NEAR(std::atan2(cal.pair[1], cal.pair[0]), 3.14159265f / 2, 1e-5) << "the pair is taken by its x";
    // Middle (500, 400): dx -12, dy 16 turned by -90 degrees.
    EXPECT_NEAR(cal.raw_pointer[0], 16.0f / -512, 1e-4);
    EXPECT_NEAR(cal.raw_pointer[1], 12.0f / -384, 1e-4);

    copy = state;
    wiimote_pointer(&copy, &cal, 120 * kMs + 150 * kMs, mid, 1);  // IR 150 ms old
    EXPECT_FALSE(copy.pointer_valid);
    copy = state;
    // The dots are fresh here, so the missing connection alone makes the pointer invalid.
    copy.connected = 0;
    wiimote_pointer(&copy, &cal, 120 * kMs, mid, 1);
    EXPECT_FALSE(copy.pointer_valid);
}

}  // namespace
