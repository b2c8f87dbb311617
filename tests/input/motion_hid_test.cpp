// The direct HID readers' parser on byte fixtures of each controller kind: what is
// recognised, what counts as a report without motion, the clock steps, the decoded
// vectors, and that no length makes the parser read past the report.
#include "input/motion_fuse.h"
#include "input/motion_hid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// One sample as the sink saw it: the reader's clock at that moment, then the converted
// accelerometer and gyro vectors.
struct Fed {
    uint64_t clock;
    float a[3], g[3];
};
std::vector<Fed> g_fed;
uint64_t g_now = 1000000000;

// The reader's clock has to be copied during the call, since the next sample of the same report
// moves it on.
void sink(const MotionHidReader *r, const float a[3], const float g[3]) {
    g_fed.push_back({r->sample_clock_ns, {a[0], a[1], a[2]}, {g[0], g[1], g[2]}});
}
// Time stands still unless a test raises g_now, which makes the measured report period exact.
uint64_t fixed_clock() { return g_now; }

// Little-endian, with negative values in two's complement: -200 is stored as 38 FF.
void put16(std::vector<uint8_t> &r, size_t at, int v) {
    r[at] = (uint8_t)(v & 0xFF);
    r[at + 1] = (uint8_t)((v >> 8) & 0xFF);
}
void put32(std::vector<uint8_t> &r, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) r[at + i] = (uint8_t)(v >> (8 * i));
}

// Bytes 0 to 2 must read 01 00 09 for the report to be recognised. The raw acceleration of 16384
// is one g, and the other values all differ so that a swapped axis or a lost sign shows.
std::vector<uint8_t> deck(uint32_t counter) {
    std::vector<uint8_t> r(64, 0);
    r[0] = 0x01, r[2] = 0x09;
    put32(r, 4, counter);
    put16(r, 24, 16384), put16(r, 26, 100), put16(r, 28, -200);
    put16(r, 30, 1000), put16(r, 32, 2000), put16(r, 34, 3000);
    return r;
}
std::vector<uint8_t> dualsense_usb(uint32_t stamp, size_t length = 64) {
    std::vector<uint8_t> r(length, 0);
    r[0] = 0x01;
    // The timestamp ends at byte 31, so a report shorter than 32 bytes is left blank after its id;
    // filling it would write past the vector.
    if (length >= 1 + 31) {
        put16(r, 1 + 15, 100), put16(r, 1 + 17, -100), put16(r, 1 + 19, 50);
        put16(r, 1 + 21, 0), put16(r, 1 + 23, 8192), put16(r, 1 + 25, 0);
        put32(r, 1 + 27, stamp);
    }
    return r;
}
// The data starts at byte 3 here. Bit 7 of flags marks a report that carries it, and only
// accelerometer x is set, so clearing that one value makes a report without motion.
std::vector<uint8_t> ds4_bt(uint8_t flags, uint16_t stamp) {
    std::vector<uint8_t> r(78, 0);
    r[0] = 0x11, r[1] = flags;
    put16(r, 3 + 9, stamp);
    put16(r, 3 + 12, 10), put16(r, 3 + 14, 20), put16(r, 3 + 16, 30);
    put16(r, 3 + 18, 8192), put16(r, 3 + 20, 0), put16(r, 3 + 22, 0);
    return r;
}
// Three blocks of 12 bytes start at 13, 25 and 37 and end exactly at 49. Their first values are
// 4096, 8192 and 12288, which tells a test which block a sample came from.
std::vector<uint8_t> switch_full(bool third_zero) {
    std::vector<uint8_t> r(49, 0);
    r[0] = 0x30;
    for (int b = 0; b < 3; b++) {
        size_t at = 13 + 12 * b;
        if (b == 2 && third_zero) continue;
        put16(r, at, 4096 * (b + 1)), put16(r, at + 2, 100), put16(r, at + 4, 200);
        put16(r, at + 6, 300), put16(r, at + 8, 400), put16(r, at + 10, 500);
    }
    return r;
}
std::vector<uint8_t> steam_controller(uint8_t id, uint32_t counter) {
    std::vector<uint8_t> r(64, 0);
    r[0] = id;
    // Id 0x47 has a 16-bit counter at byte 32 and the other ids a 32-bit one at byte 30. Both end
    // where the accelerometer begins, at byte 34.
    if (id == 0x47) put16(r, 32, (int)(counter & 0xFFFF));
    else put32(r, 30, counter);
    put16(r, 34, 16384), put16(r, 36, 0), put16(r, 38, 0);
    put16(r, 40, 1), put16(r, 42, 2), put16(r, 44, 3);
    return r;
}

