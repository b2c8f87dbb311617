// The Wii Remote driver against a scripted remote: the set-up's reports in their
// order, the Nunchuk found and unplugged, the reporting mode sent again after each
// status report, rumble carried in every report, the pointer and its calibration, and
// the remotes that are not taken or only half set up.
#include "input/wiimote.h"

#include "fake_wiimote.h"
#include "settings.h"

#include <gmock/gmock.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>

namespace {

using testing::HasSubstr;

const int kNoDots[4][2] = {{1023, 1023}, {1023, 1023}, {1023, 1023}, {1023, 1023}};
const uint8_t kLevel[3] = {128, 128, 154};
const uint8_t kNoNunchuk[6] = {};

class WiimoteDriver : public ::testing::Test {
  protected:
    void SetUp() override {
        g_settings.wiimote = true;
        g_settings.wiimote_mid_x = g_settings.wiimote_mid_y = 0;
        g_settings.wiimote_area = 0.05f;
        // Past any enumeration time an earlier test left behind.
        static uint64_t hours = 0;
        remote.now_ns += ++hours * 100 * 3600ull * 1000000000;
        remote.attach();
    }
    void TearDown() override { wiimote_rumble(false); }
    std::string pass() {
        testing::internal::CaptureStderr();
        wiimote_driver_pass();
        return testing::internal::GetCapturedStderr();
    }
    FakeRemote remote;
};

TEST_F(WiimoteDriver, SetUpInOrderThenTheNunchukComesAndGoes) {
    remote.extension = true;
    remote.calibration[0] = 0x7E; // x: zero 504, one g 608
    remote.calibration[4] = 0x98;
    remote.nunchuk_calibration[10] = 120;
    remote.nunchuk_calibration[13] = 200; // out of range: the default 128 stays
    WiimoteState during{}, after_status{}, unplugged{};
    size_t writes_before_status = 0;
    const uint8_t nunchuk[6] = {170, 128, 128, 128, 128, 0x03};
    const uint8_t one_g_x[3] = {152, 128, 154};
    remote.script = {
        [&] { return report37(WIIMOTE_A | WIIMOTE_LEFT, one_g_x, kNoDots, nunchuk); },
        [&] {
            wiimote_state(&during);
            writes_before_status = remote.written.size();
            return remote.status();
        },
        [&] {
            wiimote_state(&after_status);
            remote.extension = false;
            return remote.status();
        },
        [&] {
            wiimote_state(&unplugged);
            return Bytes{};
        },
    };
    std::string log = pass();

    // What the driver wrote, in order (register writes by their first seven bytes).
    const Bytes expected[] = {
        {0x15, 0x00},                                     // the status request that takes it
        {0x11, 0x10},                                     // the first LED
        {0x17, 0x00, 0x00, 0x00, 0x16, 0x00, 0x0A},       // calibration, 10 bytes of EEPROM
        {0x13, 0x04},                                     // IR camera on
        {0x1A, 0x04},
        {0x16, 0x04, 0xB0, 0x00, 0x30, 0x01, 0x08},
        {0x16, 0x04, 0xB0, 0x00, 0x00, 0x09, 0x02},
        {0x16, 0x04, 0xB0, 0x00, 0x1A, 0x02, 0x63},
        {0x16, 0x04, 0xB0, 0x00, 0x33, 0x01, 0x01},       // basic mode
        {0x16, 0x04, 0xB0, 0x00, 0x30, 0x01, 0x08},
        {0x15, 0x00},                                     // is an extension plugged?
        {0x16, 0x04, 0xA4, 0x00, 0xF0, 0x01, 0x55},       // the extension without encryption
        {0x16, 0x04, 0xA4, 0x00, 0xFB, 0x01, 0x00},
        {0x17, 0x04, 0xA4, 0x00, 0xFA, 0x00, 0x06},       // its identifier
        {0x17, 0x04, 0xA4, 0x00, 0x20, 0x00, 0x10},       // the Nunchuk's calibration
        {0x12, 0x04, 0x37},                               // continuous reports
        {0x12, 0x04, 0x37},                               // again after the status report
        {0x12, 0x04, 0x37},                               // and after the one of the unplug
    };
    ASSERT_EQ(remote.written.size(), std::size(expected)) << log;
    for (size_t i = 0; i < std::size(expected); i++) {
        Bytes got(remote.written[i].begin(), remote.written[i].begin() + std::min(remote.written[i].size(), expected[i].size()));
        EXPECT_EQ(got, expected[i]) << "report " << i;
        if (remote.written[i][0] == 0x16) {
            EXPECT_EQ(remote.written[i].size(), 22u);
        }
    }
    EXPECT_EQ(writes_before_status, 16u);

    EXPECT_THAT(log, HasSubstr("[wiimote] found 057e:0330 Nintendo RVL-CNT-01-TR (/dev/hidraw1)\n"));
    EXPECT_THAT(log, HasSubstr("[wiimote] extension 0000a4200000: Nunchuk\n"));
    EXPECT_THAT(log, HasSubstr("[wiimote] connected: IR camera on, extension plugged\n"));
    EXPECT_THAT(log, HasSubstr("[wiimote] extension unplugged\n"));
    EXPECT_THAT(log, HasSubstr("[wiimote] disconnected\n"));

    EXPECT_EQ(during.connected, 1);
    EXPECT_EQ(during.new_model, 1);
    EXPECT_STREQ(during.name, "Nintendo RVL-CNT-01-TR");
    EXPECT_EQ(during.nunchuk_usable, 1);
    EXPECT_EQ(during.buttons, WIIMOTE_A | WIIMOTE_LEFT);
    EXPECT_FLOAT_EQ(during.accel[0], 1) << "the remote's own calibration";
    EXPECT_FLOAT_EQ(during.stick[0], 0.42f) << "(170 - 128) / 100: the centre from its calibration was refused";
    EXPECT_EQ(during.c_button, 0);
    EXPECT_EQ(during.z_button, 0);
    EXPECT_FLOAT_EQ(after_status.battery, 100);
    EXPECT_EQ(after_status.nunchuk_usable, 1);
    EXPECT_EQ(unplugged.connected, 1);
    EXPECT_EQ(unplugged.nunchuk_usable, 0);
    EXPECT_EQ(unplugged.stick[0], 0);
    EXPECT_EQ(unplugged.stick[1], 0);

    WiimoteState gone;
    wiimote_state(&gone);
    EXPECT_EQ(gone.connected, 0) << "the whole state is zeroed";
    EXPECT_EQ(gone.name[0], 0);
}

TEST_F(WiimoteDriver, PointerCalibrationAndRumble) {
    const int pair[4][2] = {{300, 400}, {700, 400}, {1023, 1023}, {1023, 1023}};
    WiimoteState aimed{}, stale{};
    bool calibrated = false;
    remote.script = {
        [&] { return report37(0, kLevel, pair, kNoNunchuk); },
        [&] {
            wiimote_state(&aimed);
            calibrated = wiimote_calibrate_middle();
            wiimote_rumble(true);
            return Bytes{};
        },
        [&] {
            remote.now_ns += 150000000; // the IR data is now 150 ms old
            wiimote_state(&stale);
            return Bytes{};
        },
    };
    std::string log = pass();
    EXPECT_EQ(aimed.pointer_valid, 1);
    EXPECT_NEAR(aimed.pointer[0], 0.0234f / 0.5f, 1e-3f) << "an area below 0.1 counts as 0.5";
    EXPECT_NEAR(aimed.pointer[1], -0.0417f / 0.5f, 1e-3f);
    EXPECT_TRUE(calibrated);
    EXPECT_NEAR(g_settings.wiimote_mid_x, 0.0234f, 1e-3f);
    EXPECT_NEAR(g_settings.wiimote_mid_y, -0.0417f, 1e-3f);
    EXPECT_THAT(log, HasSubstr("[wiimote] middle calibrated: 0.023 -0.042\n"));
    EXPECT_EQ(stale.connected, 1);
    EXPECT_EQ(stale.pointer_valid, 0);
    EXPECT_THAT(log, HasSubstr("[wiimote] connected: IR camera on, no extension\n"));
    // The wanted rumble went out with a status request; the mode sent again after
    // its status report carries the bit too.
    ASSERT_GE(remote.written.size(), 2u);
    Bytes last_two[2] = {remote.written[remote.written.size() - 2], remote.written.back()};
    EXPECT_EQ(last_two[0], (Bytes{0x15, 0x01}));
    EXPECT_EQ(last_two[1], (Bytes{0x12, 0x05, 0x37}));
    EXPECT_FALSE(wiimote_calibrate_middle()) << "no remote: nothing to calibrate";
}

// Remotes that are not taken, or are used with less than everything.
TEST_F(WiimoteDriver, SilentRemotesAndHalfSetUps) {
    struct Case {
        const char *what;
        bool answers, ir_acks, extension_answers;
        const char *line;
        bool connected;
    } cases[] = {
        {"no answer to the status request", false, true, true, "", false},
        {"the camera's registers are not acknowledged", true, false, true, "IR camera FAILED, extension plugged", true},
        {"the extension does not answer", true, true, false, "[wiimote] extension: no answer\n", true},
    };
    uint64_t later = remote.now_ns;
    for (const Case &c : cases) {
        remote = FakeRemote{};
        later += 3600ull * 1000000000;
        remote.now_ns = later;
        remote.attach();
        remote.answers = c.answers;
        remote.extension = true;
        if (!c.ir_acks) remote.ack_from = 0xB00000;
        if (!c.extension_answers) remote.nunchuk_id_fails = true;
        bool connected = false;
        remote.script = {[&] {
            WiimoteState w;
            wiimote_state(&w);
            connected = w.connected;
            return Bytes{};
        }};
        std::string log = pass();
        EXPECT_EQ(connected, c.connected) << c.what << log;
        if (c.line[0]) {
            EXPECT_THAT(log, HasSubstr(c.line)) << c.what;
        }
        if (!c.answers) {
            EXPECT_EQ(log.find("found"), std::string::npos) << c.what;
            EXPECT_EQ(remote.written, (std::vector<Bytes>{{0x15, 0x00}})) << "the other device is not a remote";
            uint64_t before = remote.now_ns;
            pass();
            EXPECT_EQ(remote.now_ns - before, 100000000u) << "the next search waits";
        }
    }
}

// Guest threads read the state while the driver writes it: every copy is whole (its
// buttons and its dots from the same report).
TEST_F(WiimoteDriver, CopiesAreWholeWhileTheDriverWrites) {
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            WiimoteState w;
            wiimote_state(&w);
            if (w.connected && w.dots[0].visible) {
                if (w.dots[0].x != (w.buttons & 1 ? 100 : 200)) torn++;
                reads++;
            }
        }
    });
    for (int i = 0; i < 2000; i++)
        remote.script.push_back([i, &reads] {
            // Half way, the reader has seen the remote at least once.
            while (i == 1000 && reads.load() == 0) std::this_thread::yield();
            const int dots[4][2] = {{i & 1 ? 100 : 200, 300}, {1023, 1023}, {1023, 1023}, {1023, 1023}};
            return report37(i & 1 ? WIIMOTE_LEFT : 0, kLevel, dots, kNoNunchuk);
        });
    pass();
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reads.load(), 0);
}

// A connected remote is asked for its status every 10 s, and its answer brings the
// reporting mode again.
TEST_F(WiimoteDriver, StatusEveryTenSeconds) {
    size_t before = 0, early = 0;
    remote.script = {
        [&] {
            before = remote.written.size();
            remote.now_ns += 9900ull * 1000000; // with the quiet read's 10 ms: 9.91 s
            return Bytes{};
        },
        [&] {
            early = remote.written.size();
            remote.now_ns += 100ull * 1000000;
            return Bytes{};
        },
        [&] { return Bytes{}; },
    };
    pass();
    EXPECT_EQ(early, before) << "not before ten seconds";
    ASSERT_GE(remote.written.size(), before + 2);
    EXPECT_EQ(remote.written[before], (Bytes{0x15, 0x00}));
    EXPECT_EQ(remote.written[before + 1], (Bytes{0x12, 0x04, 0x37}));
}

} // namespace