class MotionHid : public ::testing::Test {
  protected:
    void SetUp() override {
        g_fed.clear();
        motion_hid_set_sink(sink);
        motion_set_clock(fixed_clock);
    }
    void TearDown() override {
        motion_hid_set_sink(nullptr);
        motion_set_clock(nullptr);
    }
    // Looks the row up by vendor and product, as the loop's ids would be, and checks the name. It
    // returns a value, so it can use EXPECT but not ASSERT, which needs a void function.
    MotionHidReader reader(const char *name, uint16_t vendor, uint16_t product) {
        MotionHidReader r;
        int row = motion_hid_row(vendor, product);
        EXPECT_GE(row, 0) << name;
        motion_hid_reader_start(&r, row);
        EXPECT_STREQ(g_motion_hid_devices[row].name, name);
        return r;
    }
    // The last argument true means that samples are decoded and passed to the sink; false would
    // only ask whether the report is recognised.
    bool read(MotionHidReader &r, const std::vector<uint8_t> &b) {
        return motion_hid_parse(&r, b.data(), b.size(), true);
    }
};

TEST_F(MotionHid, RecognisedReportsPerKind) {
    struct Case {
        const char *what;
        uint16_t vendor, product;
        std::vector<uint8_t> report;
        bool recognised;
    };
    std::vector<uint8_t> deck_65 = deck(1);
    deck_65.push_back(0);
    std::vector<uint8_t> deck_other = deck(1);
    deck_other[1] = 0x01;
    // Count first, then value: two bytes that both hold 0x31.
    std::vector<uint8_t> ds_bt_short(2, 0x31);
    // Recognised does not mean that there is motion in it: the 12-byte simple Switch report is
    // accepted although it carries none. The Deck's length must match exactly, so one byte more is
    // refused.
    const Case cases[] = {
        {"deck motion", 0x28DE, 0x1205, deck(1), true},
        {"deck 65 bytes", 0x28DE, 0x1205, deck_65, false},
        {"deck byte 1 set", 0x28DE, 0x1205, deck_other, false},
        {"dualsense usb", 0x054C, 0x0CE6, dualsense_usb(1), true},
        {"dualsense bt of 2 bytes", 0x054C, 0x0CE6, ds_bt_short, false},
        {"dualsense other id", 0x054C, 0x0CE6, std::vector<uint8_t>(64, 0x02), false},
        {"ds4 bt", 0x054C, 0x09CC, ds4_bt(0x80, 1), true},
        {"ds4 bt without bit 7", 0x054C, 0x09CC, ds4_bt(0x00, 1), false},
        {"switch full", 0x057E, 0x2009, switch_full(false), true},
        {"switch simple", 0x057E, 0x2009, std::vector<uint8_t>(12, 0x3F), true},
        {"switch other", 0x057E, 0x2009, std::vector<uint8_t>(64, 0x21), false},
        {"steam controller 0x45", 0x28DE, 0x1302, steam_controller(0x45, 1), true},
        {"steam controller 0x43", 0x28DE, 0x1302, steam_controller(0x43, 1), false},
    };
    for (const Case &c : cases) {
        MotionHidReader r;
        motion_hid_reader_start(&r, motion_hid_row(c.vendor, c.product));
        MotionHidReader before = r;
        EXPECT_EQ(motion_hid_parse(&r, c.report.data(), c.report.size(), false), c.recognised) << c.what;
        EXPECT_EQ(0, std::memcmp(&before, &r, sizeof r)) << c.what << ": the probe changed the reader";
    }
    EXPECT_TRUE(g_fed.empty());
}

TEST_F(MotionHid, SteamDeckVectorsAndCounterSteps) {
    MotionHidReader r = reader("Steam Deck", 0x28DE, 0x1205);
    // A start other than zero shows that steps are added to the clock and do not replace it.
    r.sample_clock_ns = 1000;
    ASSERT_TRUE(read(r, deck(10)));  // first report: the Deck steps 4 ms
    ASSERT_TRUE(read(r, deck(15)));  // 5 units = 20 ms
    ASSERT_TRUE(read(r, deck(266)));  // a jump of 251 units steps 4 ms only
    ASSERT_EQ(g_fed.size(), 3u);
    EXPECT_EQ(g_fed[0].clock, 1000u + 4000000);
    // 15 - 10 is 5 units of 4 ms, so 20 ms come on top of the first 4. The next jump, 266 - 15 =
    // 251, is taken as a single step, which leads to 28 ms.
    EXPECT_EQ(g_fed[1].clock, 1000u + 24000000);
    EXPECT_EQ(g_fed[2].clock, 1000u + 28000000);
    EXPECT_NEAR(g_fed[0].a[0], 9.80665f, 1e-4);
    // The raw z becomes y and the raw y becomes z with its sign turned, for the gyro as well; x
    // stays in place.
    EXPECT_NEAR(g_fed[0].a[1], -200 * 0.0005985504f, 1e-6);
    EXPECT_NEAR(g_fed[0].a[2], -100 * 0.0005985504f, 1e-6);
    EXPECT_NEAR(g_fed[0].g[0], 1000 * 0.0010652645f, 1e-6);
    EXPECT_NEAR(g_fed[0].g[1], 3000 * 0.0010652645f, 1e-6);
    EXPECT_NEAR(g_fed[0].g[2], -2000 * 0.0010652645f, 1e-6);
    EXPECT_NE(motion_hid_last_sample_ns(), 0u);
}

TEST_F(MotionHid, SonyTimestampsAndReportsWithoutMotion) {
    MotionHidReader ds = reader("DualSense", 0x054C, 0x0CE6);
    ASSERT_TRUE(read(ds, dualsense_usb(3000)));  // first: no step
    ASSERT_TRUE(read(ds, dualsense_usb(3000)));  // same timestamp: nothing at all
    ASSERT_TRUE(read(ds, dualsense_usb(3000 + 12000)));  // 4 ms in thirds of a microsecond
    ASSERT_EQ(g_fed.size(), 2u);
    EXPECT_EQ(g_fed[0].clock, 0u);
    // 12000 units of a third of a microsecond are 4000 us.
    EXPECT_EQ(g_fed[1].clock, 4000000u);
    // The repeated timestamp was dropped without counting as a report lacking motion.
    EXPECT_EQ(ds.quiet_count, 0);
    EXPECT_NEAR(g_fed[0].a[1], 9.80665f, 1e-4);
    EXPECT_NEAR(g_fed[0].g[1], -100 * 0.0010908308f, 1e-6);

    std::vector<uint8_t> bt(32, 0);  // a Bluetooth report needs 33 bytes
    bt[0] = 0x31;
    EXPECT_TRUE(read(ds, bt));
    EXPECT_EQ(ds.quiet_count, 1);

    g_fed.clear();
    MotionHidReader ds4 = reader("DualShock 4", 0x054C, 0x09CC);
    ASSERT_TRUE(read(ds4, ds4_bt(0x80, 0xFFFF)));
    ASSERT_TRUE(read(ds4, ds4_bt(0x80, 749)));  // wraps: 750 units of 16/3 us = 4 ms
    ASSERT_EQ(g_fed.size(), 2u);
    EXPECT_EQ(g_fed[1].clock - g_fed[0].clock, 4000000u);
    std::vector<uint8_t> still = ds4_bt(0x80, 800);
    // The timestamp has moved on, but with all three accelerometer values zero the report counts
    // as quiet.
    put16(still, 3 + 18, 0);
    EXPECT_TRUE(read(ds4, still));
    EXPECT_EQ(ds4.quiet_count, 1);
}

TEST_F(MotionHid, SwitchBlocksLastFirstAndJoyConRightSign) {
    MotionHidReader r = reader("Joy-Con (R)", 0x057E, 0x2007);
    ASSERT_TRUE(read(r, switch_full(true)));  // the third block is empty: two samples
    // Blocks are fed from the last to the first, so with the third empty the second comes first
    // and then the first.
    ASSERT_EQ(g_fed.size(), 2u);
    EXPECT_FLOAT_EQ(r.period_s, 0.005f);
    // The period is an f32 of seconds, so its nanoseconds are cut just short of 5 ms.
    EXPECT_NEAR((double)g_fed[0].clock, 5000000, 2);
    EXPECT_NEAR((double)g_fed[1].clock, 10000000, 4);
    // Raw x becomes -z on both controllers. The right Joy-Con's extra sign shows in the raw
    // accelerometer y and gyro z, where the Pro Controller below gives -100 for the same
    // accelerometer value.
    EXPECT_NEAR(g_fed[0].a[2], -8192 * 0.0023942017f, 1e-4);  // the second block came first
    EXPECT_NEAR(g_fed[0].a[0], 100 * 0.0023942017f, 1e-5);   // -aY times -1
    EXPECT_NEAR(g_fed[0].g[1], -500 * 0.0012218601f, 1e-5);
    EXPECT_NEAR(g_fed[0].g[2], -300 * 0.0012218601f, 1e-5);

    g_fed.clear();
    MotionHidReader pro = reader("Switch Pro Controller", 0x057E, 0x2009);
    ASSERT_TRUE(read(pro, switch_full(false)));
    ASSERT_EQ(g_fed.size(), 3u);
    EXPECT_NEAR(g_fed[0].a[2], -12288 * 0.0023942017f, 1e-4);
    EXPECT_NEAR(g_fed[0].a[0], -100 * 0.0023942017f, 1e-5);
    g_now += 15000000;  // 15 ms between reports: three samples of 5 ms, so no change
    ASSERT_TRUE(read(pro, switch_full(false)));
    EXPECT_FLOAT_EQ(pro.period_s, 0.005f);
    g_now += 30000000;
    ASSERT_TRUE(read(pro, switch_full(false)));
    // 30 ms over three samples suggests a period of 10 ms. The estimate moves only 2% of the way
    // there, from 5 ms to 5.1 ms, so one late report hardly changes it.
    EXPECT_NEAR(pro.period_s, 0.005f + 0.02f * (0.01f - 0.005f), 1e-7);
}

TEST_F(MotionHid, SteamControllerCounters) {
    MotionHidReader r = reader("Steam Controller", 0x28DE, 0x1302);
    ASSERT_TRUE(read(r, steam_controller(0x47, 10)));
    ASSERT_TRUE(read(r, steam_controller(0x47, 10)));  // equal counter: without motion
    // Unlike the DualSense's repeated timestamp, an equal counter here does count as a quiet
    // report.
    EXPECT_EQ(r.quiet_count, 1);
    ASSERT_TRUE(read(r, steam_controller(0x47, 135)));  // 125 x 32 us
    ASSERT_EQ(g_fed.size(), 2u);
    EXPECT_EQ(g_fed[1].clock - g_fed[0].clock, 4000000u);
    EXPECT_NEAR(g_fed[0].a[0], 9.80665f, 1e-4);
    EXPECT_NEAR(g_fed[0].g[1], 3 * 0.0010652645f, 1e-7);
    std::vector<uint8_t> short_one = steam_controller(0x42, 1);
    // The last gyro value fills bytes 44 and 45, so 45 bytes are one too few: the id is
    // recognised, but no sample can be taken.
    short_one.resize(45);
    EXPECT_TRUE(read(r, short_one));
    EXPECT_EQ(r.quiet_count, 1);  // the sample in between cleared it
}

TEST_F(MotionHid, QuietWarningAfterAThousandReportsAndItsEnd) {
    MotionHidReader r = reader("Switch Pro Controller", 0x057E, 0x2009);
    std::vector<uint8_t> simple(12, 0x3F);
    testing::internal::CaptureStderr();
    // 999 quiet reports must not warn yet. The five that follow cross the limit and go on past it,
    // which would expose a warning repeated for each report.
    for (int i = 0; i < 999; i++) ASSERT_TRUE(read(r, simple));
    EXPECT_FALSE(r.warned);
    for (int i = 0; i < 5; i++) ASSERT_TRUE(read(r, simple));
    EXPECT_TRUE(r.warned);
    ASSERT_TRUE(read(r, switch_full(false)));
    std::string log = testing::internal::GetCapturedStderr();
    const std::string warn =
        "[gyro] Switch Pro Controller: its reports carry no motion (Steam has its gyro turned off?)\n";
    EXPECT_NE(log.find(warn), std::string::npos) << log;
    // The first and the last place where the text is found are the same only if it occurs once.
    EXPECT_EQ(log.find(warn), log.rfind(warn)) << "warned more than once";
    EXPECT_NE(log.find("[gyro] Switch Pro Controller: its motion is coming now\n"), std::string::npos);
    EXPECT_FALSE(r.warned);
    // One report with motion clears both the warning and the count.
    EXPECT_EQ(r.quiet_count, 0);
}

// Each length is copied into a heap block of exactly that size, so a read past it is
// caught by AddressSanitizer or valgrind.
TEST_F(MotionHid, NoLengthReadsPastTheReport) {
    const uint8_t ids[] = {0x01, 0x11, 0x19, 0x30, 0x31, 0x3F, 0x42, 0x45, 0x47};
    for (int row = 0; row < MOTION_HID_DEVICES; row++) {
        for (uint8_t id : ids) {
            for (size_t n = 0; n <= 128; n++) {
                std::unique_ptr<uint8_t[]> b(new uint8_t[n ? n : 1]);
                // Bit 7 is set in every byte, so no filled value is zero and the parser does not
                // turn back early for lack of motion.
                for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(0x80 | (i * 37));
                if (n > 0) b[0] = id;
                // Gets past the header checks, so that the lengths are tried on the decoding too:
                // bit 7 of byte 1 is what a Bluetooth DualShock 4 report needs, and 0x09 in byte 2
                // is what row 0, the Deck, needs.
                if (n > 2) b[1] = 0x80, b[2] = row == 0 ? 0x09 : b[2];
                // Must come after the line above, which sets byte 1 for every row; the Deck is
                // recognised only with zero there.
                if (row == 0 && n > 1) b[1] = 0x00;
                MotionHidReader r;
                motion_hid_reader_start(&r, row);
                // Probes first, then feeds the same bytes twice, so the second feed meets whatever
                // counter or timestamp the first one stored.
                motion_hid_parse(&r, b.get(), n, false);
                motion_hid_parse(&r, b.get(), n, true);
                motion_hid_parse(&r, b.get(), n, true);
            }
        }
    }
    SUCCEED();
}

}  // namespace
